// A signal ignored for as long as an object lives: the action there before is restored when it goes.
#ifndef BRENVOLT_BASE_SIGNALS_H
#define BRENVOLT_BASE_SIGNALS_H

#include <signal.h>

namespace bv {

class ignored_signal {
 public:
  explicit ignored_signal(int number) : number_(number) {
#ifndef _WIN32
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    active_ = sigaction(number_, &ignore, &saved_) == 0;
#endif
  }
  ~ignored_signal() {
#ifndef _WIN32
    if (active_) sigaction(number_, &saved_, nullptr);
#endif
  }
  ignored_signal(const ignored_signal&) = delete;
  ignored_signal& operator=(const ignored_signal&) = delete;

 private:
  int number_;
#ifndef _WIN32
  struct sigaction saved_ {};
  bool active_ = false;
#endif
};

}  // namespace bv

#endif

// Writes the streaming writer does not do: transport files, which haven writes, and the command
// line's standard output.
#include "base_boundary.h"
#include "base_signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef SIGXFSZ
struct sigaction saved_file_size_action;
#endif
int file_size_holds = 0;

}  // namespace

// SIGXFSZ held while another library writes a file: a file-size limit (ulimit -f) then makes write()
// fail with EFBIG, which the library reports as an error, instead of a signal that ends R. `hold`
// TRUE ignores the signal, FALSE releases one hold; holds nest, and the last release restores the
// action that was there before. Returns the number of holds left.
extern "C" SEXP C_hold_file_size_signal(SEXP hold) {
  return bv::boundary([&] {
    if (TYPEOF(hold) != LGLSXP || Rf_xlength(hold) != 1 || LOGICAL(hold)[0] == NA_LOGICAL) {
      bv::fail("`hold` must be TRUE or FALSE");
    }
    if (LOGICAL(hold)[0]) {
#ifdef SIGXFSZ
      if (file_size_holds == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGXFSZ, &ignore, &saved_file_size_action) != 0) bv::fail("cannot hold the file-size signal");
      }
#endif
      ++file_size_holds;
    } else if (file_size_holds > 0 && --file_size_holds == 0) {
#ifdef SIGXFSZ
      sigaction(SIGXFSZ, &saved_file_size_action, nullptr);
#endif
    }
    return Rf_ScalarInteger(file_size_holds);
  });
}

// Bytes written to standard output, the descriptor itself: R's stdout() connection takes only text,
// and opening /dev/stdout anew would truncate or replace what it points to.
extern "C" SEXP C_write_standard_output(SEXP bytes) {
  return bv::boundary([&] {
    if (TYPEOF(bytes) != RAWSXP) bv::fail("`bytes` must be a raw vector");
    // what R printed and the C library still holds goes first (all streams: naming stdout here is
    // what R CMD check warns of)
    std::fflush(nullptr);
#ifdef _WIN32
    const unsigned char* at = RAW(bytes);
    std::size_t left = static_cast<std::size_t>(Rf_xlength(bytes));
    while (left > 0) {
      unsigned int piece = left > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(left);
      int n = _write(1, at, piece);
      if (n < 0) bv::fail("Failed to write to standard output: %s", std::strerror(errno));
      at += n;
      left -= static_cast<std::size_t>(n);
    }
#else
    // a reader gone away is then EPIPE, reported, rather than a signal whose handler would jump out
    // of this code
    bv::ignored_signal keep_pipe(SIGPIPE);
    const unsigned char* at = RAW(bytes);
    std::size_t left = static_cast<std::size_t>(Rf_xlength(bytes));
    while (left > 0) {
      ssize_t n = write(STDOUT_FILENO, at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        bv::fail("Failed to write to standard output: %s", std::strerror(errno));
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
#endif
    return R_NilValue;
  });
}

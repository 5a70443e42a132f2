// The boundary between the C++ library and R.
//
// R reports errors with a long jump, which skips C++ destructors. Every entry point therefore follows
// one pattern:
//
//   * everything held outside R's memory has an owner with a destructor (the aliases below);
//   * the library's own failures throw `bv::failure` (use `bv::fail`, printf-style);
//   * code that calls the R API while owners are alive runs inside `bv::unwind_protect`, which turns an
//     R error into a C++ exception so that the owners' destructors run;
//   * the entry point's body runs inside `bv::boundary`, which catches both kinds after the stack has
//     unwound and only then hands the error to R.
//
// Regions given to `unwind_protect` must not declare owners themselves: a long jump leaves the region
// without running its destructors. Declare owners outside the region and use them inside.
//
// Warnings are raised last: a body that takes a `bv::warning_list&` adds its warnings there, and
// `boundary` raises them once the body has returned and every owner is gone (with
// options(warn = 2) a warning is an error, a long jump).
#ifndef BRENVOLT_BASE_BOUNDARY_H
#define BRENVOLT_BASE_BOUNDARY_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <yyjson.h>

#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace bv {

// A library failure: the message R will show.
class failure : public std::exception {
 public:
  explicit failure(const char* text) {
    std::snprintf(message_, sizeof message_, "%s", text);
  }
  const char* what() const noexcept override { return message_; }

 private:
  char message_[8192];
};

[[noreturn]] inline void fail(const char* fmt, ...) {
  char text[8192];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  throw failure(text);
}

// R raised an error inside a protected region; `token` continues R's unwind once C++ has unwound.
struct r_unwind {
  SEXP token;
};

// ---- owners -----------------------------------------------------------------------------------

struct doc_deleter {
  void operator()(yyjson_doc* doc) const noexcept { yyjson_doc_free(doc); }
};
struct mut_doc_deleter {
  void operator()(yyjson_mut_doc* doc) const noexcept { yyjson_mut_doc_free(doc); }
};
struct file_deleter {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct heap_deleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;
using mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, mut_doc_deleter>;
using file_ptr = std::unique_ptr<std::FILE, file_deleter>;
using text_ptr = std::unique_ptr<char, heap_deleter>;

// Closes a file and reports whether everything written reached the system (fclose flushes).
inline bool close_file(file_ptr& file) {
  std::FILE* raw = file.release();
  return raw == nullptr || std::fclose(raw) == 0;
}

// Warnings of one entry point, raised by `boundary` after its body has returned. Trivially
// destructible, so that the long jump of a warning turned into an error skips nothing.
class warning_list {
 public:
  void add(const char* fmt, ...) {
    if (count_ == capacity) return;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text_[count_++], sizeof text_[0], fmt, args);
    va_end(args);
  }
  int size() const { return count_; }
  const char* at(int i) const { return text_[i]; }

 private:
  static const int capacity = 16;
  char text_[capacity][512];
  int count_ = 0;
};

// ---- unwind protection ------------------------------------------------------------------------

namespace detail {

template <typename F>
struct region {
  F* code;
  std::exception_ptr thrown;
  std::jmp_buf jump;
};

template <typename F>
SEXP region_body(void* data) {
  auto* r = static_cast<region<F>*>(data);
  // A C++ exception must not travel through R's C frames: keep it and rethrow it after R returns.
  try {
    (*r->code)();
  } catch (...) {
    r->thrown = std::current_exception();
  }
  return R_NilValue;
}

template <typename F>
void region_cleanup(void* data, Rboolean jump) {
  if (jump) std::longjmp(static_cast<region<F>*>(data)->jump, 1);
}

}  // namespace detail

// Runs `code` (a callable taking no arguments) so that an R error inside it becomes a C++ exception
// (`r_unwind`) in the caller. C++ exceptions thrown by `code` pass through unchanged.
//
// The protection stack: a region that returns normally must leave it as it found it (its own
// Rf_protect calls balanced), since the unprotect below removes the continuation token by count.
// When the region is left by an R error, or by a C++ exception thrown inside it, protections made
// in the region may still be on the stack; they are reclaimed by the error that `boundary` then
// raises (R restores the stack of the .Call). So a caller must never catch a failure that left a
// region and go on calling R: let it reach `boundary`.
template <typename F>
void unwind_protect(F&& code) {
  using fn = typename std::remove_reference<F>::type;
  detail::region<fn> r{&code, nullptr, {}};
  SEXP token = R_MakeUnwindCont();
  Rf_protect(token);
  if (setjmp(r.jump) != 0) {
    // R left the region by a long jump; `token` is still on the protection stack, as R_UnwindProtect
    // leaves it, until R_ContinueUnwind resets the stack.
    throw r_unwind{token};
  }
  R_UnwindProtect(detail::region_body<fn>, &r, detail::region_cleanup<fn>, &r, token);
  Rf_unprotect(1);
  if (r.thrown) std::rethrow_exception(r.thrown);
}

// Runs an entry point's body (a callable returning SEXP) and turns whatever it throws into an R error,
// raised only once every C++ frame of the body has unwound.
template <typename F>
SEXP boundary(F&& body) {
  char message[8192];
  SEXP token = nullptr;
  warning_list warnings;
  SEXP result = nullptr;
  try {
    if constexpr (std::is_invocable_v<F&, warning_list&>) {
      result = body(warnings);
    } else {
      result = body();
    }
  } catch (const r_unwind& jump) {
    token = jump.token;
  } catch (const failure& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "%s", "Out of memory");
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "%s", "Unexpected internal error");
  }
  if (result != nullptr) {
    // every C++ frame of the body is gone; a warning that becomes an error jumps over nothing
    if (warnings.size() == 0) return result;
    Rf_protect(result);
    for (int i = 0; i < warnings.size(); ++i) Rf_warning("%s", warnings.at(i));
    Rf_unprotect(1);
    return result;
  }
  if (token != nullptr) R_ContinueUnwind(token);
  Rf_error("%s", message);
}

// Powers of ten that a double holds exactly: decimal text is read and written through them.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A UTF-8 R string of `length` bytes; R's own CHARSXP length is 32-bit.
inline SEXP utf8_string(const char* bytes, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) fail("A string of %zu bytes is too long for R", length);
  return Rf_mkCharLenCE(bytes, static_cast<int>(length), CE_UTF8);
}

// The first element of a character argument, checked so that nothing is read past the vector.
inline SEXP string_arg(SEXP x, const char* what) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) < 1) fail("`%s` must be a character string", what);
  return STRING_ELT(x, 0);
}

// Calls an R function `progress(done, total)` that draws a progress bar; R's thread only, and inside
// unwind_protect where owners are alive (the function may raise, Ctrl-C among others).
inline void call_progress(SEXP progress, double done, double total) {
  SEXP call = Rf_protect(Rf_lang3(progress, Rf_ScalarReal(done), Rf_ScalarReal(total)));
  Rf_eval(call, R_GlobalEnv);
  Rf_unprotect(1);
}

// A progress argument checked: NULL or a function.
inline SEXP progress_arg(SEXP progress) {
  if (progress != R_NilValue && !Rf_isFunction(progress)) fail("`progress` must be NULL or a function");
  return progress;
}

}  // namespace bv

#endif

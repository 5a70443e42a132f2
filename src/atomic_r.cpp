// R glue of durable replacement (base_atomic.h): a temporary file is held as an external pointer to
// its descriptor, closed by the writer's R code or, failing that, by the garbage collector.
#include "base_boundary.h"
#include "base_atomic.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

SEXP fd_slot(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || TYPEOF(R_ExternalPtrProtected(handle)) != INTSXP) {
    bv::fail("`handle` must be a temporary file made by C_atomic_create");
  }
  return R_ExternalPtrProtected(handle);
}

void close_handle(SEXP handle) {
  SEXP slot = R_ExternalPtrProtected(handle);
  if (TYPEOF(slot) == INTSXP && INTEGER(slot)[0] >= 0) {
#ifdef _WIN32
    _close(INTEGER(slot)[0]);
#else
    close(INTEGER(slot)[0]);
#endif
    INTEGER(slot)[0] = -1;
  }
}

}  // namespace

// Creates `path` exclusively: a handle (its descriptor in the attribute "fd"), NULL when the name is taken, or the system's reason (a
// string) when it cannot be created.
extern "C" SEXP C_atomic_create(SEXP path) {
  return bv::boundary([&] {
    const char* name = R_CHAR(bv::string_arg(path, "path"));
    int fd = bv::atomic::create_exclusive(name);
    if (fd < 0) return errno == EEXIST ? R_NilValue : Rf_mkString(std::strerror(errno));
    SEXP slot = PROTECT(Rf_ScalarInteger(fd));
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, slot));
    R_RegisterCFinalizerEx(handle, close_handle, TRUE);
    // the descriptor, for writers that reopen the file through it rather than by its name
    Rf_setAttrib(handle, Rf_install("fd"), PROTECT(Rf_ScalarInteger(fd)));
    UNPROTECT(3);
    return handle;
  });
}

// Readies the temporary file `path` of `handle` to replace `like` (NULL for a new file) and closes
// it: NULL, or the system's reason.
extern "C" SEXP C_atomic_finish(SEXP handle, SEXP path, SEXP like) {
  return bv::boundary([&] {
    SEXP slot = fd_slot(handle);
    const char* name = R_CHAR(bv::string_arg(path, "path"));
    const char* old = like == R_NilValue ? nullptr : R_CHAR(bv::string_arg(like, "like"));
    int fd = INTEGER(slot)[0];
    if (fd < 0) bv::fail("the temporary file is closed");
    INTEGER(slot)[0] = -1;
    int error = bv::atomic::finish(fd, name, old);
    return error == 0 ? R_NilValue : Rf_mkString(std::strerror(error));
  });
}

// Closes the temporary file of `handle` if it is still open.
extern "C" SEXP C_atomic_close(SEXP handle) {
  return bv::boundary([&] {
    fd_slot(handle);
    close_handle(handle);
    return R_NilValue;
  });
}

// Whether the temporary file `path` is held by the write that made it: TRUE, FALSE, or NA when
// that cannot be told.
extern "C" SEXP C_atomic_held(SEXP path) {
  return bv::boundary([&] {
    int held = bv::atomic::held_by_writer(R_CHAR(bv::string_arg(path, "path")));
    return Rf_ScalarLogical(held < 0 ? NA_LOGICAL : held);
  });
}

// Syncs the folder `dir`: NULL, or the system's reason.
extern "C" SEXP C_sync_directory(SEXP dir) {
  return bv::boundary([&] {
    int error = bv::atomic::sync_directory(R_CHAR(bv::string_arg(dir, "dir")));
    return error == 0 ? R_NilValue : Rf_mkString(std::strerror(error));
  });
}

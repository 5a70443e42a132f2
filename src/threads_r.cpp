// The R glue of worker threads: how many cores the process may use, and the most threads a call takes.
#include "base_boundary.h"
#include "base_threads.h"

extern "C" SEXP C_available_cores() {
  return bv::boundary([&] { return Rf_ScalarInteger(bv::available_cores()); });
}

extern "C" SEXP C_most_threads() {
  return bv::boundary([&] { return Rf_ScalarInteger(bv::most_threads); });
}

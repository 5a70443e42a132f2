// Registration of the .Call entry points. Only these routines are reachable, and only through the
// registered routine objects.
#include "boundary.h"

#include <R_ext/Rdynload.h>

extern "C" {
SEXP C_read_dsjson_file(SEXP path);
SEXP C_read_dsjson_str(SEXP text);
}

static const R_CallMethodDef call_entries[] = {
    {"C_read_dsjson_file", reinterpret_cast<DL_FUNC>(&C_read_dsjson_file), 1},
    {"C_read_dsjson_str", reinterpret_cast<DL_FUNC>(&C_read_dsjson_str), 1},
    {nullptr, nullptr, 0}};

extern "C" void R_init_brenvolt(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

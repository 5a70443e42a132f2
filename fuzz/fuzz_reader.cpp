// libFuzzer target for brenvolt's readers, run inside an embedded R.
//
// The package is installed (built with the sanitizers and coverage) into a private library and loaded
// with library(), so every input goes through the registered .Call entry point exactly as from R,
// with R's own allocator, protection stack and error unwinding. One source gives six targets,
// chosen at compile time with -DFUZZ_TARGET=<n>:
//
//   1 json    the input is the text given to C_read_dsjson_str
//   2 ndjson  the input is the text given to C_read_dsndjson_str
//   3 dsjc    C_read_dsjc_raw: first byte odd, the rest are the compressed bytes themselves; first byte
//             even, the rest after a second byte is NDJSON text that is compressed here and then,
//             as the first two bytes ask, cut short or has one byte flipped, so the deep paths of the
//             NDJSON reader are reached through inflate as well as the compressed layer's own errors
//   4 shape   the input split at line feeds is the character vector given to C_ndjson_shape; a line
//             that is exactly "\x01NA" stands for NA
//   5 decimal a differential check of the decimal rule: the input (bytes past 0x7f made '?') is one
//             cell of a decimal column read by C_read_dsndjson_str, and its value and warning must be
//             what strtod and the trailing-blank rule give, computed here
//   6 engine  the reading engine (C_engine_open, C_engine_rows, C_engine_close): the first byte picks
//             the encoding (json, ndjson, compressed as given, or text compressed in R), the rows to
//             skip, the chunk size and whether broken lines are recorded; the rest is the content
//
// Each outcome is judged in R (fuzz/check.R): a result of the right shape, or an R error whose message
// is one of the library's; any warning must be one of the read warnings. Anything else aborts, and
// libFuzzer keeps the input. R strings cannot hold a NUL byte, so text inputs stop at the first one.
#include <cstdint>

#define R_NO_REMAP
#include <R.h>
#include <Rembedded.h>
#define CSTACK_DEFNS  // R_CStackLimit
#include <Rinterface.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef FUZZ_TARGET
#error "define FUZZ_TARGET (1 json, 2 ndjson, 3 dsjc, 4 shape, 5 decimal, 6 engine)"
#endif
#ifndef FUZZ_R_HOME
#error "define FUZZ_R_HOME (R RHOME)"
#endif
#ifndef FUZZ_CHECK_R
#error "define FUZZ_CHECK_R (path of fuzz/check.R)"
#endif

namespace {

const char* const routine_names[] = {"", "C_read_dsjson_str", "C_read_dsndjson_str", "C_read_dsjc_raw",
                                     "C_ndjson_shape", "C_read_dsndjson_str", "C_engine_open"};
// fuzz_check(routine, arg), or fuzz_decimal(routine, arg, expected, bad); preserved for the whole run
SEXP check_call = nullptr;
SEXP check_arg = nullptr;  // the cons cell of the call that holds the argument

void eval_or_die(const char* code) {
  ParseStatus status;
  SEXP text = Rf_protect(Rf_mkString(code));
  SEXP exprs = Rf_protect(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) {
    std::fprintf(stderr, "fuzz: cannot parse: %s\n", code);
    std::abort();
  }
  for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
    int failed = 0;
    R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
    if (failed) {
      std::fprintf(stderr, "fuzz: R failed on: %s\n", code);
      std::abort();
    }
  }
  Rf_unprotect(2);
}

SEXP text_arg(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
  return Rf_ScalarString(Rf_mkCharLenCE(reinterpret_cast<const char*>(data), static_cast<int>(size), CE_UTF8));
}

SEXP raw_arg(const uint8_t* data, size_t size) {
  SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
  if (size != 0) std::memcpy(RAW(bytes), data, size);
  return bytes;
}

SEXP dsjc_arg(const uint8_t* data, size_t size) {
  if (size == 0) return raw_arg(data, 0);
  if (data[0] & 1) return raw_arg(data + 1, size - 1);
  uint8_t how = size > 1 ? data[1] : 0;
  const uint8_t* text = data + (size > 1 ? 2 : 1);
  size_t length = size - (size > 1 ? 2 : 1);
  std::vector<uint8_t> out(compressBound(length) + 16);
  uLongf out_length = out.size();
  if (compress2(out.data(), &out_length, text, length, how % 10) != Z_OK) std::abort();
  out.resize(out_length);
  if ((data[0] & 6) == 2 && !out.empty()) out.resize(how % out.size());                 // cut short
  if ((data[0] & 6) == 4 && !out.empty()) out[how % out.size()] ^= 1u << (data[0] >> 5);  // one bit flipped
  return raw_arg(out.data(), out.size());
}

SEXP shape_arg(const uint8_t* data, size_t size) {
  std::vector<std::pair<size_t, size_t>> lines;  // start, length
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n') {
      lines.emplace_back(start, i - start);
      start = i + 1;
    }
  }
  if (size == 0) lines.clear();
  SEXP vec = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(lines.size())));
  for (size_t k = 0; k < lines.size(); ++k) {
    const char* line = reinterpret_cast<const char*>(data) + lines[k].first;
    size_t length = lines[k].second;
    if (length == 3 && std::memcmp(line, "\x01NA", 3) == 0) {
      SET_STRING_ELT(vec, static_cast<R_xlen_t>(k), NA_STRING);
      continue;
    }
    const void* nul = std::memchr(line, 0, length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - line);
    SET_STRING_ELT(vec, static_cast<R_xlen_t>(k), Rf_mkCharLenCE(line, static_cast<int>(length), CE_UTF8));
  }
  Rf_unprotect(1);
  return vec;
}

// The decimal target's NDJSON text for one cell, and the cell's value and warning by the decimal rule.
SEXP decimal_arg(const uint8_t* data, size_t size, double* expected, bool* bad) {
  std::string cell;
  for (size_t i = 0; i < size && data[i] != 0; ++i) cell.push_back(data[i] < 0x80 ? static_cast<char>(data[i]) : '?');
  std::string text = "{\"columns\":[{\"name\":\"D\",\"dataType\":\"decimal\",\"targetDataType\":\"decimal\"}]}\n[\"";
  for (char c : cell) {
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      text += escaped;
    } else {
      text.push_back(c);
    }
  }
  text += "\"]\n";
  *bad = false;
  *expected = NA_REAL;
  if (!cell.empty()) {
    const char* start = cell.c_str();
    char* end = nullptr;
    double parsed = std::strtod(start, &end);
    if (end == start) {
      *bad = true;
    } else {
      const char* stop = start + cell.size();
      while (end < stop && (*end == ' ' || *end == '\t')) ++end;
      *bad = end < stop;
      *expected = parsed;
    }
  }
  return Rf_ScalarString(Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setenv("R_HOME", FUZZ_R_HOME, 0);
  // libFuzzer and the sanitizers own the signals and the stack; R must not check or catch either.
  R_SignalHandlers = 0;
  char* args[] = {const_cast<char*>("R"), const_cast<char*>("--vanilla"), const_cast<char*>("--silent"),
                  const_cast<char*>("--no-echo")};
  Rf_initialize_R(4, args);
  R_CStackLimit = static_cast<uintptr_t>(-1);
  R_Interactive = FALSE;
  setup_Rmainloop();

  eval_or_die("suppressPackageStartupMessages(library(brenvolt))");
  std::string source = std::string("source('") + FUZZ_CHECK_R + "')";
  eval_or_die(source.c_str());

  SEXP routine = Rf_protect(Rf_findVarInFrame(R_NamespaceRegistry, Rf_install("brenvolt")));
  routine = Rf_findVarInFrame(routine, Rf_install(routine_names[FUZZ_TARGET]));
  Rf_unprotect(1);
  if (routine == R_UnboundValue) {
    std::fprintf(stderr, "fuzz: brenvolt has no routine %s\n", routine_names[FUZZ_TARGET]);
    std::abort();
  }
  check_call = FUZZ_TARGET == 5   ? Rf_lang5(Rf_install("fuzz_decimal"), routine, R_NilValue, R_NilValue, R_NilValue)
               : FUZZ_TARGET == 6 ? Rf_lang3(Rf_install("fuzz_engine"), routine, R_NilValue)
                                  : Rf_lang3(Rf_install("fuzz_check"), routine, R_NilValue);
  R_PreserveObject(check_call);
  check_arg = CDDR(check_call);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return -1;
  SEXP arg;
  switch (FUZZ_TARGET) {
    case 1:
    case 2: arg = text_arg(data, size); break;
    case 3: arg = dsjc_arg(data, size); break;
    case 4: arg = shape_arg(data, size); break;
    case 6: arg = raw_arg(data, size); break;
    default: {
      double expected;
      bool bad;
      arg = Rf_protect(decimal_arg(data, size, &expected, &bad));
      SETCAR(CDR(check_arg), Rf_ScalarReal(expected));
      SETCAR(CDDR(check_arg), Rf_ScalarLogical(bad));
      Rf_unprotect(1);
      break;
    }
  }
  SETCAR(check_arg, arg);
  int failed = 0;
  SEXP verdict = R_tryEval(check_call, R_GlobalEnv, &failed);
  SETCAR(check_arg, R_NilValue);
  if (failed || TYPEOF(verdict) != STRSXP || Rf_xlength(verdict) != 1) {
    std::fprintf(stderr, "fuzz: the check itself failed\n");
    std::abort();
  }
  const char* problem = R_CHAR(STRING_ELT(verdict, 0));
  if (problem[0] != '\0') {
    std::fprintf(stderr, "fuzz: %s: %s\n", routine_names[FUZZ_TARGET], problem);
    std::abort();
  }
  return 0;
}

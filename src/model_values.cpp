// The value rules shared by the document builder and the streaming writer (see model_values.h).
#include "model_values.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

// What "%.15g" prints for v, when v is the double nearest to a decimal d = m / 10^k with m < 10^15
// (at most 15 significant digits) and d >= 1e-4 (no exponent): d itself, with no trailing zeros. Then
// strtod reads d back as v, so precision 15 is the one the general rounds below would choose. m / 10^k
// is one correctly rounded division of two exact doubles, which is how v is known to be nearest to d;
// the smallest such k gives d without trailing zeros. Returns the length written, or 0 to leave v to
// the general rounds (values that need 16 or 17 digits, an exponent, infinities).
int short_decimal(double v, char* text) {
  int n = 0;
  if (v == 0) {
    if (std::signbit(v)) text[n++] = '-';
    text[n++] = '0';
    return n;
  }
  if (!std::isfinite(v)) return 0;
  double a = std::fabs(v);
  for (int k = 0; k <= 15; ++k) {
    double scaled = a * exact_powers_of_ten[k];
    if (scaled >= 1e15) return 0;
    double m = std::nearbyint(scaled);
    if (m / exact_powers_of_ten[k] != a) continue;
    if (k >= 4 && m < exact_powers_of_ten[k - 4]) return 0;
    char reversed[20];
    int count = 0;
    for (auto digits = static_cast<std::uint64_t>(m); digits != 0 || count == 0; digits /= 10) {
      reversed[count++] = static_cast<char>('0' + digits % 10);
    }
    if (v < 0) text[n++] = '-';
    if (count <= k) {
      text[n++] = '0';
      text[n++] = '.';
      for (int i = count; i < k; ++i) text[n++] = '0';
      for (int i = count - 1; i >= 0; --i) text[n++] = reversed[i];
    } else {
      for (int i = count - 1; i >= k; --i) text[n++] = reversed[i];
      if (k > 0) text[n++] = '.';
      for (int i = k - 1; i >= 0; --i) text[n++] = reversed[i];
    }
    return n;
  }
  return 0;
}

bool is_named_list(SEXP x) {
  if (x == R_NilValue) return true;
  if (TYPEOF(x) != VECSXP) return false;
  if (Rf_xlength(x) == 0) return true;
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  return TYPEOF(names) == STRSXP && Rf_xlength(names) == Rf_xlength(x);
}

}  // namespace

int format_decimal(double v, char* text) {
  int length = short_decimal(v, text);
  if (length > 0) return length;
  for (int precision = 15; precision <= 17; ++precision) {
    length = std::snprintf(text, 64, "%.*g", precision, v);
    if (precision == 17 || std::strtod(text, nullptr) == v) break;
  }
  return length;
}

const char* column_label(SEXP names, R_xlen_t j) {
  if (TYPEOF(names) != STRSXP || j >= Rf_xlength(names) || STRING_ELT(names, j) == NA_STRING) return "";
  return R_CHAR(STRING_ELT(names, j));
}

void check_inputs(SEXP meta, SEXP columns, SEXP data, SEXP decimal) {
  if (!is_named_list(meta)) bv::fail("`meta` must be a named list");
  if (columns != R_NilValue && TYPEOF(columns) != VECSXP) bv::fail("`columns` must be a list of named lists");
  for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
    SEXP column = VECTOR_ELT(columns, i);
    if (column == R_NilValue || !is_named_list(column)) {
      bv::fail("Column description %lld in `columns` must be a named list", static_cast<long long>(i + 1));
    }
  }
  if (data != R_NilValue && TYPEOF(data) != VECSXP) bv::fail("`data` must be a list of column vectors");
  R_xlen_t ncols = Rf_xlength(data);
  if (TYPEOF(decimal) != LGLSXP) {
    bv::fail("`decimal` must be a logical vector with one flag per data column, not %s",
             Rf_type2char(TYPEOF(decimal)));
  }
  SEXP names = Rf_getAttrib(data, R_NamesSymbol);
  R_xlen_t flags = Rf_xlength(decimal);
  if (flags < ncols) {
    bv::fail("`decimal` has no flag for column %lld ('%s') of `data`; it needs one per data column",
             static_cast<long long>(flags + 1), column_label(names, flags));
  }
  if (flags > ncols) {
    bv::fail("`decimal` has %lld flags for %lld data column(s); it needs one per data column",
             static_cast<long long>(flags), static_cast<long long>(ncols));
  }
  if (ncols == 0) return;
  R_xlen_t nrows = Rf_xlength(VECTOR_ELT(data, 0));
  for (R_xlen_t j = 0; j < ncols; ++j) {
    SEXP column = VECTOR_ELT(data, j);
    R_xlen_t length = Rf_xlength(column);
    if (length < nrows) {
      bv::fail("Column %lld ('%s') of `data` has %lld value(s), fewer than the %lld rows of the first column",
               static_cast<long long>(j + 1), column_label(names, j), static_cast<long long>(length),
               static_cast<long long>(nrows));
    }
    if (Rf_isFactor(column)) {
      SEXP levels = Rf_getAttrib(column, R_LevelsSymbol);
      if (levels != R_NilValue && TYPEOF(levels) != STRSXP) {
        bv::fail("Column %lld ('%s') of `data` is a factor whose levels are not character",
                 static_cast<long long>(j + 1), column_label(names, j));
      }
    }
  }
}

// Attributes a column description leaves out: empty ones, and NA strings or integers (unknown values
// such as `length` or `keySequence` stay absent rather than becoming null).
bool skipped_attribute(SEXP value) {
  if (value == R_NilValue || Rf_xlength(value) == 0) return true;
  if (TYPEOF(value) == STRSXP) return STRING_ELT(value, 0) == NA_STRING;
  if (TYPEOF(value) == INTSXP) return INTEGER(value)[0] == NA_INTEGER;
  return false;
}

column_source source_of(SEXP column, int decimal_flag, bool int64) {
  column_source col{CELL_NULL, column, nullptr, nullptr, R_NilValue, 0, nullptr, nullptr, nullptr, 0};
  if (Rf_isFactor(column)) {
    SEXP levels = Rf_getAttrib(column, R_LevelsSymbol);
    if (levels != R_NilValue) {
      col.kind = CELL_FACTOR;
      col.ints = INTEGER(column);
      col.levels = levels;
      col.n_levels = Rf_xlength(levels);
      col.strings = STRING_PTR_RO(levels);
      return col;
    }
  }
  if (int64 && TYPEOF(column) == REALSXP && Rf_inherits(column, "integer64")) {
    col.kind = CELL_INT64;
    col.reals = REAL(column);
    return col;
  }
  switch (TYPEOF(column)) {
    case LGLSXP: col.kind = CELL_LOGICAL; col.ints = LOGICAL(column); break;
    case INTSXP: col.kind = CELL_INTEGER; col.ints = INTEGER(column); break;
    case REALSXP:
      col.kind = decimal_flag == TRUE ? CELL_DECIMAL : CELL_REAL;
      col.reals = REAL(column);
      break;
    case STRSXP: col.kind = CELL_STRING; col.strings = STRING_PTR_RO(column); break;
    default: break;
  }
  return col;
}

}  // namespace bv

// The rules that decide what each R value of a dataset becomes in JSON: null, a boolean, an integer, a
// real, a decimal string or a string; how decimals are formatted; which column attributes are left
// out; how the inputs are checked. Both the document builder (build_doc.cpp) and the streaming
// writer (stream_r.cpp) take their values from here, so the two always write the same thing.
#ifndef BRENVOLT_MODEL_VALUES_H
#define BRENVOLT_MODEL_VALUES_H

#include "base_boundary.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace bv {

// How the cells of one data column are written.
// CELL_WHOLE_REAL is a double column declared integer (one that holds fractions or values beyond R's
// integer range): its whole values are written as JSON integers, the others as reals, so that such a
// column is written as the file it was read from had it. Only the streaming writer makes it.
enum cell_kind { CELL_FACTOR, CELL_LOGICAL, CELL_INTEGER, CELL_REAL, CELL_DECIMAL, CELL_STRING, CELL_INT64,
                 CELL_WHOLE_REAL, CELL_NULL };

// One data column, its vectors fetched once before the row loop.
struct column_source {
  cell_kind kind;
  SEXP vector;
  const int* ints;       // factor codes, logicals, integers
  const double* reals;   // doubles (and the bits of 64-bit integers)
  SEXP levels;           // factor levels (character)
  R_xlen_t n_levels;
  const SEXP* strings;   // the strings of a character column, or the levels of a factor
  // The R string this column wrote last and the UTF-8 bytes its JSON string holds (R's own, or the
  // document's copy): R keeps one string per distinct value, so a repeated value is found here and
  // not translated again.
  SEXP last;
  const char* last_bytes;
  size_t last_length;
};

// How a column is written, from its R type and its decimal flag. With `int64` set, a bit64::integer64
// column (a double vector holding 64-bit integers) is written as integers; the builder of the fixed
// writers does not know that class and writes such a column as the doubles R stores.
column_source source_of(SEXP column, int decimal_flag, bool int64 = false);

// What one cell is.
enum value_kind { VALUE_NULL, VALUE_FALSE, VALUE_TRUE, VALUE_INTEGER, VALUE_REAL, VALUE_DECIMAL, VALUE_STRING };

struct cell_value {
  value_kind kind;
  std::int64_t integer;  // VALUE_INTEGER
  double real;           // VALUE_REAL, VALUE_DECIMAL
  SEXP string;           // VALUE_STRING: an R string that is not NA
};

// NA in a bit64::integer64 vector.
const std::int64_t int64_na = INT64_MIN;

// The value of row `r` of a column.
inline cell_value cell_at(const column_source& col, R_xlen_t r) {
  switch (col.kind) {
    case CELL_FACTOR: {
      int code = col.ints[r];
      if (code != NA_INTEGER && code >= 1 && code <= col.n_levels) {
        SEXP s = col.strings[code - 1];
        if (s != NA_STRING) return {VALUE_STRING, 0, 0, s};
      }
      break;
    }
    case CELL_LOGICAL: {
      int v = col.ints[r];
      if (v == NA_LOGICAL) break;
      return {v != 0 ? VALUE_TRUE : VALUE_FALSE, 0, 0, R_NilValue};
    }
    case CELL_INTEGER: {
      int v = col.ints[r];
      if (v == NA_INTEGER) break;
      return {VALUE_INTEGER, v, 0, R_NilValue};
    }
    case CELL_INT64: {
      std::int64_t v;
      std::memcpy(&v, col.reals + r, sizeof v);
      if (v == int64_na) break;
      return {VALUE_INTEGER, v, 0, R_NilValue};
    }
    case CELL_REAL: {
      double v = col.reals[r];
      if (ISNAN(v)) break;
      return {VALUE_REAL, 0, v, R_NilValue};
    }
    case CELL_WHOLE_REAL: {
      double v = col.reals[r];
      if (ISNAN(v)) break;
      // every whole double below 2^63 in magnitude is an int64 exactly
      if (v == std::trunc(v) && std::fabs(v) < 9223372036854775808.0) {
        return {VALUE_INTEGER, static_cast<std::int64_t>(v), 0, R_NilValue};
      }
      return {VALUE_REAL, 0, v, R_NilValue};
    }
    case CELL_DECIMAL: {
      double v = col.reals[r];
      if (ISNAN(v)) break;
      return {VALUE_DECIMAL, 0, v, R_NilValue};
    }
    case CELL_STRING: {
      SEXP s = col.strings[r];
      if (s == NA_STRING) break;
      return {VALUE_STRING, 0, 0, s};
    }
    case CELL_NULL: break;
  }
  return {VALUE_NULL, 0, 0, R_NilValue};
}

// The text of a decimal cell (a double that is neither NA nor NaN): the shortest of precisions 15, 16
// and 17 that reads back as the same double. Writes at most 63 bytes to `text` (room for 64) and
// returns the length.
int format_decimal(double v, char* text);

// Refuses ill-formed writer inputs with a message naming the argument and, for data, the column:
// `meta` a named list, `columns` a list of named lists, `data` a list of columns at least as long as
// the first, `decimal` one logical flag per data column, factor levels character.
void check_inputs(SEXP meta, SEXP columns, SEXP data, SEXP decimal);

// A column description's attributes that are left out: empty ones, and NA strings or integers
// (unknown values such as `length` or `keySequence` stay absent rather than becoming null).
bool skipped_attribute(SEXP value);

// A name for column `j` of `data` in messages: its name, or "" when it has none.
const char* column_label(SEXP names, R_xlen_t j);

}  // namespace bv

#endif

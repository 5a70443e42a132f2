// The column model every reader stands on: how a column's dataType chooses its storage, the column
// vectors, one row's values into them, and the data problems met on the way.
#ifndef BRENVOLT_MODEL_COLUMNS_H
#define BRENVOLT_MODEL_COLUMNS_H

#include "base_boundary.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace bv {

// The largest magnitude an R integer holds (INT_MIN is NA).
const double int_max = 2147483647.0;

// How a column's values are stored in R, chosen from its dataType (and targetDataType).
enum column_kind : std::uint32_t {
  COL_STRING = 0,   // character
  COL_INTEGER = 1,  // integer
  COL_DECIMAL = 2,  // double, from decimal strings
  COL_DOUBLE = 3,   // double
  COL_BOOLEAN = 4,  // logical
  COL_INT64 = 5,    // double vector holding 64-bit integers (bit64's integer64); the engine's only
  COL_WIDENED = 6,  // double, for a column declared integer that holds fractions; the engine's only
  COL_CELL_TEXT = 7 // character: each value's JSON text as the file spells it (a number unquoted, a
                    // string with its quotes), for conversions that must not respell; the engine's only
};

// Data problems met while reading; each non-zero counter becomes one R warning.
struct read_warnings {
  long long type_mismatch;   // a value whose JSON type the column cannot take
  long long bad_decimal;     // a decimal string that did not parse cleanly
  long long int_overflow;    // a number outside R's integer range
  long long short_rows;      // rows with fewer values than columns
  long long int_truncated;   // integer cells whose value had a fractional part
};

// Chooses each column's kind (into `kinds`, ncols entries) and allocates its vector of length nrows.
// Returns the named list of column vectors, unprotected. Throws (bv::failure) when a column has no
// string `name`; the caller still owns and releases the document.
SEXP make_column_vectors(yyjson_val* columns, R_xlen_t ncols, R_xlen_t nrows, column_kind* kinds);

// Character columns repeat their values (study, subject, visit, parameter). Making the R string of a
// cell hashes its bytes and looks them up in R's global string cache; a string this read already made
// is found here instead, compared with the cell's bytes without any call into R. Every string kept
// here is also a cell of its column, which keeps it protected.
const std::size_t string_cache_slots = 256;

struct cached_string {
  SEXP string;        // null while the slot is empty
  const char* bytes;  // R_CHAR(string)
  std::size_t length;
};

// One character column's strings: the last one stored, and a direct-mapped table of recent ones. A
// column gets its cache when its first string is stored, so a wide file with few rows costs nothing.
struct string_cache {
  cached_string last;
  cached_string recent[string_cache_slots];
};

// The column vectors of one read, fetched once so that storing a cell needs no list lookup, the data
// of each numeric vector (null for character ones), so that storing a number calls nothing in R, and
// the string cache of each character column (null until the column's first string).
struct column_table {
  SEXP* vectors;
  void** cells;
  string_cache** strings;
};

// The first cell of a numeric or logical vector; null for other types.
inline void* vector_cells(SEXP vector) {
  switch (TYPEOF(vector)) {
    case INTSXP: return INTEGER(vector);
    case REALSXP: return REAL(vector);
    case LGLSXP: return LOGICAL(vector);
    default: return nullptr;
  }
}

// The table for the ncols columns of the list `data`, in transient memory.
inline column_table make_column_table(SEXP data, R_xlen_t ncols) {
  column_table table;
  table.vectors = reinterpret_cast<SEXP*>(R_alloc(ncols, sizeof(SEXP)));
  table.cells = reinterpret_cast<void**>(R_alloc(ncols, sizeof(void*)));
  table.strings = reinterpret_cast<string_cache**>(R_alloc(ncols, sizeof(string_cache*)));
  for (R_xlen_t j = 0; j < ncols; ++j) {
    table.vectors[j] = VECTOR_ELT(data, j);
    table.cells[j] = vector_cells(table.vectors[j]);
    table.strings[j] = nullptr;
  }
  return table;
}

// Stores one row's values at position row_index of every column vector of `table` (ncols entries).
// Rows must be stored in order, each once. Data problems become NA and are counted in `warnings`;
// R may still raise an error for a string it refuses (a NUL byte), so call it inside
// bv::unwind_protect.
void store_row(yyjson_val* row, const column_table& table, const column_kind* kinds, R_xlen_t ncols,
               R_xlen_t row_index, read_warnings* warnings);

// Data problems the reading engine records where it finds them; the specified
// readers only count theirs in read_warnings.
enum problem_kind : int {
  P_TYPE_MISMATCH, P_BAD_DECIMAL, P_INT_OVERFLOW, P_SHORT_ROW, P_INT_FRACTION, P_EXTRA_VALUES,
  P_RECORDS_MISMATCH, P_NOT_JSON, P_NOT_ARRAY, P_NUMBER_IN_STRING, P_BOOL_IN_STRING,
  // cells of a decimal column read as numbers although the standard spells them otherwise: a JSON
  // number, or a string the decimal rule takes that is no plain decimal ("0x1A", "inf", " 1.5")
  P_NUMBER_IN_DECIMAL, P_ODD_DECIMAL,
  // a decimal string whose double, written back, is another number (more than 15 to 17 significant
  // digits): plain reads record it, so that the loss is told
  P_INEXACT_DECIMAL,
  // an empty string in a decimal column read as numbers: NA, where the text held no number at all
  P_EMPTY_DECIMAL, P_KINDS
};

// A decimal as the standard writes it: an optional sign, digits with at most one point (at least one
// digit), an optional exponent, and nothing else (no blanks, no hexadecimal, no inf or nan). The
// package's one rule for decimal text, in reads, writes and validation.
bool standard_decimal(const char* text, size_t length);

// Whether `value`, the double read from the standard decimal `text`, is written back as the same
// number (trailing zeros and the exponent's form aside).
bool decimal_given_back(const char* text, size_t length, double value);

// What the reading engine adds to the cell conversion: the columns it keeps, a record of every
// problem and integer columns that stay lossless.
struct row_hooks {
  // Per column of the file: its position among the column vectors, or -1 when it is not read.
  const R_xlen_t* target;
  // Whether to record the cells of decimal columns that are read well but spelled as the standard
  // does not allow (P_NUMBER_IN_DECIMAL, P_ODD_DECIMAL). Validation asks for them; plain reads do
  // not, so that a file whose decimals are all JSON numbers does not fill the record.
  bool spelling = false;
  // Per column vector: non-zero when its cells are checked but not kept, each stored over the
  // vector's first row (validation's columns that nothing reads after the checks). Null: all kept.
  const char* check_only = nullptr;
  // A problem at column `file_column` of the file (-1: the row as a whole); `value` is the cell or row.
  virtual void problem(problem_kind kind, R_xlen_t file_column, yyjson_val* value) = 0;
  // A cell of an integer column that R's integer cannot hold exactly (a fraction, or beyond its
  // range): changes the column's vector and kind so that it can, then stores the value.
  virtual void integer_escape(R_xlen_t column, R_xlen_t row, R_xlen_t file_column, yyjson_val* value) = 0;
  // The bytes of cell `file_column` of the current row as they stand in the input, when the input
  // keeps them (lines of NDJSON); false otherwise.
  virtual bool cell_text(R_xlen_t file_column, const char** text, size_t* length) = 0;

 protected:
  ~row_hooks() = default;
};

// store_row for the reading engine: `ncols` columns in the file, cells go to hooks->target's columns
// of `table`; `kinds` is per column vector and may change through hooks->integer_escape.
void store_row_hooked(yyjson_val* row, const column_table& table, const column_kind* kinds, R_xlen_t ncols,
                      R_xlen_t row_index, read_warnings* warnings, row_hooks* hooks);

// The kind a column description asks for.
column_kind column_kind_of(yyjson_val* column);

// A new column vector (unprotected) of `kind` and length n; integer64 for COL_INT64.
SEXP column_vector(column_kind kind, R_xlen_t n);

// One warning per non-zero counter, for `boundary` to raise once the entry point's body has returned.
void emit_read_warnings(const read_warnings& warnings, warning_list& out);

}  // namespace bv

#endif

// Pieces shared by the readers: the column model, cell conversion, read warnings and the dataset list.
#ifndef BRENVOLT_READER_H
#define BRENVOLT_READER_H

#include "boundary.h"

#include <cstdint>

// How a column's values are stored in R, chosen from its dataType (and targetDataType).
enum column_kind : std::uint32_t {
  COL_STRING = 0,   // character
  COL_INTEGER = 1,  // integer
  COL_DECIMAL = 2,  // double, from decimal strings
  COL_DOUBLE = 3,   // double
  COL_BOOLEAN = 4   // logical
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

// The column vectors of the list `data` (ncols entries) in transient memory, fetched once so that
// storing a cell needs no list lookup.
inline SEXP* column_vector_table(SEXP data, R_xlen_t ncols) {
  auto* vectors = reinterpret_cast<SEXP*>(R_alloc(ncols, sizeof(SEXP)));
  for (R_xlen_t j = 0; j < ncols; ++j) vectors[j] = VECTOR_ELT(data, j);
  return vectors;
}

// Stores one row's values at position row_index of every column vector (`vectors`, ncols entries).
// Data problems become NA and are counted in `warnings`; R may still raise an error for a string
// it refuses (a NUL byte), so call it inside bv::unwind_protect.
void store_row(yyjson_val* row, SEXP* vectors, const column_kind* kinds, R_xlen_t ncols,
               R_xlen_t row_index, read_warnings* warnings);

// Raises one R warning per non-zero counter. Call it last, once every document is released.
void emit_read_warnings(const read_warnings& warnings);

// One-element UTF-8 character vector when the first member `key` of `object` is a string, else NULL.
SEXP get_meta_string(yyjson_val* object, const char* key);

// Assembles the 15-element dataset list from the metadata object `root`, its `columns` array and the
// named list of column vectors. Returns it unprotected.
SEXP build_dataset_list(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, SEXP data);

// Reads NDJSON text held in memory (not copied, not written to) into the dataset list, unprotected.
SEXP dataset_from_ndjson(const char* bytes, std::uint64_t length);

// Loads a whole file into R's transient memory: the library's own "Could not open"/"Could not read"
// failures. Sets `length` to the number of bytes read.
const char* load_file(const char* path, std::uint64_t* length);

#endif

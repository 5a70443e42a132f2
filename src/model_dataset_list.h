// The dataset list every reader returns: the metadata strings, sourceSystem, records, the column
// descriptions and the column vectors.
#ifndef BRENVOLT_MODEL_DATASET_LIST_H
#define BRENVOLT_MODEL_DATASET_LIST_H

#include "base_boundary.h"

namespace bv {

// One-element UTF-8 character vector when the first member `key` of `object` is a string, else NULL.
SEXP get_meta_string(yyjson_val* object, const char* key);

// Assembles the 15-element dataset list from the metadata object `root`, its `columns` array and the
// named list of column vectors. Returns it unprotected.
SEXP build_dataset_list(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, SEXP data);

// The same with the descriptions of only the ncols columns at positions `pick` of `columns` (null:
// all), in that order, as `data` holds them. An attribute is listed when any column of the file has
// it, so that choosing columns does not change which attributes there are. Also keeps what the
// list above has no place for, so that a write gives it back: a 16th element `extensions`, the
// top level's other members (and sourceSystem's, under "sourceSystem") as the text of one JSON
// object, NULL when there are none; and, when a column has any, an `extensions` vector in the
// column descriptions, the text of an object of its other members (and of a `length` or
// `keySequence` beyond R's integer range) or NA.
SEXP build_dataset_list_of(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick, SEXP data);

}  // namespace bv

#endif

// Pieces shared by the readers: the column model, cell conversion, read warnings and the dataset list.
#ifndef BRENVOLT_READER_H
#define BRENVOLT_READER_H

#include "base_files.h"
#include "model_columns.h"
#include "model_dataset_list.h"

#include <cstdint>

namespace bv {

// Reads NDJSON text held in memory (not copied, not written to) into the dataset list, unprotected.
// Its warnings go to `out`.
SEXP dataset_from_ndjson(const char* bytes, std::uint64_t length, warning_list& out);

}  // namespace bv

#endif

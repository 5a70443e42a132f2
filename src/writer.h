// Pieces shared by the writers: the output document builder, the line serialiser, and (from the
// ground floor) the byte buffer, output files and the deflate feeder.
#ifndef BRENVOLT_WRITER_H
#define BRENVOLT_WRITER_H

#include "base_byte_buf.h"
#include "base_files.h"
#include "base_zlib.h"

#include <cstdint>
#include <cstdlib>

namespace bv {

// How the builder leaves the rows array: attached to the root as "rows", or detached and handed back.
enum build_mode : std::uint32_t { ROWS_DETACHED = 0, ROWS_ATTACHED = 1 };

// Builds the output document from the R objects of one dataset: `meta` (named list of top-level
// members), `columns` (list of named lists), `data` (list of column vectors) and `decimal` (one flag
// per data column). `mode` ROWS_ATTACHED attaches the rows array to the root as "rows"; with
// ROWS_DETACHED it stays detached and is reached through `out_rows`. The caller owns the returned document; `doc` receives it
// as soon as it exists, so that it is released also when R raises an error during the build. The
// document references R's string data and must be freed before the entry point returns.
void build_dataset_doc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, build_mode mode,
                       bv::mut_doc_ptr& doc, yyjson_mut_val** out_root, yyjson_mut_val** out_rows);

// Serialises the lines of NDJSON (the metadata object, then each row) one at a time in one pool that
// is set up afresh per line, so that a line costs no heap allocation; a value too large for the pool
// is serialised with the default allocator instead. The text is the same either way.
struct line_pool {
  void* block = std::malloc(line_pool_size);  // null when it could not be had: every line then falls back
  bv::text_ptr fallback;                       // the last text serialised with the default allocator
  static const std::size_t line_pool_size = std::size_t{1} << 20;
  line_pool() = default;
  line_pool(const line_pool&) = delete;
  line_pool& operator=(const line_pool&) = delete;
  ~line_pool() { std::free(block); }
};

// The compact text of `value` (valid until the next call) and its length in `length`; nullptr with
// yyjson's message in `err` when the value cannot be serialised.
const char* write_line(line_pool* pool, yyjson_mut_val* value, size_t* length, yyjson_write_err* err);

}  // namespace bv

#endif

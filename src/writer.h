// Pieces shared by the writers: the output document builder and the growable byte buffer.
#ifndef BRENVOLT_WRITER_H
#define BRENVOLT_WRITER_H

#include "boundary.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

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

// A growable block of bytes. All zero is an empty buffer; the owner frees `storage`.
struct byte_buf {
  unsigned char* storage;
  std::uint64_t length;
  std::uint64_t capacity;
};

// Owns a byte_buf's block.
struct byte_buf_owner {
  byte_buf buf{nullptr, 0, 0};
  byte_buf_owner() = default;
  byte_buf_owner(const byte_buf_owner&) = delete;
  byte_buf_owner& operator=(const byte_buf_owner&) = delete;
  ~byte_buf_owner() { std::free(buf.storage); }
};

// Appends `count` bytes; capacities are 1024 times a power of two. When memory runs out the block is
// freed and "Out of memory building JSON" is thrown.
void byte_buf_append(byte_buf* buffer, const void* bytes, std::uint64_t count);

// Grows the block so that `count` more bytes fit, by the same doubling as byte_buf_append; fails like it.
void byte_buf_reserve(byte_buf* buffer, std::uint64_t count);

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

// The output path of a writer: NULL when the result is to be returned, else the UTF-8 file name.
const char* output_path(SEXP path);

// Opens (creates or truncates) the file of the NDJSON and compressed writers, or fails with
// "Could not open '%s' for writing".
bv::file_ptr open_output(const char* file_name);

// Where compressed bytes go: the file when it is set, else the buffer.
struct output_sink {
  std::FILE* file;
  byte_buf* buffer;
};

// Ends a deflate stream on every way out of a writer, R errors included.
struct deflate_owner {
  z_stream stream{};
  bool active = false;
  deflate_owner() = default;
  deflate_owner(const deflate_owner&) = delete;
  deflate_owner& operator=(const deflate_owner&) = delete;
  ~deflate_owner() {
    if (active) deflateEnd(&stream);
  }
};

// Feeds the lines of one output into an initialised deflate stream and drains its output to `sink`
// in 64 KiB pieces. Lines are gathered in a stage of 256 KiB (none at level 0, where the cut of the
// input shapes the stored blocks), so the compressed bytes depend only on the lines and the level.
// A failure of the compressor or of a file write fails with `failed` ("...: %s") and
// "compression error".
struct deflate_feeder {
  static const std::uint64_t stage_size = 256 * 1024;
  z_stream* stream;
  output_sink* sink;
  const char* failed;
  std::unique_ptr<char[]> stage;
  std::uint64_t staged = 0;
  deflate_feeder(z_stream* stream, output_sink* sink, const char* failed, int level);
  deflate_feeder(const deflate_feeder&) = delete;
  deflate_feeder& operator=(const deflate_feeder&) = delete;
  // `flush` Z_NO_FLUSH for every piece but the last, which gets Z_FINISH.
  void feed(const char* bytes, std::uint64_t count, int flush);
};

}  // namespace bv

#endif

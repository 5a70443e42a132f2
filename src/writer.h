// Pieces shared by the writers: the output document builder and the growable byte buffer.
#ifndef BRENVOLT_WRITER_H
#define BRENVOLT_WRITER_H

#include "boundary.h"

#include <cstdint>

// Builds the output document from the R objects of one dataset: `meta` (named list of top-level
// members), `columns` (list of named lists), `data` (list of column vectors) and `decimal` (one flag
// per data column). Bit 0 of `mode` attaches the rows array to the root as "rows"; otherwise it stays
// detached and is reached through `out_rows`. The caller owns the returned document; `doc` receives it
// as soon as it exists, so that it is released also when R raises an error during the build. The
// document references R's string data and must be freed before the entry point returns.
void build_dataset_doc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, std::uint32_t mode,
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

// The output path of a writer: NULL when the result is to be returned, else the UTF-8 file name.
const char* output_path(SEXP path);

#endif

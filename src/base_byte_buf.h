// The growable byte block the writers fill: text before it goes to a file or an R string, and
// compressed bytes before they go to a raw vector.
#ifndef BRENVOLT_BASE_BYTE_BUF_H
#define BRENVOLT_BASE_BYTE_BUF_H

#include "base_boundary.h"

#include <cstdint>
#include <cstdlib>

namespace bv {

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

}  // namespace bv

#endif

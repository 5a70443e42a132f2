// The growable byte block.
#include "base_byte_buf.h"
#include "base_messages.h"

#include <climits>
#include <cstring>

namespace bv {

// Appending makes room first and copies after: only the reserve step reallocates, by doubling, so
// a pointer into storage may be stale after either call.
void byte_buf_reserve(byte_buf* buffer, std::uint64_t count) {
  std::uint64_t needed = buffer->length + count;
  if (needed > buffer->capacity || needed < buffer->length) {
    std::uint64_t capacity = buffer->capacity;
    if (capacity == 0) {
      // An empty buffer asked for 3000 bytes starts at 2048 and doubles once to 4096.
      capacity = needed <= 1024 ? 1024 : 2048;
    } else {
      capacity *= 2;
    }
    while (capacity < needed && capacity != 0) capacity *= 2;
    // A zero capacity here means the size overflowed: no block can hold it.
    bool possible = needed >= buffer->length && capacity != 0 && capacity <= SIZE_MAX;
    void* grown = possible ? std::realloc(buffer->storage, capacity) : nullptr;
    if (grown == nullptr) {
      // A failed realloc leaves the old block allocated. It is freed and the fields zeroed before
      // the throw, so that an owner's destructor does not free it twice.
      std::free(buffer->storage);
      *buffer = byte_buf{nullptr, 0, 0};
      bv::fail(bv::msg::out_of_memory_json);
    }
    buffer->storage = static_cast<unsigned char*>(grown);
    buffer->capacity = capacity;
  }
}

void byte_buf_append(byte_buf* buffer, const void* bytes, std::uint64_t count) {
  std::uint64_t needed = buffer->length + count;
  if (needed > buffer->capacity || needed < buffer->length) byte_buf_reserve(buffer, count);
  if (count != 0) std::memcpy(buffer->storage + buffer->length, bytes, count);
  buffer->length = needed;
}

}  // namespace bv

// The Dataset-JSON Compressed reader: one zlib stream whose inflated content is the NDJSON text.
#include "reader.h"
#include "huge_pages.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

// zlib's counters are 32 bits wide; longer input and output are offered piece by piece.
const std::uint64_t zlib_piece = 4294967295u;

// Owns an initialised inflate stream.
struct inflate_stream {
  z_stream zs{};
  bool live = false;
  ~inflate_stream() {
    if (live) inflateEnd(&zs);
  }
};

[[noreturn]] void fail_content(const char* detail) {
  bv::fail("Could not read Dataset JSON Compressed content: %s", detail);
}

// The inflated text: a block grown by doubling. A large block is a mapping of its own that grows
// without moving bytes (the kernel remaps its pages), so the text is never held twice, as it is while
// a vector is copied into a larger one: the read holds the input, the inflated text and the result.
struct inflated_text {
  unsigned char* bytes = nullptr;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
  inflated_text() = default;
  inflated_text(const inflated_text&) = delete;
  inflated_text& operator=(const inflated_text&) = delete;
  ~inflated_text() { bv::big_free(bytes); }
};

void grow(inflated_text* text, std::uint64_t capacity) {
  void* grown = capacity <= SIZE_MAX ? bv::big_realloc(text->bytes, static_cast<size_t>(capacity)) : nullptr;
  if (grown == nullptr) bv::fail("Out of memory inflating Dataset JSON Compressed content");
  text->bytes = static_cast<unsigned char*>(grown);
  text->capacity = capacity;
}

// Inflates the whole stream (zlib is released before the text is read), then reads the text as NDJSON;
// the text is released before the read warnings reach R.
SEXP dataset_from_dsjc(const unsigned char* bytes, std::uint64_t length) {
  inflated_text text;
  {
    inflate_stream in;
    if (inflateInit(&in.zs) != Z_OK) bv::fail("Could not initialise zLib");
    in.live = true;
    if (length > (UINT64_MAX - 1024) / 8) bv::fail("Out of memory inflating Dataset JSON Compressed content");
    grow(&text, 4 * length + 1024);
    std::uint64_t offered = 0;  // input bytes handed to zlib so far
    for (;;) {
      if (in.zs.avail_in == 0 && offered < length) {
        std::uint64_t piece = std::min(length - offered, zlib_piece);
        in.zs.next_in = const_cast<Bytef*>(bytes + offered);
        in.zs.avail_in = static_cast<uInt>(piece);
        offered += piece;
      }
      if (text.count == text.capacity) {
        if (text.capacity > UINT64_MAX / 2) bv::fail("Out of memory inflating Dataset JSON Compressed content");
        grow(&text, 2 * text.capacity);
      }
      std::uint64_t space = std::min(text.capacity - text.count, zlib_piece);
      in.zs.next_out = text.bytes + text.count;
      in.zs.avail_out = static_cast<uInt>(space);
      int status = inflate(&in.zs, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        fail_content(in.zs.msg != nullptr ? in.zs.msg : "invalid or corrupt compressed data");
      }
      text.count += space - in.zs.avail_out;
      if (status == Z_STREAM_END) break;
      if (in.zs.avail_in > 0 || offered < length) continue;
      // All input is in; a full output space may still hide pending output, anything else is a cut.
      if (in.zs.avail_out == 0) continue;
      fail_content("compressed stream ended before it was complete");
    }
  }
  read_warnings warnings{};
  SEXP result = Rf_protect(ndjson_dataset(reinterpret_cast<const char*>(text.bytes), text.count, &warnings));
  bv::big_free(text.bytes);
  text.bytes = nullptr;
  emit_read_warnings(warnings);
  Rf_unprotect(1);
  return result;
}

}  // namespace

extern "C" SEXP C_read_dsjc_file(SEXP path) {
  return bv::boundary([&] {
    const char* file = R_CHAR(bv::string_arg(path, "path"));
    std::uint64_t length = 0;
    const char* bytes = load_file(file, &length);
    return dataset_from_dsjc(reinterpret_cast<const unsigned char*>(bytes), length);
  });
}

extern "C" SEXP C_read_dsjc_raw(SEXP bytes) {
  return bv::boundary([&] {
    if (TYPEOF(bytes) != RAWSXP) bv::fail("`bytes` must be a raw vector");
    const unsigned char* data = RAW(bytes);
    return dataset_from_dsjc(data, static_cast<std::uint64_t>(Rf_xlength(bytes)));
  });
}

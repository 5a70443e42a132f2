// The zlib owners: an inflate stream and a deflate stream that end on every way out (R errors
// included), and the feeder that drains a deflate stream into a file or a byte buffer.
#ifndef BRENVOLT_BASE_ZLIB_H
#define BRENVOLT_BASE_ZLIB_H

#include "base_boundary.h"
#include "base_byte_buf.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace bv {

// zlib's counters are 32 bits wide: longer input and output are offered to it in pieces of at most
// this many bytes.
const std::uint64_t zlib_piece = 4294967295u;

// Owns an inflate stream once initialised.
struct inflater {
  z_stream zs{};
  bool live = false;
  inflater() = default;
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  ~inflater() {
    if (live) inflateEnd(&zs);
  }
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

// Where compressed bytes go: the file when it is set, else the buffer.
struct output_sink {
  std::FILE* file;
  byte_buf* buffer;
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

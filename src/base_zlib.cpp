// The deflate feeder: lines into one deflate stream, its output drained to a file or a byte buffer.
#include "base_zlib.h"

#include <cstring>
#include <new>

namespace bv {

namespace {

// The compressor's output lands here before it is passed on. Shared by every call: compressed writes
// run one at a time on R's thread.
unsigned char deflate_chunk[0x10000];

// Feeds `count` bytes with the flush mode `flush` and drains all output to the sink: 1 on success, 0
// when the compressor fails, a file write comes up short or input was left over.
int deflate_to_sink(z_stream* stream, output_sink* sink, const unsigned char* bytes, std::uint32_t count,
                    int flush) {
  stream->next_in = const_cast<Bytef*>(bytes);
  stream->avail_in = count;
  for (;;) {
    stream->next_out = deflate_chunk;
    stream->avail_out = sizeof deflate_chunk;
    if (deflate(stream, flush) == Z_STREAM_ERROR) return 0;
    size_t produced = sizeof deflate_chunk - stream->avail_out;
    if (produced == 0) break;
    if (sink->file != nullptr) {
      if (std::fwrite(deflate_chunk, 1, produced, sink->file) != produced) return 0;
    } else {
      byte_buf_append(sink->buffer, deflate_chunk, produced);
    }
    if (stream->avail_out != 0) break;
  }
  return stream->avail_in == 0 ? 1 : 0;
}

// zlib counts input in 32 bits: a longer line goes in several pieces of one stream.
int deflate_bytes(z_stream* stream, output_sink* sink, const char* bytes, std::uint64_t count, int flush) {
  const auto* next = reinterpret_cast<const unsigned char*>(bytes);
  while (count > zlib_piece) {
    if (!deflate_to_sink(stream, sink, next, static_cast<std::uint32_t>(zlib_piece), Z_NO_FLUSH)) return 0;
    next += zlib_piece;
    count -= zlib_piece;
  }
  return deflate_to_sink(stream, sink, next, static_cast<std::uint32_t>(count), flush);
}

}  // namespace

deflate_feeder::deflate_feeder(z_stream* stream_, output_sink* sink_, const char* failed_, int level)
    : stream(stream_), sink(sink_), failed(failed_),
      stage(level != 0 ? new (std::nothrow) char[stage_size] : nullptr) {}

// Lines are gathered into pieces of up to 256 KiB before deflate sees them: a deflate call per short
// line costs more than the copy, and without a flush zlib's compressed output does not depend on how
// its input is cut. Level 0 is the exception (stored blocks follow the input), so it keeps one call
// per line.
void deflate_feeder::feed(const char* bytes, std::uint64_t count, int flush) {
  auto deflate_or_fail = [&](const char* piece, std::uint64_t length, int mode) {
    if (!deflate_bytes(stream, sink, piece, length, mode)) bv::fail(failed, "compression error");
  };
  if (stage && count <= stage_size - staged) {
    std::memcpy(stage.get() + staged, bytes, count);
    staged += count;
    if (flush == Z_NO_FLUSH) return;
    bytes = nullptr;
    count = 0;
  }
  if (staged > 0) {
    deflate_or_fail(stage.get(), staged, bytes == nullptr ? flush : Z_NO_FLUSH);
    staged = 0;
  }
  if (bytes != nullptr) {
    if (stage && count <= stage_size && flush == Z_NO_FLUSH) {
      std::memcpy(stage.get(), bytes, count);
      staged = count;
    } else {
      deflate_or_fail(bytes, count, flush);
    }
  }
}

}  // namespace bv

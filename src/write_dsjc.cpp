// The Dataset-JSON Compressed writer: the NDJSON lines fed one by one through a single zlib stream.
#include "writer.h"

#include <zlib.h>

#include <cstring>
#include <memory>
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
  const std::uint64_t piece = 0x40000000;  // 1 GiB
  const auto* next = reinterpret_cast<const unsigned char*>(bytes);
  while (count > piece) {
    if (!deflate_to_sink(stream, sink, next, static_cast<std::uint32_t>(piece), Z_NO_FLUSH)) return 0;
    next += piece;
    count -= piece;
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

extern "C" SEXP C_write_dsjc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP level, SEXP path) {
  return bv::boundary([&] {
    if (TYPEOF(level) != INTSXP || Rf_xlength(level) < 1) bv::fail("`level` must be an integer compression level");
    int compression = INTEGER(level)[0];
    const char* file_name = bv::output_path(path);

    bv::mut_doc_ptr doc;
    yyjson_mut_val* root = nullptr;
    yyjson_mut_val* rows = nullptr;
    build_dataset_doc(meta, columns, data, decimal, bv::ROWS_DETACHED, doc, &root, &rows);

    bv::file_ptr file;
    bv::byte_buf_owner out;
    bv::output_sink sink{nullptr, nullptr};
    if (file_name != nullptr) {
      file = bv::open_output(file_name);
      sink.file = file.get();
    } else {
      sink.buffer = &out.buf;
    }
    const char* failed = file ? "Failed to write Dataset JSON Compressed: %s"
                              : "Failed to build Dataset JSON Compressed: %s";

    bv::deflate_owner z;
    if (deflateInit2(&z.stream, compression, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      bv::fail("Could not initialise zLib compression");
    }
    z.active = true;

    bv::deflate_feeder feeder(&z.stream, &sink, failed, compression);
    auto feed = [&](const char* bytes, std::uint64_t count, int flush) { feeder.feed(bytes, count, flush); };
    bv::line_pool lines;
    auto feed_value = [&](yyjson_mut_val* value) {
      size_t length = 0;
      yyjson_write_err err;
      const char* text = bv::write_line(&lines, value, &length, &err);
      if (text == nullptr) bv::fail(failed, err.msg != nullptr ? err.msg : "unknown error");
      feed(text, length, Z_NO_FLUSH);
    };

    feed_value(root);
    if (yyjson_mut_is_arr(rows)) {
      size_t idx, max;
      yyjson_mut_val* row;
      yyjson_mut_arr_foreach(rows, idx, max, row) {
        feed("\n", 1, Z_NO_FLUSH);
        feed_value(row);
      }
    }
    feed("\n", 1, Z_FINISH);
    z.active = false;
    deflateEnd(&z.stream);
    doc.reset();

    if (file) {
      if (!bv::close_file(file)) bv::fail("Failed to write Dataset JSON Compressed: %s", "write error");
      return R_NilValue;
    }
    SEXP result = R_NilValue;
    bv::unwind_protect([&] {
      result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(out.buf.length));
      if (out.buf.length != 0) std::memcpy(RAW(result), out.buf.storage, out.buf.length);
    });
    return result;
  });
}

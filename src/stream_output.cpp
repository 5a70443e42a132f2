// The streaming writer's output: text or compressed bytes gathered in memory and, for a file, written
// in pieces of about 1 MiB.
#include "stream.h"
#include "base_messages.h"
#include "base_files.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

namespace bv {

// In memory mode this does nothing, so the text stays in `out` for the caller. In file mode only
// the length is reset, so the storage is reused by the next batch.
void stream_output::write_out() {
  byte_buf* buf = &out.buf;
  if (!file || buf->length == 0) return;
  errno = 0;
  if (std::fwrite(buf->storage, 1, buf->length, file.get()) != buf->length) fail_write();
  buf->length = 0;
}

// For file mode only: without a file, fflush would get a null pointer, which means every open
// stream. Flushing before the close reports a late failure, such as a full disk, while errno still
// describes it.
void stream_output::close() {
  write_out();
  errno = 0;
  if (std::fflush(file.get()) != 0) fail_write();
  if (!bv::close_file(file)) fail_write();
}

// Reads errno, so callers set it to 0 before the call that may fail; otherwise an older error
// could be named.
void stream_output::fail_write() const {
  bv::fail(bv::msg::file_write_failed, file_name, errno != 0 ? std::strerror(errno) : "write error");
}

void open_stream_output(stream_output* output, const char* native_name) {
  path_kind kind = kind_of_path(native_name);
  if (kind != PATH_MISSING && kind != PATH_FILE) {
    bv::fail("Cannot write '%s': it is %s, not a regular file", output->file_name,
             kind == PATH_DIRECTORY ? "a directory" : "a special file (a FIFO, device or socket)");
  }
  errno = 0;
  // "wb" empties an existing file, and opening a FIFO can block, hence the test of the path's kind
  // first.
  output->file.reset(std::fopen(native_name, "wb"));
  if (!output->file) {
    bv::fail("Could not open '%s' for writing: %s", output->file_name,
             errno != 0 ? std::strerror(errno) : "unknown error");
  }
}

}  // namespace bv

namespace bv {

// With 300,000 bytes held and 900,000 arriving, the sum passes 1,048,576: the held bytes are
// written first, to keep the order, then the new ones without a copy.
void stream_output::emit(const unsigned char* bytes, std::uint64_t count) {
  if (!file || out.buf.length + count < flush_size) {
    put(&out.buf, reinterpret_cast<const char*>(bytes), count);
    maybe_write_out();
    return;
  }
  write_out();
  errno = 0;
  if (std::fwrite(bytes, 1, count, file.get()) != count) fail_write();
}

// ---- compressed output in pieces ------------------------------------------------------------------

void text_check::add(uLong piece, std::uint64_t count) {
  // Combining needs the second piece's length as well as its check value, so pieces must be added
  // in text order.
  value = gzip ? crc32_combine(value, piece, static_cast<z_off_t>(count))
               : adler32_combine(value, piece, static_cast<z_off_t>(count));
  length += count;
}

uLong check_of(bool gzip, const char* text, std::uint64_t count) {
  uLong value = gzip ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0);
  // zlib's checksums take 32-bit lengths: a longer text is summed in pieces
  for (std::uint64_t done = 0; done < count;) {
    uInt piece = static_cast<uInt>(std::min<std::uint64_t>(count - done, zlib_piece));
    const Bytef* at = reinterpret_cast<const Bytef*>(text + done);
    value = gzip ? crc32(value, at, piece) : adler32(value, at, piece);
    done += piece;
  }
  return value;
}

namespace {

// Deflates `count` bytes with `flush` at their end, appending the output to `out`.
void deflate_into(z_stream* z, byte_buf* out, const char* text, std::uint64_t count, int flush, const char* failed) {
  const auto* next = reinterpret_cast<const Bytef*>(text);
  // The body runs once even for an empty text, so the flush or the stream's end is still written.
  do {
    uInt piece = static_cast<uInt>(std::min<std::uint64_t>(count, zlib_piece));
    count -= piece;
    int mode = count == 0 ? flush : Z_NO_FLUSH;
    z->next_in = const_cast<Bytef*>(next);
    z->avail_in = piece;
    next += piece;
    ensure(out, deflateBound(z, piece) + 16);
    for (;;) {
      ensure(out, 1024);
      uInt room = static_cast<uInt>(std::min<std::uint64_t>(out->capacity - out->length, zlib_piece));
      z->next_out = out->storage + out->length;
      z->avail_out = room;
      int rc = deflate(z, mode);
      // Z_BUF_ERROR is let through: it only means that a repeated call had nothing left to do.
      if (rc == Z_STREAM_ERROR) bv::fail(failed, "compression error");
      out->length += room - z->avail_out;
      // Space left over shows that zlib holds no more output for this input; finishing also needs
      // Z_STREAM_END.
      if (z->avail_out != 0 && (mode != Z_FINISH || rc == Z_STREAM_END)) break;
      ensure(out, out->capacity);  // no room was left: double it
    }
  } while (count > 0);
}

void start_deflate(deflate_owner* z, int level, int window_bits) {
  if (deflateInit2(&z->stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    bv::fail(msg::deflate_init_failed);
  }
  z->active = true;
}

}  // namespace

// The stream is never finished here, so zlib writes no final block or trailer and raw pieces can
// follow.
void put_stream_head(byte_buf* out, const char* line, std::size_t count, int level, bool gzip, const char* failed) {
  deflate_owner z;
  start_deflate(&z, level, gzip ? 15 + 16 : 15);
  deflate_into(&z.stream, out, line, count, Z_SYNC_FLUSH, failed);
}

void put_deflate_piece(byte_buf* out, const char* text, std::uint64_t count, const std::string& dictionary, int level,
                       bool last, const char* failed) {
  deflate_owner z;
  // Negative window bits give raw deflate, without header or trailer, so pieces can be joined.
  start_deflate(&z, level, -15);
  if (!dictionary.empty() &&
      deflateSetDictionary(&z.stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK) {
    bv::fail(failed, "compression error");
  }
  deflate_into(&z.stream, out, text, count, last ? Z_FINISH : Z_SYNC_FLUSH, failed);
}

// gzip stores its numbers lowest byte first, zlib highest first: 0x11223344 becomes 44 33 22 11 or
// 11 22 33 44. The gzip length wraps at 32 bits, so 4 GiB + 5 bytes is stored as 5.
void put_stream_trailer(byte_buf* out, const text_check& check) {
  unsigned char trailer[8];
  std::size_t length;
  if (check.gzip) {
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(check.value >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(check.length >> (8 * i));
    length = 8;
  } else {
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(check.value >> (8 * (3 - i)));
    length = 4;
  }
  put(out, reinterpret_cast<const char*>(trailer), length);
}

void slide_window(std::string* window, const char* text, std::uint64_t count) {
  if (count >= deflate_window) {
    window->assign(text + count - deflate_window, deflate_window);
    return;
  }
  window->append(text, static_cast<std::size_t>(count));
  // A window of 30,000 bytes plus 5,000 new ones makes 35,000, so the oldest 2,232 are dropped.
  if (window->size() > deflate_window) window->erase(0, window->size() - deflate_window);
}

}  // namespace bv

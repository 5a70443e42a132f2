// The streaming writer (each row's text goes straight to its sink, without a document of the whole
// dataset), in three parts: the text of JSON values and the output (stream_text.cpp,
// stream_output.cpp: plain C++, no call into R), the checks of R's strings before anything is written
// (stream_strings.cpp), and the glue that reads R's vectors and runs a write (stream_r.cpp).
#ifndef BRENVOLT_STREAM_H
#define BRENVOLT_STREAM_H

#include "base_boundary.h"
#include "base_byte_buf.h"
#include "base_zlib.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace bv {

// ---- the text of values (stream_text.cpp) -------------------------------------------------------

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n);
bool all_ascii(const unsigned char* s, std::size_t n);

inline void ensure(byte_buf* out, std::uint64_t count) {
  if (out->length + count > out->capacity) byte_buf_reserve(out, count);
}

inline void put(byte_buf* out, const char* bytes, std::size_t count) {
  ensure(out, count);
  std::memcpy(out->storage + out->length, bytes, count);
  out->length += count;
}

inline char* tail(byte_buf* out) { return reinterpret_cast<char*>(out->storage + out->length); }

// Appends a JSON string of `n` bytes of valid UTF-8, escaped as yyjson escapes strings without flags.
void put_string(byte_buf* out, const char* s, std::size_t n);

void put_integer(byte_buf* out, std::int64_t v);

// How an infinite real in the data column `name` is refused: R refuses such a column with this text
// before it writes (C_infinite_column), the writer if one reaches it all the same.
std::string infinite_message(const char* name);

// A real as yyjson writes it; false for an infinity, which JSON cannot hold.
bool put_real(byte_buf* out, double v);

// A decimal cell: its text (format_decimal) as a JSON string.
void put_decimal(byte_buf* out, double v);

// Whether `n` bytes are exactly one JSON scalar: a number, a string (quotes, escapes and all), true,
// false or null, with nothing around it.
bool json_scalar_text(const char* s, std::size_t n);

enum layout { LAYOUT_JSON, LAYOUT_JSON_PRETTY, LAYOUT_NDJSON };

// The top-level text of the fixed writers: the builder's root (metadata and "columns") with, for
// Dataset-JSON, an empty "rows" array after which the rows are spliced in.
struct header_text {
  bv::text_ptr text;
  size_t length = 0;
};

// Where in the Dataset-JSON header the rows go: after the "[" of the empty rows array at its end.
size_t rows_splice(const header_text& header, layout form);

// ---- the output (stream_output.cpp) -------------------------------------------------------------

// Where the text or compressed bytes go: all into `out` in memory mode; in file mode `out` holds at
// most about `flush_size` bytes before they are written.
struct stream_output {
  static const std::uint64_t flush_size = std::uint64_t{1} << 20;
  const char* file_name = nullptr;  // as given, for messages
  bv::file_ptr file;
  bv::byte_buf_owner out;

  void write_out();
  void maybe_write_out() {
    if (file && out.buf.length >= flush_size) write_out();
  }
  void close();
  [[noreturn]] void fail_write() const;
  // Appends `count` bytes; in file mode a long run goes to the file straight after what is held.
  void emit(const unsigned char* bytes, std::uint64_t count);
};

// Opens the output file; refuses a path that names something other than a regular file.
void open_stream_output(stream_output* output, const char* native_name);

// ---- compressed output in pieces (stream_output.cpp) --------------------------------------------
// A .dsjc is one zlib or gzip stream put together from pieces deflated each on its own, so that
// threads can deflate them at once (as pigz does): the framing's header with the metadata line
// flushed to a byte boundary, raw deflate pieces each flushed to a byte boundary (the last one
// finished), and the trailer from the pieces' combined check value. A piece has the 32 KiB of text
// before it as its dictionary, so the ratio stays what one stream gets.

const std::size_t deflate_window = 32768;

// The check value of a text put together from pieces: adler32 (zlib) or crc32 (gzip), and its length.
struct text_check {
  bool gzip;
  uLong value;
  std::uint64_t length = 0;
  explicit text_check(bool gzip_) : gzip(gzip_), value(gzip_ ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0)) {}
  // Appends a piece of `count` bytes whose own check value (from the initial one) is `piece`.
  void add(uLong piece, std::uint64_t count);
};

// The check value of `count` bytes by themselves; any thread.
uLong check_of(bool gzip, const char* text, std::uint64_t count);

// Appends the framing's header and `line` deflated and flushed to a byte boundary.
void put_stream_head(byte_buf* out, const char* line, std::size_t count, int level, bool gzip, const char* failed);

// Appends `text` as a raw deflate piece with `dictionary` (the text before it, at most
// deflate_window bytes), flushed to a byte boundary, or the stream's end when `last`. Any thread.
void put_deflate_piece(byte_buf* out, const char* text, std::uint64_t count, const std::string& dictionary, int level,
                       bool last, const char* failed);

// Appends the trailer: adler32 (zlib), or crc32 and the length (gzip).
void put_stream_trailer(byte_buf* out, const text_check& check);

// `window` followed by `count` bytes of `text`, cut to the last deflate_window bytes.
void slide_window(std::string* window, const char* text, std::uint64_t count);

// ---- R's strings (stream_strings.cpp) ------------------------------------------------------------

// The session's character set: strings without an encoding mark are in it.
enum native_charset { NATIVE_UTF8, NATIVE_SINGLE_BYTE_LATIN1, NATIVE_OTHER };

native_charset session_charset();

// Every string that would be written, checked before anything is: metadata, column descriptions,
// string cells and factor levels; refuses the first that cannot be written as UTF-8 text.
void check_strings(SEXP meta, SEXP columns, SEXP data);

// The name a data column has in messages: its description's `name`, else its name in `data`.
const char* data_column_name(SEXP columns, SEXP data, R_xlen_t j);

}  // namespace bv

#endif

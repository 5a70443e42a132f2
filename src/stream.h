// The streaming writer (each row's text goes straight to its sink, without a document of the whole
// dataset), in three parts: the text of JSON values and the output (stream_text.cpp,
// stream_output.cpp: plain C++, no call into R), the checks of R's strings before anything is written
// (stream_strings.cpp), and the glue that reads R's vectors and runs a write (stream_r.cpp).
#ifndef BRENVOLT_STREAM_H
#define BRENVOLT_STREAM_H

#include "base_boundary.h"
#include "base_byte_buf.h"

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
};

// Opens the output file; refuses a path that names something other than a regular file.
void open_stream_output(stream_output* output, const char* native_name);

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

// The reading engine's sources: content in any compressed framing, read in pieces and cut into
// physical lines, for the cursor (engine_cursor.h) and the metadata parser of validation
// (engine_json_tree.cpp), so that framing, a byte order mark and line ends are handled alike.
#ifndef BRENVOLT_ENGINE_SOURCE_H
#define BRENVOLT_ENGINE_SOURCE_H

#include "base_boundary.h"
#include "base_zlib.h"

#include <cstdint>
#include <memory>
#include <string>

namespace bv {

// How compressed content is wrapped: a bare zlib stream, gzip (one or more members), or the eight
// bytes 1F 8B 08 00 00 00 00 00 before a zlib stream.
enum framing { FRAME_NONE, FRAME_ZLIB, FRAME_GZIP, FRAME_PREFIX };

// The framing the first bytes of some content show (FRAME_NONE when they show none).
framing detect_framing(const unsigned char* bytes, std::size_t length);

// "zlib", "gzip", "prefix" or nullptr.
const char* framing_name(framing f);

// The content of a file or of bytes in memory, inflated when it is framed, read piece by piece.
// Memory stays bounded by one input piece and zlib's window. Throws bv::failure on damaged content.
class byte_source {
 public:
  // A regular file; anything else (a FIFO, a device, a directory) is refused before it is opened.
  void open_file(const char* path);
  // Bytes in memory, not copied: they must outlive the source.
  void open_memory(const unsigned char* bytes, std::uint64_t length);
  // Content compressed in any framing: detected from the first bytes, refused when there is none.
  void expect_compressed();

  // The first raw bytes (at least n when there are so many), not taken: before expect_compressed().
  void head(std::size_t n, const unsigned char** bytes, std::size_t* length);
  // Reads up to n bytes of content into `out`; 0 only at its end.
  std::size_t read(char* out, std::size_t n);
  // Inflates what is left without keeping it, so that damaged content is reported as such rather
  // than as whatever text it inflated to.
  void check_rest();
  // All uncompressed bytes of an in-memory source, without a copy; false for other sources.
  bool whole(const char** bytes, std::uint64_t* length) const;

  // Called every few MiB of content and by the loops that pass over lines, so that the caller can
  // answer an interrupt (it may throw); null: never.
  void (*poll)() = nullptr;
  // Counts a line passed over; every few thousand, calls `poll`.
  void passed_line() {
    if (poll != nullptr && ++lines_since_poll_ >= 4096) {
      lines_since_poll_ = 0;
      poll();
    }
  }

  framing frame() const { return frame_; }
  // The size of the input in bytes (the file's or the memory's), and how much of it is consumed.
  std::uint64_t input_size() const { return input_size_; }
  std::uint64_t consumed() const { return taken_ - window_length_; }
  // Content bytes handed out by read() so far (inflated ones for compressed content).
  std::uint64_t produced() const { return produced_; }
  // Back to the state open_file() or open_memory() left: the content read again from its start
  // (expect_compressed() again for compressed content).
  void rewind();

 private:
  bool refill();  // more raw input into the window; false at its end
  std::size_t read_raw(char* out, std::size_t n);
  std::size_t inflate_into(char* out, std::size_t n);

  file_ptr file_;
  const unsigned char* memory_ = nullptr;     // the bytes of an in-memory source
  std::unique_ptr<unsigned char[]> buffer_;  // the file's raw input
  const unsigned char* window_ = nullptr;     // raw input not yet consumed
  std::uint64_t window_length_ = 0;
  bool input_done_ = false;  // nothing more to read from the file (or memory)
  std::uint64_t input_size_ = 0;
  std::uint64_t taken_ = 0;  // input bytes read from the file (or memory) so far
  framing frame_ = FRAME_NONE;
  inflater z_;
  bool member_done_ = false;  // the current zlib stream or gzip member has ended
  bool content_done_ = false;
  std::uint64_t produced_ = 0;
  std::size_t bytes_since_poll_ = 0, lines_since_poll_ = 0;
  void note(std::size_t bytes);  // counts content made; every few MiB, calls `poll`
};

// The content a reader holds: all of an in-memory source, or a streamed one's pieces in a buffer of
// its own, from which the bytes already handed out are moved away and which grows for a longer one.
struct content_buffer {
  text_ptr own;  // the buffer of a streamed source
  const char* data = nullptr;
  std::size_t capacity = 0, end = 0;
  bool started = false, eof = false;
  std::uint64_t passed = 0;  // bytes moved out of the front
  // The first call: the whole content when it is in memory (true; eof then), else a new buffer.
  bool start(byte_source* source);
  // Moves the bytes from `keep` on to the front.
  void keep_from(std::size_t keep);
  // The buffer made `size` bytes long, its content kept.
  void grow(std::size_t size);
  // More content into the free space: false (eof) at the content's end.
  bool read(byte_source* source);
};

// Where the cursor takes its rows' texts from: each call gives the next piece of content that holds
// one row (or should: the caller parses it), with the physical line it starts on (1-based). The text
// stays valid until the next call. Content bytes passed so far size the cursor's allocations.
class span_reader {
 public:
  virtual ~span_reader() = default;
  // false at the end of the rows
  virtual bool next(const char** start, std::size_t* length, std::uint64_t* number) = 0;
  virtual std::uint64_t offset() const = 0;
};

// Physical lines of a byte source. A line is returned without its line feed and the carriage return
// before it; a UTF-8 byte order mark at the very start is dropped.
class line_reader final : public span_reader {
 public:
  // The longest line read from a stream by default; a longer one is an error naming it (the content
  // in memory is not limited: it is all there already).
  static const std::size_t default_limit = std::size_t(256) << 20;

  explicit line_reader(byte_source* source, std::size_t limit = default_limit) : source_(source), limit_(limit) {}
  // The next line: false at the end of the content. `number` is its physical line number (1-based).
  bool next(const char** start, std::size_t* length, std::uint64_t* number) override;
  // All the content not yet returned, in the reader's buffer (it lives as long as the reader).
  void rest(const char** start, std::size_t* length);
  // Content bytes passed so far: those of the lines handed out and their line ends.
  std::uint64_t offset() const override { return buf_.passed + begin_; }

 private:
  bool fill();
  byte_source* source_;
  content_buffer buf_;
  std::size_t begin_ = 0;
  bool bom_checked_ = false;
  std::uint64_t line_ = 0;
  std::size_t limit_;
  bool dropped_ = false;  // the last fill() dropped a run of blanks
};

// The elements of the `rows` array of a Dataset-JSON document, one text each, read from a byte source
// without holding more than the row in hand: the members around the array are gathered as text. The
// scan follows JSON's structure (strings with their escapes, nesting, blanks) and leaves the values'
// own syntax to the parser they are handed to; anything it finds out of place stops it (broken()).
class json_rows final : public span_reader {
 public:
  explicit json_rows(byte_source* source) : source_(source) {}
  // Reads the document up to the first element of its first `rows` member, and gives the members
  // before it as the text of one JSON object. False when `rows` is missing or no array, or the text
  // up to it is no object's start: the caller reads such a document whole.
  bool open(std::string* members);
  // The next element of the array. At its end the members after it are read (after()) and the end
  // of the content is checked; false then, or at anything out of place (broken()).
  bool next(const char** start, std::size_t* length, std::uint64_t* number) override;
  std::uint64_t offset() const override { return buf_.passed + pos_; }
  bool broken() const { return broken_; }
  // The members after the array, as they stand ("key":value), each after a comma; empty if none.
  const std::string& after() const { return after_; }

 private:
  bool more();                  // more content into the buffer, keeping it from mark_; false at its end
  bool blanks(bool drop);       // passes blanks (dropped from the buffer when `drop`); false at the end
  bool string();                // pos_ at a quote: passes the string
  bool value();                 // pos_ at a value's first byte: passes the value
  bool member_value();          // pos_ after a member's key: passes the colon and the value
  bool finish();                // after the array: the members after it and the end of the content
  bool stop() { broken_ = true; state_ = DONE; return false; }

  byte_source* source_;
  content_buffer buf_;
  const char* data_ = nullptr;  // buf_.data
  std::size_t end_ = 0;         // buf_.end
  std::size_t pos_ = 0, mark_ = 0;
  bool broken_ = false;
  std::uint64_t line_ = 1;
  enum { FIRST, AFTER, DONE } state_ = FIRST;
  std::string after_;
};

// How the first value of some content stands on its first line, found by following JSON's structure
// (strings with their escapes, nesting) over bytes fed in pieces. It tells a Dataset-JSON document
// from NDJSON by shape, whatever the line breaks: an object still open where its first line ends is
// a document (written with indents, or with one row a line); NDJSON's first line is a whole object.
class first_line_scan {
 public:
  enum shape {
    UNKNOWN,     // more bytes are needed
    NOT_OBJECT,  // the first value (after blanks and blank lines) is no object
    OPEN,        // the object goes on past its first line (or the content ends inside it)
    CLOSED       // the object ends on its first line
  };
  // The next bytes of the content (a byte order mark already left out); the shape once it is known.
  shape feed(const char* bytes, std::size_t length);
  // The content has ended.
  shape end() { return depth_ > 0 ? OPEN : shape_; }
  // Whether a member `rows` was met at the object's top level so far.
  bool rows() const { return rows_; }

 private:
  shape shape_ = UNKNOWN;
  std::size_t depth_ = 0;
  bool in_string_ = false, escape_ = false, want_key_ = false, in_key_ = false, rows_ = false;
  std::string key_;  // the key being read at the top level (its first bytes)
};

// Whether compressed content (expect_compressed() done, nothing read yet) is a whole Dataset-JSON
// document rather than NDJSON: its first object has a `rows` member or goes on past its first line.
// Reads only as far as that shows (at most about `limit` bytes); rewind the source afterwards.
bool holds_document(byte_source* source, std::size_t limit);

// A short display of some bytes as they stand in a file, for messages and problem records: at most
// about 60 bytes, cut at a UTF-8 boundary with "..." appended, control bytes and bytes that are not
// UTF-8 written as escapes (a message must stay valid text).
// Writes into `out` (at least display_size bytes), zero-terminated.
const std::size_t display_size = 256;
void display_text(const char* bytes, std::size_t length, char* out);

}  // namespace bv

#endif

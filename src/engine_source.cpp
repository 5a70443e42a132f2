// Compressed content in every framing, and physical lines of any content, read piece by piece.
#include "engine_source.h"
#include "base_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bv {

namespace {

const std::size_t input_piece = 262144;

// The length of the UTF-8 sequence at `s` (at most n bytes), or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t k = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (k == 0 || k > n || (k == 2 && c < 0xC2)) return 0;
  for (std::size_t i = 1; i < k; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  if (k == 3 && ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] >= 0xA0))) return 0;
  if (k == 4 && ((c == 0xF0 && s[1] < 0x90) || c > 0xF4 || (c == 0xF4 && s[1] >= 0x90))) return 0;
  return k;
}

bool zlib_header(const unsigned char* b, std::size_t n) {
  return n >= 2 && (b[0] & 0x0F) == 8 && (b[0] >> 4) <= 7 && (b[0] * 256 + b[1]) % 31 == 0;
}

const unsigned char prefix_bytes[8] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0};

[[noreturn]] void fail_compressed(const char* detail) {
  bv::fail("the compressed content is damaged: %s", detail);
}

}  // namespace

framing detect_framing(const unsigned char* b, std::size_t n) {
  // A real gzip header has flag, time, XFL and OS bytes after its first three; eight bytes followed by
  // a zlib header are the prefix.
  if (n >= 10 && std::memcmp(b, prefix_bytes, 8) == 0 && zlib_header(b + 8, n - 8)) return FRAME_PREFIX;
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b) return FRAME_GZIP;
  if (zlib_header(b, n)) return FRAME_ZLIB;
  return FRAME_NONE;
}

const char* framing_name(framing f) {
  switch (f) {
    case FRAME_ZLIB: return "zlib";
    case FRAME_GZIP: return "gzip";
    case FRAME_PREFIX: return "prefix";
    case FRAME_NONE: break;
  }
  return nullptr;
}

void byte_source::open_file(const char* path) {
  std::uint64_t size = 0;
  path_kind kind = kind_of_path(path, &size);
  if (kind == PATH_MISSING) bv::fail("could not open the file (%s)", std::strerror(errno));
  if (kind == PATH_DIRECTORY) bv::fail("it is a directory, not a file");
  // Opening a FIFO without a writer blocks for ever; a device may never end.
  if (kind != PATH_FILE) bv::fail("it is not a regular file (a FIFO, socket or device); copy it to a file first");
  file_.reset(std::fopen(path, "rb"));
  if (!file_) bv::fail("could not open the file (%s)", std::strerror(errno));
  input_size_ = size;
  buffer_.reset(new unsigned char[input_piece]);
  window_ = buffer_.get();
}

void byte_source::open_memory(const unsigned char* bytes, std::uint64_t length) {
  memory_ = bytes;
  window_ = bytes;
  window_length_ = length;
  input_done_ = true;
  input_size_ = length;
  taken_ = length;
}

void byte_source::rewind() {
  if (file_) {
    if (std::fseek(file_.get(), 0, SEEK_SET) != 0) bv::fail("could not read the file (%s)", std::strerror(errno));
    std::clearerr(file_.get());
    window_ = buffer_.get();
    window_length_ = 0;
    input_done_ = false;
    taken_ = 0;
  } else {
    window_ = memory_;
    window_length_ = input_size_;
  }
  if (z_.live) {
    inflateEnd(&z_.zs);
    z_.live = false;
    z_.zs = z_stream{};
  }
  frame_ = FRAME_NONE;
  member_done_ = content_done_ = false;
  produced_ = 0;
  bytes_since_poll_ = lines_since_poll_ = 0;
}

bool byte_source::refill() {
  if (input_done_) return false;
  // keep what is left at the front: a gzip member's magic may straddle two reads
  if (window_length_ > 0 && window_ != buffer_.get()) std::memmove(buffer_.get(), window_, window_length_);
  window_ = buffer_.get();
  std::size_t got = std::fread(buffer_.get() + window_length_, 1, input_piece - window_length_, file_.get());
  if (got == 0) {
    if (std::ferror(file_.get())) bv::fail("could not read the file (%s)", std::strerror(errno));
    input_done_ = true;
    return false;
  }
  window_length_ += got;
  taken_ += got;
  return true;
}

void byte_source::head(std::size_t n, const unsigned char** bytes, std::size_t* length) {
  while (window_length_ < n && refill()) {
  }
  *bytes = window_;
  *length = static_cast<std::size_t>(window_length_);
}

void byte_source::expect_compressed() {
  while (window_length_ < 10 && refill()) {
  }
  frame_ = detect_framing(window_, static_cast<std::size_t>(window_length_));
  if (frame_ == FRAME_NONE) {
    if (window_length_ == 0) bv::fail("the compressed content is empty");
    bv::fail("the content is not compressed: it starts with neither a zlib nor a gzip header");
  }
  if (frame_ == FRAME_PREFIX) {
    window_ += 8;
    window_length_ -= 8;
  }
  int status = inflateInit2(&z_.zs, frame_ == FRAME_GZIP ? 16 + MAX_WBITS : MAX_WBITS);
  if (status != Z_OK) bv::fail("could not initialise zlib");
  z_.live = true;
}

void byte_source::note(std::size_t bytes) {
  bytes_since_poll_ += bytes;
  if (bytes_since_poll_ >= (std::size_t(8) << 20) && poll != nullptr) {
    bytes_since_poll_ = 0;
    poll();
  }
}

std::size_t byte_source::read_raw(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (window_length_ == 0 && !refill()) break;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(window_length_, n - done));
    std::memcpy(out + done, window_, take);
    window_ += take;
    window_length_ -= take;
    done += take;
    note(take);
  }
  return done;
}

std::size_t byte_source::inflate_into(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !content_done_) {
    if (member_done_) {
      // After a zlib stream nothing may follow; after a gzip member only another member.
      if (window_length_ < 2) refill();
      if (window_length_ == 0) {
        content_done_ = true;
        break;
      }
      if (frame_ != FRAME_GZIP || window_length_ < 2 || window_[0] != 0x1f || window_[1] != 0x8b) {
        bv::fail("the compressed content is followed by bytes that are not part of it");
      }
      if (inflateReset(&z_.zs) != Z_OK) bv::fail("could not reset zlib");
      member_done_ = false;
    }
    if (window_length_ == 0) refill();
    std::uint64_t offer = std::min<std::uint64_t>(window_length_, zlib_piece);
    z_.zs.next_in = const_cast<Bytef*>(window_);
    z_.zs.avail_in = static_cast<uInt>(offer);
    std::size_t space = std::min<std::size_t>(n - done, static_cast<std::size_t>(zlib_piece));
    z_.zs.next_out = reinterpret_cast<Bytef*>(out + done);
    z_.zs.avail_out = static_cast<uInt>(space);
    int status = inflate(&z_.zs, Z_NO_FLUSH);
    std::uint64_t used = offer - z_.zs.avail_in;
    window_ += used;
    window_length_ -= used;
    std::size_t made = space - z_.zs.avail_out;
    done += made;
    note(made);
    if (status == Z_STREAM_END) {
      member_done_ = true;
      continue;
    }
    if (status == Z_DATA_ERROR) fail_compressed(z_.zs.msg != nullptr ? z_.zs.msg : "invalid data");
    if (status == Z_MEM_ERROR) bv::fail("Out of memory");
    if (status == Z_NEED_DICT) fail_compressed("it asks for a preset dictionary");
    if (status != Z_OK && status != Z_BUF_ERROR) fail_compressed("zlib failed");
    if (used == 0 && made == 0 && window_length_ == 0 && input_done_) {
      bv::fail("the compressed content is cut short: it ends before its compressed stream does");
    }
  }
  return done;
}

std::size_t byte_source::read(char* out, std::size_t n) {
  std::size_t got = frame_ == FRAME_NONE ? read_raw(out, n) : inflate_into(out, n);
  produced_ += got;
  return got;
}

void byte_source::check_rest() {
  if (frame_ == FRAME_NONE) return;
  std::unique_ptr<char[]> scratch(new char[input_piece]);
  while (inflate_into(scratch.get(), input_piece) > 0) {
  }
}

bool byte_source::whole(const char** bytes, std::uint64_t* length) const {
  if (file_ || frame_ != FRAME_NONE) return false;
  *bytes = reinterpret_cast<const char*>(window_);
  *length = window_length_;
  return true;
}

// ---- lines --------------------------------------------------------------------------------------

bool content_buffer::start(byte_source* source) {
  started = true;
  std::uint64_t length = 0;
  if (source->whole(&data, &length)) {
    capacity = end = static_cast<std::size_t>(length);
    eof = true;
    return true;
  }
  capacity = 1048576;
  own.reset(static_cast<char*>(std::malloc(capacity)));
  if (!own) bv::fail("Out of memory");
  data = own.get();
  return false;
}

void content_buffer::keep_from(std::size_t keep) {
  char* buf = own.get();
  std::memmove(buf, buf + keep, end - keep);
  passed += keep;
  end -= keep;
}

void content_buffer::grow(std::size_t size) {
  char* grown = static_cast<char*>(std::realloc(own.get(), size));
  if (grown == nullptr) bv::fail("Out of memory");
  (void)own.release();
  own.reset(grown);
  data = grown;
  capacity = size;
}

bool content_buffer::read(byte_source* source) {
  std::size_t got = source->read(own.get() + end, capacity - end);
  if (got == 0) {
    eof = true;
    return false;
  }
  end += got;
  return true;
}

bool line_reader::fill() {
  if (buf_.eof) return false;
  if (!buf_.started && buf_.start(source_)) return buf_.end > 0;
  if (begin_ > 0) {
    buf_.keep_from(begin_);
    begin_ = 0;
  }
  if (buf_.end == buf_.capacity) {
    // Blanks before a line's text are dropped rather than kept: blank space between rows costs no
    // memory however long it runs.
    const char* buf = buf_.data;
    std::size_t blanks = 0;
    while (blanks < buf_.end && (buf[blanks] == ' ' || buf[blanks] == '\t')) ++blanks;
    if (blanks == buf_.end) {
      buf_.passed += buf_.end;
      buf_.end = 0;
      dropped_ = true;
    }
  }
  if (buf_.end == buf_.capacity) {
    // a line longer than the buffer
    if (buf_.capacity >= limit_) {
      bv::fail("line %llu is longer than %llu MiB, the most a line may take", static_cast<unsigned long long>(line_ + 1),
               static_cast<unsigned long long>(limit_ >> 20));
    }
    buf_.grow(std::min(2 * buf_.capacity, std::max(limit_, buf_.capacity + 1)));
  }
  return buf_.read(source_);
}

void line_reader::rest(const char** start, std::size_t* length) {
  limit_ = static_cast<std::size_t>(-1);  // a whole document, not a line
  if (!buf_.started) fill();
  while (fill()) {
  }
  *start = buf_.data + begin_;
  *length = buf_.end - begin_;
}

bool line_reader::next(const char** start, std::size_t* length, std::uint64_t* number) {
  if (!bom_checked_) {
    bom_checked_ = true;
    if (!buf_.started) fill();
    while (buf_.end - begin_ < 3 && !buf_.eof && fill()) {
    }
    if (buf_.end - begin_ >= 3 && std::memcmp(buf_.data + begin_, "\xEF\xBB\xBF", 3) == 0) begin_ += 3;
  }
  std::size_t scanned = begin_;
  for (;;) {
    const void* feed = std::memchr(buf_.data + scanned, '\n', buf_.end - scanned);
    if (feed != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - buf_.data);
      std::size_t stop = at;
      if (stop > begin_ && buf_.data[stop - 1] == '\r') --stop;
      *start = buf_.data + begin_;
      *length = stop - begin_;
      *number = ++line_;
      begin_ = at + 1;
      return true;
    }
    std::size_t kept = buf_.end - begin_;
    dropped_ = false;
    if (!fill()) {
      if (begin_ >= buf_.end) return false;
      std::size_t stop = buf_.end;
      if (buf_.data[stop - 1] == '\r') --stop;
      *start = buf_.data + begin_;
      *length = stop - begin_;
      *number = ++line_;
      begin_ = buf_.end;
      return true;
    }
    // fill() moved the line to the front (search only the new bytes), or dropped its blanks
    scanned = dropped_ ? begin_ : begin_ + kept;
  }
}

// ---- the rows of a document ---------------------------------------------------------------------

namespace {

// What the scans stop at: in a nested value 1 a quote, 2 an opening bracket, 3 a closing one, 4 a
// line feed (counted); in a string 1 its closing quote, 5 an escape. Every other byte is passed.
struct scan_bytes {
  unsigned char nesting[256] = {};
  unsigned char string[256] = {};
  scan_bytes() {
    nesting[static_cast<unsigned char>('"')] = string[static_cast<unsigned char>('"')] = 1;
    nesting[static_cast<unsigned char>('[')] = nesting[static_cast<unsigned char>('{')] = 2;
    nesting[static_cast<unsigned char>(']')] = nesting[static_cast<unsigned char>('}')] = 3;
    nesting[static_cast<unsigned char>('\n')] = 4;
    string[static_cast<unsigned char>('\\')] = 5;
  }
};
const scan_bytes stops;

// Passes string bytes from `p` (inside a string) to its end: the offset after its closing quote, or
// the offset where the content in hand ends (at an escape whose byte is still to come, or `n`).
inline std::size_t string_end(const char* d, std::size_t p, std::size_t n, bool* closed) {
  for (;;) {
    while (p < n && stops.string[static_cast<unsigned char>(d[p])] == 0) ++p;
    if (p == n) break;
    if (d[p] == '"') {
      *closed = true;
      return p + 1;
    }
    if (p + 1 == n) break;  // the escaped byte is still to come
    p += 2;
  }
  *closed = false;
  return p;
}

// Whether the key text `s` (quotes included, as in the file) says "rows", escapes decoded.
bool rows_key(const char* s, std::size_t n) {
  if (n == 6) return std::memcmp(s, "\"rows\"", 6) == 0;
  if (std::memchr(s, '\\', n) == nullptr) return false;
  doc_ptr key(yyjson_read_opts(const_cast<char*>(s), n, 0, nullptr, nullptr));
  yyjson_val* v = yyjson_doc_get_root(key.get());
  return yyjson_is_str(v) && yyjson_equals_strn(v, "rows", 4);
}

}  // namespace

bool json_rows::more() {
  if (buf_.eof) return false;
  bool more;
  if (!buf_.started && buf_.start(source_)) {
    more = buf_.end > 0;
  } else {
    if (mark_ > 0) {
      buf_.keep_from(mark_);
      pos_ -= mark_;
      mark_ = 0;
    }
    // a value longer than the buffer
    if (buf_.end == buf_.capacity) buf_.grow(2 * buf_.capacity);
    more = buf_.read(source_);
  }
  data_ = buf_.data;
  end_ = buf_.end;
  return more;
}

bool json_rows::blanks(bool drop) {
  for (;;) {
    while (pos_ < end_) {
      char c = data_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return true;
      }
      ++pos_;
    }
    if (drop) mark_ = pos_;
    if (!more()) return false;
  }
}

bool json_rows::string() {
  ++pos_;
  for (;;) {
    bool closed = false;
    pos_ = string_end(data_, pos_, end_, &closed);
    if (closed) return true;
    if (!more()) return false;
  }
}

bool json_rows::value() {
  char c = data_[pos_];
  if (c == '"') return string();
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    bool in_string = false;
    for (;;) {
      // the content in hand, scanned in locals; a string or an escape may go on in the next piece
      const char* d = data_;
      std::size_t p = pos_, n = end_;
      while (p < n) {
        if (in_string) {
          bool closed = false;
          p = string_end(d, p, n, &closed);
          if (!closed) break;
          in_string = false;
          continue;
        }
        unsigned char stop = stops.nesting[static_cast<unsigned char>(d[p++])];
        if (stop == 0) continue;
        if (stop == 1) {
          in_string = true;
        } else if (stop == 2) {
          ++depth;
        } else if (stop == 3) {
          if (--depth == 0) {
            pos_ = p;
            return true;
          }
        } else {
          ++line_;
        }
      }
      pos_ = p;
      if (!more()) return false;
    }
  }
  if (c == ',' || c == ']' || c == '}' || c == ':') return false;
  // a number or a literal: up to a blank or what ends a value
  for (;;) {
    while (pos_ < end_) {
      c = data_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}') return true;
      ++pos_;
    }
    if (!more()) return true;
  }
}

bool json_rows::member_value() {
  if (!blanks(false) || data_[pos_] != ':') return false;
  ++pos_;
  return blanks(false) && value();
}

bool json_rows::open(std::string* members) {
  more();
  while (end_ < 3 && more()) {
  }
  // a byte order mark, as the parse of a whole document allows
  if (end_ >= 3 && std::memcmp(data_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  if (!blanks(true) || data_[pos_] != '{') return false;
  ++pos_;
  members->assign("{");
  for (bool first = true;; first = false) {
    if (!blanks(true) || data_[pos_] != '"') return false;
    mark_ = pos_;
    if (!string()) return false;
    if (rows_key(data_ + mark_, pos_ - mark_)) {
      if (!blanks(false) || data_[pos_] != ':') return false;
      ++pos_;
      if (!blanks(false) || data_[pos_] != '[') return false;
      ++pos_;
      mark_ = pos_;
      members->push_back('}');
      state_ = FIRST;
      return true;
    }
    if (!member_value()) return false;
    if (!first) members->push_back(',');
    members->append(data_ + mark_, pos_ - mark_);
    if (!blanks(true) || data_[pos_] != ',') return false;
    ++pos_;
  }
}

bool json_rows::next(const char** start, std::size_t* length, std::uint64_t* number) {
  if (state_ == DONE) return false;
  mark_ = pos_;
  if (!blanks(true)) return stop();
  if (state_ == AFTER) {
    if (data_[pos_] == ']') return finish();
    if (data_[pos_] != ',') return stop();
    ++pos_;
    if (!blanks(true)) return stop();
  } else if (data_[pos_] == ']') {
    return finish();
  }
  mark_ = pos_;
  std::uint64_t line = line_;
  if (!value()) return stop();
  *start = data_ + mark_;
  *length = pos_ - mark_;
  *number = line;
  state_ = AFTER;
  return true;
}

bool json_rows::finish() {
  state_ = DONE;
  ++pos_;  // the array's closing bracket
  for (;;) {
    mark_ = pos_;
    if (!blanks(true)) return stop();
    if (data_[pos_] == '}') break;
    if (data_[pos_] != ',') return stop();
    ++pos_;
    if (!blanks(true) || data_[pos_] != '"') return stop();
    mark_ = pos_;
    if (!string() || !member_value()) return stop();
    after_.push_back(',');
    after_.append(data_ + mark_, pos_ - mark_);
  }
  ++pos_;
  // nothing but blanks after the document
  mark_ = pos_;
  if (blanks(true)) return stop();
  return false;
}

first_line_scan::shape first_line_scan::feed(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n && shape_ == UNKNOWN; ++i) {
    char c = s[i];
    if (depth_ == 0) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c != '{') return shape_ = NOT_OBJECT;
      depth_ = 1;
      want_key_ = true;
      continue;
    }
    // a line feed inside the object, in a string or not: its first line ends with it open
    if (c == '\n') return shape_ = OPEN;
    if (in_string_) {
      if (in_key_ && key_.size() < 64) key_.push_back(c);
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_ && rows_key(key_.data(), key_.size())) rows_ = true;
        in_key_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
      in_key_ = depth_ == 1 && want_key_;
      want_key_ = false;
      if (in_key_) key_.assign(1, '"');
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) shape_ = CLOSED;
    } else if (c == ',' && depth_ == 1) {
      want_key_ = true;
    }
  }
  return shape_;
}

bool holds_document(byte_source* source, std::size_t limit) {
  first_line_scan scan;
  const std::size_t piece = 65536;
  std::unique_ptr<char[]> bytes(new char[piece]);
  for (std::uint64_t seen = 0; seen <= limit;) {
    std::size_t got = source->read(bytes.get(), piece);
    if (got == 0) return scan.end() == first_line_scan::OPEN || scan.rows();
    std::size_t from = seen == 0 && got >= 3 && std::memcmp(bytes.get(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    first_line_scan::shape shape = scan.feed(bytes.get() + from, got - from);
    // a document on one line has `rows`; so has NDJSON metadata that wrongly holds it, read as the
    // document it claims to be
    if (scan.rows() || shape == first_line_scan::OPEN) return true;
    if (shape != first_line_scan::UNKNOWN) return false;
    seen += got;
  }
  // a first line longer than a line may be, with no `rows`: the line reader says so
  return false;
}

// ---- display ------------------------------------------------------------------------------------

void display_text(const char* bytes, std::size_t length, char* out) {
  const std::size_t limit = 60;
  std::size_t n = length;
  bool cut = false;
  if (n > limit) {
    n = limit;
    // back to the first byte of a UTF-8 sequence
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
    cut = true;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < n && k + 8 < display_size; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) {
      out[k++] = '\\';
      out[k++] = '0';
    } else if (c == '\r') {
      out[k++] = '\\';
      out[k++] = 'r';
    } else if (c < 0x20 && c != '\t') {
      k += static_cast<std::size_t>(std::snprintf(out + k, display_size - k, "\\x%02x", c));
    } else if (c < 0x80) {
      out[k++] = static_cast<char>(c);
    } else {
      std::size_t seq = utf8_sequence(reinterpret_cast<const unsigned char*>(bytes) + i, n - i);
      if (seq == 0) {
        k += static_cast<std::size_t>(std::snprintf(out + k, display_size - k, "\\x%02x", c));
      } else {
        std::memcpy(out + k, bytes + i, seq);
        k += seq;
        i += seq - 1;
      }
    }
  }
  if (cut) {
    std::memcpy(out + k, "...", 3);
    k += 3;
  }
  out[k] = '\0';
}

}  // namespace bv

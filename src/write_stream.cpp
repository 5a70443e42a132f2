// The streaming writer: each row's text goes straight to its sink (a file, memory, or a deflate
// stream) without a document of the whole dataset. Its values come from the same rules as the
// document builder's (model_values.h), its top-level object from the builder itself, and its text is
// byte for byte what the fixed writers produce for the same inputs. Also here: the string checks made
// before anything is written, the character lengths of string columns, and the kind of a path.
#include "base_byte_buf.h"
#include "base_signals.h"
#include "base_zlib.h"
#include "model_doc_header.h"
#include "model_values.h"

#include <R_ext/Riconv.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <langinfo.h>
#endif
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace bv {

namespace {

// ---- strings that cannot be written -------------------------------------------------------------

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

bool all_ascii(const unsigned char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] >= 0x80) return false;
  }
  return true;
}

// The session's character set: strings without an encoding mark are in it.
enum native_charset { NATIVE_UTF8, NATIVE_SINGLE_BYTE_LATIN1, NATIVE_OTHER };

native_charset session_charset() {
#ifdef _WIN32
  return NATIVE_OTHER;  // no nl_langinfo: iconv checks native strings
#else
  const char* set = nl_langinfo(CODESET);
  if (set == nullptr) return NATIVE_OTHER;
  if (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0) return NATIVE_UTF8;
  if (std::strcmp(set, "ISO-8859-1") == 0 || std::strcmp(set, "ISO8859-1") == 0) return NATIVE_SINGLE_BYTE_LATIN1;
  return NATIVE_OTHER;
#endif
}

// Converts native text with iconv to find out whether it is valid in the session's character set.
struct native_checker {
  void* cd = nullptr;
  native_checker() = default;
  native_checker(const native_checker&) = delete;
  native_checker& operator=(const native_checker&) = delete;
  ~native_checker() {
    if (cd != nullptr) Riconv_close(cd);
  }
  bool valid(const char* s, std::size_t n) {
    if (cd == nullptr) {
      cd = Riconv_open("UTF-8", "");
      if (cd == reinterpret_cast<void*>(-1)) {
        cd = nullptr;
        return true;  // no converter: R's own translation decides
      }
    }
    Riconv(cd, nullptr, nullptr, nullptr, nullptr);
    char out[1024];
    const char* in = s;
    std::size_t left = n;
    while (left > 0) {
      char* next = out;
      std::size_t room = sizeof out;
      std::size_t done = Riconv(cd, &in, &left, &next, &room);
      if (done == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }
};

struct string_checker {
  native_charset charset = session_charset();
  native_checker native;

  // Why `s` cannot be written as UTF-8 text, or nullptr when it can.
  const char* problem(SEXP s) {
    if (s == NA_STRING) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(R_CHAR(s));
    auto n = static_cast<std::size_t>(LENGTH(s));
    switch (Rf_getCharCE(s)) {
      case CE_UTF8: return valid_utf8(bytes, n) ? nullptr : "is not valid UTF-8 although marked as UTF-8";
      case CE_LATIN1: return nullptr;
      case CE_BYTES: return all_ascii(bytes, n) ? nullptr : "is marked as bytes, which have no text encoding";
      default: break;
    }
    if (all_ascii(bytes, n)) return nullptr;
    switch (charset) {
      case NATIVE_UTF8: return valid_utf8(bytes, n) ? nullptr : "is not valid UTF-8 (the session's encoding)";
      case NATIVE_SINGLE_BYTE_LATIN1: return nullptr;
      case NATIVE_OTHER: break;
    }
    return native.valid(R_CHAR(s), n) ? nullptr : "is not valid in the session's encoding";
  }
};

// How a string looks in a message: its bytes with those outside printable ASCII as \xNN, cut short.
void describe_bytes(SEXP s, char* text, std::size_t room) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(R_CHAR(s));
  std::size_t n = static_cast<std::size_t>(LENGTH(s)), k = 0;
  for (std::size_t i = 0; i < n && k + 8 < room; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\') {
      text[k++] = static_cast<char>(bytes[i]);
    } else {
      k += static_cast<std::size_t>(std::snprintf(text + k, room - k, "\\x%02x", bytes[i]));
    }
    if (i + 1 < n && k + 8 >= room) {
      k += static_cast<std::size_t>(std::snprintf(text + k, room - k, "..."));
      break;
    }
  }
  text[k] = '\0';
}

[[noreturn]] void refuse_string(SEXP s, const char* why, const char* where) {
  char shown[200];
  describe_bytes(s, shown, sizeof shown);
  bv::fail("%s holds the string \"%s\", which %s; nothing was written. Give it its encoding "
           "(Encoding(x) <- \"latin1\") or convert it (iconv(x, from, \"UTF-8\"))", where, shown, why);
}

const char* name_at(SEXP names, R_xlen_t i) {
  if (TYPEOF(names) != STRSXP || i >= Rf_xlength(names) || STRING_ELT(names, i) == NA_STRING) return "";
  return R_CHAR(STRING_ELT(names, i));
}

// The name a data column has in messages: its description's `name`, else its name in `data`.
const char* data_column_name(SEXP columns, SEXP data, R_xlen_t j) {
  if (TYPEOF(columns) == VECSXP && j < Rf_xlength(columns)) {
    SEXP column = VECTOR_ELT(columns, j);
    SEXP names = Rf_getAttrib(column, R_NamesSymbol);
    for (R_xlen_t a = 0; a < Rf_xlength(column); ++a) {
      SEXP value = VECTOR_ELT(column, a);
      if (std::strcmp(name_at(names, a), "name") == 0 && TYPEOF(value) == STRSXP && Rf_xlength(value) > 0 &&
          STRING_ELT(value, 0) != NA_STRING) {
        return R_CHAR(STRING_ELT(value, 0));
      }
    }
  }
  return name_at(Rf_getAttrib(data, R_NamesSymbol), j);
}

// Checks the names and the written (first) string of each member of a named list.
void check_list_strings(string_checker& check, SEXP list, const char* what) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  char where[600];
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (TYPEOF(names) == STRSXP) {
      SEXP name = STRING_ELT(names, i);
      if (const char* why = check.problem(name)) {
        std::snprintf(where, sizeof where, "The name of attribute %lld of %s", static_cast<long long>(i + 1), what);
        refuse_string(name, why, where);
      }
    }
    SEXP value = VECTOR_ELT(list, i);
    if (TYPEOF(value) == STRSXP && Rf_xlength(value) > 0) {
      if (const char* why = check.problem(STRING_ELT(value, 0))) {
        std::snprintf(where, sizeof where, "Attribute '%s' of %s", name_at(names, i), what);
        refuse_string(STRING_ELT(value, 0), why, where);
      }
    } else if (TYPEOF(value) == VECSXP) {
      std::snprintf(where, sizeof where, "attribute '%s' of %s", name_at(names, i), what);
      check_list_strings(check, value, where);
    }
  }
}

// Every string that would be written, checked before anything is: metadata, column descriptions,
// string cells and factor levels. R keeps one string per distinct value, so a run of the same value
// is checked once.
void check_strings(SEXP meta, SEXP columns, SEXP data) {
  string_checker check;
  check_list_strings(check, meta, "the dataset");
  char where[600];
  for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
    std::snprintf(where, sizeof where, "column description %lld", static_cast<long long>(i + 1));
    check_list_strings(check, VECTOR_ELT(columns, i), where);
  }
  for (R_xlen_t j = 0; j < Rf_xlength(data); ++j) {
    SEXP column = VECTOR_ELT(data, j);
    bool factor = Rf_isFactor(column);
    SEXP strings = factor ? Rf_getAttrib(column, R_LevelsSymbol) : column;
    if (TYPEOF(strings) != STRSXP) continue;
    SEXP last = nullptr;
    const SEXP* elements = STRING_PTR_RO(strings);
    for (R_xlen_t r = 0, n = Rf_xlength(strings); r < n; ++r) {
      SEXP s = elements[r];
      if (s == last) continue;
      last = s;
      if (const char* why = check.problem(s)) {
        if (factor) {
          // the first row that holds the level, else the level itself
          const int* codes = INTEGER(column);
          R_xlen_t row = 0, rows = Rf_xlength(column);
          while (row < rows && codes[row] != r + 1) ++row;
          if (row < rows) {
            std::snprintf(where, sizeof where, "Column '%s', row %lld,", data_column_name(columns, data, j),
                          static_cast<long long>(row + 1));
          } else {
            std::snprintf(where, sizeof where, "Column '%s', level %lld,", data_column_name(columns, data, j),
                          static_cast<long long>(r + 1));
          }
        } else {
          std::snprintf(where, sizeof where, "Column '%s', row %lld,", data_column_name(columns, data, j),
                        static_cast<long long>(r + 1));
        }
        refuse_string(s, why, where);
      }
    }
  }
}

// ---- the text of values ------------------------------------------------------------------------

inline void ensure(byte_buf* out, std::uint64_t count) {
  if (out->length + count > out->capacity) byte_buf_reserve(out, count);
}

inline void put(byte_buf* out, const char* bytes, std::size_t count) {
  ensure(out, count);
  std::memcpy(out->storage + out->length, bytes, count);
  out->length += count;
}

inline char* tail(byte_buf* out) { return reinterpret_cast<char*>(out->storage + out->length); }

// What a byte becomes inside a JSON string, as yyjson writes strings without flags: 0 for itself,
// else the character after the backslash ('u' for the \u00XX form).
struct escape_table {
  char code[256];
  constexpr escape_table() : code() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[int('\b')] = 'b';
    code[int('\t')] = 't';
    code[int('\n')] = 'n';
    code[int('\f')] = 'f';
    code[int('\r')] = 'r';
    code[int('"')] = '"';
    code[int('\\')] = '\\';
  }
};
constexpr escape_table escapes;

// Appends a JSON string of `n` bytes of valid UTF-8.
void put_string(byte_buf* out, const char* s, std::size_t n) {
  ensure(out, 6 * static_cast<std::uint64_t>(n) + 2);
  char* p = tail(out);
  *p++ = '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char code = escapes.code[static_cast<unsigned char>(s[i])];
    if (code == 0) continue;
    std::memcpy(p, s + start, i - start);
    p += i - start;
    *p++ = '\\';
    *p++ = code;
    if (code == 'u') {
      static const char hex[] = "0123456789ABCDEF";
      unsigned char c = static_cast<unsigned char>(s[i]);
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    }
    start = i + 1;
  }
  std::memcpy(p, s + start, n - start);
  p += n - start;
  *p++ = '"';
  out->length = static_cast<std::uint64_t>(p - reinterpret_cast<char*>(out->storage));
}

// The same string the builder makes for an R string that is not NA (its UTF-8 text).
void put_r_string(byte_buf* out, SEXP s) {
  const char* utf8 = Rf_translateCharUTF8(s);
  std::size_t n = utf8 == R_CHAR(s) ? static_cast<std::size_t>(LENGTH(s)) : std::strlen(utf8);
  put_string(out, utf8, n);
}

// The JSON text of the strings a column wrote recently, found by the address of R's string: R keeps
// one string per distinct value, and a column repeats few values (study, subject, visit, parameter).
// Direct-mapped; texts longer than a slot are not kept.
struct string_cache {
  static const std::size_t slots = 64;
  static const std::size_t room = 119;
  struct slot {
    SEXP key;
    unsigned char length;
    char text[room];
  };
  slot entries[slots];
};

void put_cached_string(byte_buf* out, string_cache* cache, SEXP s) {
  auto address = reinterpret_cast<std::uintptr_t>(s);
  string_cache::slot& e = cache->entries[((address >> 4) ^ (address >> 11)) % string_cache::slots];
  if (e.key == s) {
    put(out, e.text, e.length);
    return;
  }
  std::uint64_t start = out->length;
  put_r_string(out, s);
  std::uint64_t n = out->length - start;
  if (n <= string_cache::room) {
    e.key = s;
    e.length = static_cast<unsigned char>(n);
    std::memcpy(e.text, out->storage + start, n);
  }
}

void put_integer(byte_buf* out, std::int64_t v) {
  ensure(out, 24);
  char digits[24];
  int count = 0;
  std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char* p = tail(out);
  if (v < 0) *p++ = '-';
  while (count > 0) *p++ = digits[--count];
  out->length = static_cast<std::uint64_t>(p - reinterpret_cast<char*>(out->storage));
}

// What the serialisers refuse, in yyjson's words: the fixed writers report it with the same text.
const char* const not_finite = "nan or inf number is not allowed";

// A real as yyjson writes it; false for an infinity, which JSON cannot hold.
bool put_real(byte_buf* out, double v) {
  if (!std::isfinite(v)) return false;
  ensure(out, 40);
  yyjson_mut_val number;
  yyjson_mut_set_real(&number, v);
  char* end = yyjson_mut_write_number(&number, tail(out));
  if (end == nullptr) return false;
  out->length = static_cast<std::uint64_t>(end - reinterpret_cast<char*>(out->storage));
  return true;
}

void put_decimal(byte_buf* out, double v) {
  char text[64];
  int length = format_decimal(v, text);
  put_string(out, text, static_cast<std::size_t>(length));
}

// One cell; false when its value cannot be written (an infinite real). `cache` is the column's cache
// of string texts, or null.
bool put_cell(byte_buf* out, const column_source& col, string_cache* cache, R_xlen_t r) {
  cell_value v = cell_at(col, r);
  switch (v.kind) {
    case VALUE_NULL: put(out, "null", 4); break;
    case VALUE_FALSE: put(out, "false", 5); break;
    case VALUE_TRUE: put(out, "true", 4); break;
    case VALUE_INTEGER: put_integer(out, v.integer); break;
    case VALUE_REAL: return put_real(out, v.real);
    case VALUE_DECIMAL: put_decimal(out, v.real); break;
    case VALUE_STRING:
      if (cache != nullptr) {
        put_cached_string(out, cache, v.string);
      } else {
        put_r_string(out, v.string);
      }
      break;
  }
  return true;
}

// ---- the layouts ----------------------------------------------------------------------------------

enum layout { LAYOUT_JSON, LAYOUT_JSON_PRETTY, LAYOUT_NDJSON };

const char row_indent[] = "        [";
const char cell_indent[] = "\n            ";

// One row's array: compact, or as yyjson's pretty layout puts it inside "rows" (depth 2).
bool put_row(byte_buf* out, const column_source* cols, string_cache* const* caches, R_xlen_t ncols, R_xlen_t r,
             bool pretty) {
  if (pretty) {
    put(out, row_indent, sizeof row_indent - 1);
    for (R_xlen_t j = 0; j < ncols; ++j) {
      if (j > 0) put(out, ",", 1);
      put(out, cell_indent, sizeof cell_indent - 1);
      if (!put_cell(out, cols[j], caches[j], r)) return false;
    }
    if (ncols > 0) put(out, "\n        ", 9);
    put(out, "]", 1);
    return true;
  }
  put(out, "[", 1);
  for (R_xlen_t j = 0; j < ncols; ++j) {
    if (j > 0) put(out, ",", 1);
    if (!put_cell(out, cols[j], caches[j], r)) return false;
  }
  put(out, "]", 1);
  return true;
}

// ---- the output -----------------------------------------------------------------------------------

// Where the text or compressed bytes go: all into `out` in memory mode; in file mode `out` holds at
// most about `flush_size` bytes before they are written.
struct stream_output {
  static const std::uint64_t flush_size = std::uint64_t{1} << 20;
  const char* file_name = nullptr;  // as given, for messages
  bv::file_ptr file;
  bv::byte_buf_owner out;

  void write_out() {
    byte_buf* buf = &out.buf;
    if (!file || buf->length == 0) return;
    errno = 0;
    if (std::fwrite(buf->storage, 1, buf->length, file.get()) != buf->length) fail_write();
    buf->length = 0;
  }
  void maybe_write_out() {
    if (file && out.buf.length >= flush_size) write_out();
  }
  void close() {
    write_out();
    errno = 0;
    if (std::fflush(file.get()) != 0) fail_write();
    if (!bv::close_file(file)) fail_write();
  }
  [[noreturn]] void fail_write() const {
    bv::fail("Failed to write '%s': %s", file_name, errno != 0 ? std::strerror(errno) : "write error");
  }
};

void open_stream_output(stream_output* output, const char* native_name) {
  struct stat info;
  if (stat(native_name, &info) == 0 && !S_ISREG(info.st_mode)) {
    bv::fail("Cannot write '%s': it is %s, not a regular file", output->file_name,
             S_ISDIR(info.st_mode) ? "a directory" : "a special file (a FIFO, device or socket)");
  }
  errno = 0;
  output->file.reset(std::fopen(native_name, "wb"));
  if (!output->file) {
    bv::fail("Could not open '%s' for writing: %s", output->file_name,
             errno != 0 ? std::strerror(errno) : "unknown error");
  }
}

// The top-level text of the fixed writers: the builder's root (metadata and "columns") with, for
// Dataset-JSON, an empty "rows" array after which the rows are spliced in.
struct header_text {
  bv::text_ptr text;
  size_t length = 0;
};

void make_header(SEXP meta, SEXP columns, layout form, header_text* header) {
  bv::mut_doc_ptr doc;
  yyjson_mut_val* root = start_dataset_doc(meta, columns, doc);
  if (form != LAYOUT_NDJSON) {
    yyjson_mut_val* rows = yyjson_mut_arr(doc.get());
    if (rows == nullptr) bv::fail("Out of memory building JSON");
    add_member(doc.get(), root, "rows", rows);
  }
  yyjson_write_err err;
  yyjson_write_flag flags = form == LAYOUT_JSON_PRETTY ? YYJSON_WRITE_PRETTY : 0;
  header->text.reset(yyjson_mut_write_opts(doc.get(), flags, nullptr, &header->length, &err));
  if (!header->text) bv::fail("Failed to serialize JSON: %s", err.msg != nullptr ? err.msg : "unknown error");
}

// Where in the Dataset-JSON header the rows go: after the "[" of the empty rows array at its end.
size_t rows_splice(const header_text& header, layout form) {
  const char* end = form == LAYOUT_JSON_PRETTY ? "[]\n}" : "[]}";
  size_t n = std::strlen(end);
  if (header.length < n || std::memcmp(header.text.get() + header.length - n, end, n) != 0) {
    bv::fail("Unexpected layout of the serialised document");
  }
  return header.length - n + 1;
}

const R_xlen_t interrupt_rows = 4096;

// Whether the description of column j declares dataType "integer".
bool declared_integer(SEXP columns, R_xlen_t j) {
  if (j >= Rf_xlength(columns)) return false;
  SEXP column = VECTOR_ELT(columns, j);
  SEXP names = Rf_getAttrib(column, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(column); ++k) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, k)), "dataType") != 0) continue;
    SEXP type = VECTOR_ELT(column, k);
    return TYPEOF(type) == STRSXP && Rf_xlength(type) >= 1 && STRING_ELT(type, 0) != NA_STRING &&
           std::strcmp(R_CHAR(STRING_ELT(type, 0)), "integer") == 0;
  }
  return false;
}

}  // namespace

}  // namespace bv

// The streaming writer. `encoding` "json", "ndjson" or "dsjc"; `pretty` (json) indents four spaces per
// level; `compression` "zlib" or "gzip" framing of the deflate stream (dsjc) at `level`; `path` NULL
// to return the text (a string) or the compressed bytes (a raw vector), else the file to write (in
// the session's encoding). The output is what C_write_dsjson, C_write_dsndjson and C_write_dsjc give
// for the same arguments (zlib framing).
extern "C" SEXP C_write_dataset(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP encoding, SEXP pretty,
                                SEXP compression, SEXP level, SEXP path) {
  return bv::boundary([&] {
    const char* enc = R_CHAR(bv::string_arg(encoding, "encoding"));
    bool dsjc = std::strcmp(enc, "dsjc") == 0;
    if (!dsjc && std::strcmp(enc, "json") != 0 && std::strcmp(enc, "ndjson") != 0) {
      bv::fail("`encoding` must be \"json\", \"ndjson\" or \"dsjc\"");
    }
    if (TYPEOF(pretty) != LGLSXP || Rf_xlength(pretty) < 1) bv::fail("`pretty` must be TRUE or FALSE");
    bv::layout form = std::strcmp(enc, "json") == 0
                          ? (LOGICAL(pretty)[0] != 0 ? bv::LAYOUT_JSON_PRETTY : bv::LAYOUT_JSON)
                          : bv::LAYOUT_NDJSON;
    const char* framing = R_CHAR(bv::string_arg(compression, "compression"));
    bool gzip = std::strcmp(framing, "gzip") == 0;
    if (!gzip && std::strcmp(framing, "zlib") != 0) bv::fail("`compression` must be \"zlib\" or \"gzip\"");
    if (TYPEOF(level) != INTSXP || Rf_xlength(level) < 1) bv::fail("`level` must be an integer compression level");
    int compression_level = INTEGER(level)[0];

    bv::stream_output output;
    const char* native_name = nullptr;
    if (path != R_NilValue && Rf_xlength(path) > 0) {
      SEXP first = bv::string_arg(path, "path");
      if (first == NA_STRING) bv::fail("`path` must not be NA");
      bv::unwind_protect([&] {
        native_name = Rf_translateChar(first);
        output.file_name = Rf_translateCharUTF8(first);
      });
    }

    bv::check_inputs(meta, columns, data, decimal);
    bv::unwind_protect([&] { bv::check_strings(meta, columns, data); });
    R_xlen_t ncols = Rf_xlength(data);
    R_xlen_t nrows = ncols >= 1 ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;
    auto* sources = reinterpret_cast<bv::column_source*>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(bv::column_source)));
    const int* flags = LOGICAL(decimal);
    for (R_xlen_t j = 0; j < ncols; ++j) {
      sources[j] = bv::source_of(VECTOR_ELT(data, j), flags[j], true);
      if (sources[j].kind == bv::CELL_REAL && bv::declared_integer(columns, j)) sources[j].kind = bv::CELL_WHOLE_REAL;
    }
    std::unique_ptr<bv::string_cache[]> cache_block;
    auto* caches = reinterpret_cast<bv::string_cache**>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(bv::string_cache*)));
    R_xlen_t string_columns = 0;
    for (R_xlen_t j = 0; j < ncols; ++j) string_columns += sources[j].strings != nullptr;
    if (string_columns > 0) cache_block.reset(new bv::string_cache[static_cast<size_t>(string_columns)]());
    for (R_xlen_t j = 0, k = 0; j < ncols; ++j) caches[j] = sources[j].strings != nullptr ? &cache_block[k++] : nullptr;

    const void* vmax = vmaxget();
    bv::header_text header;
    bv::make_header(meta, columns, form, &header);

#ifdef SIGXFSZ
    // a file-size limit (ulimit -f) is then an error the writer reports (EFBIG), not a signal that ends R
    bv::ignored_signal keep_signal(SIGXFSZ);
#endif
    if (native_name != nullptr) bv::open_stream_output(&output, native_name);
    bool to_file = static_cast<bool>(output.file);
    bv::byte_buf* out = &output.out.buf;
    auto refuse_value = [&] {
      if (to_file) bv::fail("Failed to write '%s': %s", output.file_name, bv::not_finite);
      bv::fail("Failed to serialize JSON: %s", bv::not_finite);
    };

    if (dsjc) {
      const char* failed = to_file ? "Failed to write Dataset JSON Compressed: %s"
                                   : "Failed to build Dataset JSON Compressed: %s";
      bv::deflate_owner z;
      if (deflateInit2(&z.stream, compression_level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        bv::fail("Could not initialise zLib compression");
      }
      z.active = true;
      // Compressed bytes collect in `out`, which goes to the file in pieces; zlib only sees memory.
      bv::output_sink sink{nullptr, out};
      bv::deflate_feeder feeder(&z.stream, &sink, failed, compression_level);
      bv::byte_buf_owner line;
      bv::byte_buf* row = &line.buf;
      feeder.feed(header.text.get(), header.length, Z_NO_FLUSH);
      header.text.reset();
      bv::unwind_protect([&] {
        for (R_xlen_t r = 0; r < nrows; ++r) {
          if (r % bv::interrupt_rows == 0) {
            R_CheckUserInterrupt();
            vmaxset(vmax);  // R's copies of translated strings
          }
          row->length = 0;
          if (!bv::put_row(row, sources, caches, ncols, r, false)) refuse_value();
          feeder.feed("\n", 1, Z_NO_FLUSH);
          feeder.feed(reinterpret_cast<const char*>(row->storage), row->length, Z_NO_FLUSH);
          output.maybe_write_out();
        }
      });
      feeder.feed("\n", 1, Z_FINISH);
      z.active = false;
      deflateEnd(&z.stream);
    } else {
      size_t head = form == bv::LAYOUT_NDJSON ? header.length : bv::rows_splice(header, form);
      bv::put(out, header.text.get(), head);
      bool pretty_rows = form == bv::LAYOUT_JSON_PRETTY;
      const char* separator = form == bv::LAYOUT_NDJSON ? "\n" : pretty_rows ? ",\n" : ",";
      size_t separator_length = std::strlen(separator);
      bv::unwind_protect([&] {
        for (R_xlen_t r = 0; r < nrows; ++r) {
          if (r % bv::interrupt_rows == 0) {
            R_CheckUserInterrupt();
            vmaxset(vmax);  // R's copies of translated strings
          }
          if (r > 0 || form == bv::LAYOUT_NDJSON) {
            bv::put(out, separator, separator_length);
          } else if (pretty_rows) {
            bv::put(out, "\n", 1);
          }
          if (!bv::put_row(out, sources, caches, ncols, r, pretty_rows)) refuse_value();
          output.maybe_write_out();
        }
      });
      if (form == bv::LAYOUT_NDJSON) {
        if (to_file) bv::put(out, "\n", 1);
      } else {
        if (pretty_rows && nrows > 0) bv::put(out, "\n    ", 5);
        bv::put(out, header.text.get() + head, header.length - head);
      }
    }

    if (to_file) {
      output.close();
      return R_NilValue;
    }
    SEXP result = R_NilValue;
    if (dsjc) {
      bv::unwind_protect([&] {
        result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(out->length));
        if (out->length != 0) std::memcpy(RAW(result), out->storage, out->length);
      });
      return result;
    }
    if (out->length > static_cast<std::uint64_t>(INT_MAX)) {
      bv::fail("The JSON text is too large for one R string (%llu bytes, more than %d); write it to a file instead",
               static_cast<unsigned long long>(out->length), INT_MAX);
    }
    bv::unwind_protect([&] {
      result = Rf_ScalarString(Rf_mkCharLenCE(reinterpret_cast<const char*>(out->storage),
                                              static_cast<int>(out->length), CE_UTF8));
    });
    return result;
  });
}

// The longest value of a character vector in characters (as nchar(type = "chars") counts them), 0
// when it has none; NA values are ignored. Strings that are not valid in their encoding are counted
// by their lead bytes: the writer refuses them later with a message naming the row.
extern "C" SEXP C_max_chars(SEXP x) {
  return bv::boundary([&] {
    if (TYPEOF(x) != STRSXP) bv::fail("`x` must be a character vector");
    bool native_utf8 = bv::session_charset() == bv::NATIVE_UTF8;
    bool native_single = bv::session_charset() == bv::NATIVE_SINGLE_BYTE_LATIN1;
    R_xlen_t n = Rf_xlength(x);
    std::int64_t longest = 0;
    SEXP last = nullptr;
    bv::unwind_protect([&] {
      for (R_xlen_t i = 0; i < n; ++i) {
        SEXP s = STRING_ELT(x, i);
        if (s == last || s == NA_STRING) continue;
        last = s;
        const auto* bytes = reinterpret_cast<const unsigned char*>(R_CHAR(s));
        auto length = static_cast<std::size_t>(LENGTH(s));
        if (static_cast<std::int64_t>(length) <= longest) continue;  // no more characters than bytes
        cetype_t ce = Rf_getCharCE(s);
        bool utf8 = ce == CE_UTF8 || (ce == CE_NATIVE && native_utf8);
        if (!utf8 && ce == CE_NATIVE && !native_single && !bv::all_ascii(bytes, length)) {
          bytes = reinterpret_cast<const unsigned char*>(Rf_translateCharUTF8(s));
          length = std::strlen(reinterpret_cast<const char*>(bytes));
          utf8 = true;
        }
        std::int64_t chars = 0;
        if (utf8) {
          for (std::size_t k = 0; k < length; ++k) chars += (bytes[k] & 0xC0) != 0x80;
        } else {
          chars = static_cast<std::int64_t>(length);
        }
        if (chars > longest) longest = chars;
      }
    });
    return Rf_ScalarReal(static_cast<double>(longest));
  });
}

// The reading engine's cursor (see engine_cursor.h): the metadata read when it opens, then rows one
// at a time, with every data problem recorded where it is found.
#include "engine_cursor.h"
#include "base_messages.h"
#include "base_files.h"
#include "base_huge_pages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

namespace bv {


const char* const problem_names[P_KINDS] = {
    "type_mismatch", "bad_decimal", "int_overflow",     "short_row",  "int_fraction",    "extra_values",
    "records_mismatch", "not_json", "not_array", "number_in_string", "bool_in_string",
    "number_in_decimal", "odd_decimal", "inexact_decimal", "empty_decimal"};

bool is_blank(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != ' ' && bytes[i] != '\t') return false;
  }
  return true;
}

namespace {

// The bytes of value `index` of the row array in `line`, found by skipping strings and nested
// values; false when the line is not shaped so.
bool cell_span(const char* s, std::size_t n, R_xlen_t index, const char** start, std::size_t* length) {
  std::size_t i = 0;
  auto blank = [&] { while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i; };
  blank();
  if (i >= n || s[i] != '[') return false;
  ++i;
  for (R_xlen_t k = 0;; ++k) {
    blank();
    std::size_t begin = i;
    int depth = 0;
    while (i < n) {
      char c = s[i];
      if (c == '"') {
        for (++i; i < n && s[i] != '"'; ++i) {
          if (s[i] == '\\') ++i;
        }
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    if (k == index) {
      std::size_t end = std::min(i, n);
      // a row of a .json document may go over several lines
      while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n')) --end;
      *start = s + begin;
      *length = end - begin;
      return true;
    }
    if (i >= n || s[i] != ',') return false;
    ++i;
  }
}

}  // namespace

void cursor::record(problem_kind kind, R_xlen_t file_column, const char* text, std::size_t length) {
  ++counts[kind];
  if (found.size() >= problem_cap) return;
  found.emplace_back();
  problem_record& p = found.back();
  p.row = row_number;
  p.line = line_number;
  p.column = file_column;
  p.kind = kind;
  display_text(text, length, p.text);
}

bool cursor::cell_text(R_xlen_t file_column, const char** text, std::size_t* length) const {
  return line_text != nullptr && cell_span(line_text, line_length, file_column, text, length);
}

void cursor::problem(problem_kind kind, R_xlen_t file_column, yyjson_val* value) {
  if (found.size() >= problem_cap) {
    ++counts[kind];
    return;
  }
  bool whole_row = kind == P_SHORT_ROW || kind == P_EXTRA_VALUES;
  const char* text = nullptr;
  std::size_t length = 0;
  if (line_text != nullptr) {
    if (whole_row || !cell_span(line_text, line_length, file_column, &text, &length)) {
      text = line_text;
      length = line_length;
    }
    return record(kind, file_column, text, length);
  }
  // a row of a .json document: its text is written anew (the same bytes for all but odd spellings)
  size_t written = 0;
  char* made = yyjson_val_write(value, 0, &written);
  record(kind, file_column, made != nullptr ? made : "", made != nullptr ? written : 0);
  std::free(made);
}

// "<message> at line N: <<text>>", as fread shows the line it stopped at.
[[noreturn]] void fail_at_line(const char* what, std::uint64_t number, const char* text, std::size_t length) {
  char shown[display_size];
  display_text(text, length, shown);
  const char* hint = "";
  // a carriage return alone inside a line: the file's lines end in CR only
  const char* cr = static_cast<const char*>(std::memchr(text, '\r', length));
  if (cr != nullptr) hint = " (its lines end in a carriage return alone; Dataset-NDJSON lines end in a line feed)";
  bv::fail("%s%s at line %llu: <<%s>>", what, hint, static_cast<unsigned long long>(number), shown);
}

namespace {

// Rows longer than this are scanned before they are parsed (parse_row()), and their syntax is checked
// in pieces of about this size.
const std::size_t long_row = std::size_t(1) << 20;

inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What one pass over a row's text finds of its structure.
struct row_shape {
  bool sound = true;        // one array; brackets that match; strings closed; no empty value; blanks after
  bool unclosed = false;    // the text ends inside a string or a nested value
  bool trailing = false;    // more than blanks after the array
  std::size_t values = 1;   // an upper bound of the values (keys too) yyjson would make
  std::size_t cells = 0;    // values of the array
  std::size_t largest = 0;  // bytes of its largest nested value (array or object)
};

// Follows the structure of the row text `s` (strings with their escapes, nesting), calling `poll`
// every few MiB and cell(start, end, nested) for each value of the top-level array in order (blanks
// around it left out). Leaves the values' own syntax to yyjson.
template <class Cell>
void scan_row(const char* s, std::size_t n, void (*poll)(), row_shape* shape, Cell cell) {
  const std::size_t none = static_cast<std::size_t>(-1);
  std::vector<bool> objects;  // per open bracket: whether it is a brace
  std::size_t i = 0;
  while (i < n && json_blank(s[i])) ++i;
  if (i == n || s[i] != '[') {
    shape->sound = false;
    return;
  }
  objects.push_back(false);
  std::size_t start = none, last = i, next_poll = i + (std::size_t(8) << 20);
  bool nested = false, empty = true;  // empty: no value since the last opening bracket or comma
  for (++i; i < n; ++i) {
    if (i >= next_poll) {
      if (poll != nullptr) poll();
      next_poll += std::size_t(8) << 20;
    }
    char c = s[i];
    if (json_blank(c)) continue;
    if (objects.size() == 1 && start == none && c != ',' && c != ']' && c != '}') {
      start = i;
      nested = c == '[' || c == '{';
    }
    if (c == '"') {
      for (++i; i < n && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (i >= n) break;
    } else if (c == '[' || c == '{') {
      objects.push_back(c == '{');
      ++shape->values;
      last = i;
      empty = true;
      continue;
    } else if (c == ']' || c == '}') {
      if (objects.back() != (c == '}') || (empty && (s[last] == ',' || s[last] == ':'))) {
        shape->sound = false;
        return;
      }
      objects.pop_back();
      if (objects.size() == 1) shape->largest = std::max(shape->largest, i + 1 - start);
      if (objects.empty()) {
        if (start != none) {
          cell(start, last + 1, nested);
          ++shape->cells;
        }
        for (++i; i < n && json_blank(s[i]); ++i) {
        }
        shape->trailing = i < n;
        return;
      }
    } else if (c == ',' || c == ':') {
      if (empty) {
        shape->sound = false;
        return;
      }
      ++shape->values;
      if (c == ',' && objects.size() == 1) {
        cell(start, last + 1, nested);
        ++shape->cells;
        start = none;
      }
      last = i;
      empty = true;
      continue;
    }
    last = i;
    empty = false;
  }
  shape->sound = false;
  shape->unclosed = true;
}

// A yyjson allocator that refuses to hand out more than a budget (its frees need no context: a
// document freed after the budget is gone frees as any other).
struct capped_alc {
  std::size_t left;
  yyjson_alc alc{take, grow, drop, this};
  explicit capped_alc(std::size_t budget) : left(budget) {}
  static void* take(void* ctx, size_t n) {
    auto* a = static_cast<capped_alc*>(ctx);
    if (n > a->left) return nullptr;
    a->left -= n;
    return std::malloc(n);
  }
  static void* grow(void* ctx, void* ptr, size_t old_size, size_t size) {
    auto* a = static_cast<capped_alc*>(ctx);
    if (size > old_size && size - old_size > a->left) return nullptr;
    if (size > old_size) a->left -= size - old_size;
    return std::realloc(ptr, size);
  }
  static void drop(void*, void* ptr) { std::free(ptr); }
};

}  // namespace

const char* const nested_too_large = "it holds a nested value too large to read";

yyjson_doc* parse_row(const char* text, std::size_t length, R_xlen_t ncols, yyjson_alc* alc, doc_ptr* owned,
                      yyjson_read_err* err, void (*poll)()) {
  auto as_it_stands = [&] {
    yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(text), length, 0, alc, err);
    if (alc == nullptr) owned->reset(doc);
    return doc;
  };
  if (length <= long_row) return as_it_stands();
  row_shape shape;
  scan_row(text, length, poll, &shape, [](std::size_t, std::size_t, bool) {});
  std::size_t keep = static_cast<std::size_t>(ncols) + 1;
  // the tree of a row of scalars, one a column, and a few nested values: as a whole parse makes it
  if (shape.sound && shape.values <= 4 * keep + 65536) return as_it_stands();
  if (shape.sound && shape.largest <= long_row) {
    // values beyond the columns (and nested values, which are no cell's) are checked for syntax in
    // pieces of about a MiB; the tree is made of the first ncols + 1 values, nested ones emptied
    std::string piece = "[", row = "[";
    std::size_t taken = 0;
    bool failed = false;
    auto check = [&] {
      piece.push_back(']');
      doc_ptr doc(yyjson_read_opts(&piece[0], piece.size(), 0, nullptr, err));
      if (!doc) failed = true;
      piece.assign("[");
      if (poll != nullptr) poll();
    };
    row_shape again;
    scan_row(text, length, nullptr, &again, [&](std::size_t from, std::size_t to, bool nested) {
      if (failed) return;
      if (piece.size() > 1) piece.push_back(',');
      piece.append(text + from, to - from);
      if (piece.size() >= long_row) check();
      if (taken++ < keep) {
        if (row.size() > 1) row.push_back(',');
        if (nested) row.append(text[from] == '[' ? "[]" : "{}");
        else row.append(text + from, to - from);
      }
    });
    if (!failed && piece.size() > 1) check();
    if (failed) return nullptr;
    if (shape.trailing) {
      err->code = YYJSON_READ_ERROR_UNEXPECTED_CONTENT;
      err->msg = "unexpected content after document";
      return nullptr;
    }
    row.push_back(']');
    owned->reset(yyjson_read_opts(&row[0], row.size(), 0, nullptr, err));
    return owned->get();
  }
  // nested values too large to take apart, or a row that is not sound: parsed within a budget, so
  // that a fault before it runs out is told as a whole parse tells it
  capped_alc capped(length + (std::size_t(32) << 20));
  owned->reset(yyjson_read_opts(const_cast<char*>(text), length, 0, &capped.alc, err));
  if (*owned || err->code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) return owned->get();
  if (shape.unclosed) {
    err->code = YYJSON_READ_ERROR_UNEXPECTED_END;
    err->msg = "unexpected end of data";
  } else {
    err->msg = nested_too_large;
  }
  return nullptr;
}

namespace {

// Parses one line with the cursor's pool, grown to what yyjson can need for it.
yyjson_doc* parse_line(cursor* c, const char* text, std::size_t length, yyjson_read_err* err) {
  if (length > long_row) return parse_row(text, length, c->nfile, nullptr, &c->row_doc, err, c->source.poll);
  std::size_t need = yyjson_read_max_memory_usage(length, 0);
  if (need > c->pool_size) {
    std::size_t size = std::max(need, 2 * c->pool_size);
    c->pool.reset(static_cast<char*>(std::malloc(size)));
    c->pool_size = c->pool ? size : 0;
  }
  yyjson_alc alc;
  if (c->pool && yyjson_alc_pool_init(&alc, c->pool.get(), c->pool_size)) {
    return yyjson_read_opts(const_cast<char*>(text), length, 0, &alc, err);
  }
  c->row_doc.reset(yyjson_read_opts(const_cast<char*>(text), length, 0, nullptr, err));
  return c->row_doc.get();
}

void check_columns(cursor* c) {
  if (!yyjson_is_obj(c->root)) {
    bv::fail(c->options.encoding == ENC_JSON ? bv::msg::json_not_object
                                : "The first NDJSON line must be a JSON object of dataset metadata");
  }
  c->columns = yyjson_obj_get(c->root, "columns");
  if (!yyjson_is_arr(c->columns)) {
    bv::fail(c->options.encoding == ENC_JSON ? bv::msg::json_no_columns
                                : "`columns` is missing from the metadata line or is not an array");
  }
  c->nfile = static_cast<R_xlen_t>(yyjson_arr_size(c->columns));
  if (c->nfile == 0) bv::fail(bv::msg::columns_empty);
  yyjson_val* records = yyjson_obj_get(c->root, "records");
  if (yyjson_is_num(records) && yyjson_get_num(records) >= 0) c->records = yyjson_get_num(records);
}

// A .json document that did not parse: the line and text where it stopped.
[[noreturn]] void fail_json(const yyjson_read_err& err, const char* bytes, std::uint64_t length) {
  {
    std::uint64_t line = 1, start = 0;
    std::uint64_t pos = std::min<std::uint64_t>(err.pos, length);
    for (std::uint64_t i = 0; i < pos; ++i) {
      if (bytes[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    if (pos - start > 40) start = pos - 20;
    const char* stop = static_cast<const char*>(std::memchr(bytes + start, '\n', length - start));
    std::size_t shown = stop != nullptr ? static_cast<std::size_t>(stop - (bytes + start)) : length - start;
    char what[512];
    std::snprintf(what, sizeof what, "the document is not valid JSON (%s, byte %llu)", err.msg,
                  static_cast<unsigned long long>(err.pos));
    fail_at_line(what, line, bytes + start, shown);
  }
}

// A .json document read row by row that turned out malformed: the whole document is parsed, so that
// the error is the one its parse gives (where it stops, and the text there), whichever part of it
// the rows had reached. `otherwise` is the error when the document parses.
[[noreturn]] void fail_document(cursor* c, const char* otherwise) {
  bool framed = c->source.frame() != FRAME_NONE;
  c->done = true;
  c->spans = nullptr;
  c->source.rewind();
  if (framed) c->source.expect_compressed();
  std::string text;
  char piece[65536];
  for (std::size_t got; (got = c->source.read(piece, sizeof piece)) > 0;) text.append(piece, got);
  yyjson_read_err err;
  doc_ptr doc(yyjson_read_opts(&text[0], text.size(), YYJSON_READ_ALLOW_BOM, nullptr, &err));
  if (!doc) fail_json(err, text.data(), text.size());
  bv::fail("%s", otherwise != nullptr ? otherwise : "the document could not be read row by row");
}

// `bytes` is the document in memory, or null when `path` is to be read by yyjson itself (which
// parses in place in its own buffer: one copy of the text fewer).
void open_json(cursor* c, const char* path, const char* bytes, std::uint64_t length) {
  yyjson_read_err err;
  if (bytes == nullptr) {
    c->meta.reset(yyjson_read_file(path, YYJSON_READ_ALLOW_BOM, huge_page_alc(), &err));
    if (!c->meta) {
      // the text around the error, read again (a failure path: the copy costs nothing that matters)
      byte_source again;
      again.open_file(path);
      std::string text;
      char piece[65536];
      for (std::size_t got; (got = again.read(piece, sizeof piece)) > 0;) text.append(piece, got);
      fail_json(err, text.data(), text.size());
    }
  } else {
    c->meta.reset(yyjson_read_opts(const_cast<char*>(bytes), static_cast<size_t>(length), YYJSON_READ_ALLOW_BOM,
                                   huge_page_alc(), &err));
    if (!c->meta) fail_json(err, bytes, length);
  }
  c->root = yyjson_doc_get_root(c->meta.get());
  check_columns(c);
  c->rows = yyjson_obj_get(c->root, "rows");
  if (!yyjson_is_arr(c->rows)) bv::fail(bv::msg::json_no_rows);
  yyjson_arr_iter_init(c->rows, &c->row_iter);
}

// A .json document parsed whole, from the start of its content again (inflated into memory when it
// is compressed); its rows are then taken from the parsed array.
void open_whole(cursor* c) {
  bool framed = c->source.frame() != FRAME_NONE;
  c->spans = nullptr;
  c->doc_rows.reset();
  c->source.rewind();
  if (framed) {
    c->source.expect_compressed();
    c->lines.reset(new line_reader(&c->source, c->options.line_limit));
    const char* inflated = nullptr;
    std::size_t inflated_length = 0;
    c->lines->rest(&inflated, &inflated_length);
    open_json(c, nullptr, inflated, inflated_length);
  } else if (!c->path.empty()) {
    open_json(c, c->path.c_str(), nullptr, 0);
  } else {
    const char* bytes = nullptr;
    std::uint64_t length = 0;
    c->source.whole(&bytes, &length);
    open_json(c, nullptr, bytes, length);
  }
}

// A .json document read row by row: the members before `rows` are its metadata. The document is
// parsed whole instead when they are not all the rows need (no `columns` array of named columns:
// the standard does not fix the members' order, and a document may put `rows` first), and when it
// is not laid out as an object with a `rows` array: that parse gives such a document's rows, or
// the error it always gave.
void open_document(cursor* c) {
  if (!c->has(ENGINE_WHOLE_JSON)) {
    c->doc_rows.reset(new json_rows(&c->source));
    if (c->doc_rows->open(&c->members)) {
      c->meta.reset(yyjson_read_opts(&c->members[0], c->members.size(), 0, nullptr, nullptr));
      yyjson_val* columns = yyjson_obj_get(yyjson_doc_get_root(c->meta.get()), "columns");
      bool named = yyjson_is_arr(columns) && yyjson_arr_size(columns) > 0;
      size_t idx, max;
      yyjson_val* column;
      yyjson_arr_foreach(columns, idx, max, column) named = named && yyjson_is_str(yyjson_obj_get(column, "name"));
      if (named) {
        c->root = yyjson_doc_get_root(c->meta.get());
        check_columns(c);
        c->spans = c->doc_rows.get();
        return;
      }
    }
    c->meta.reset();
    c->members.clear();
  }
  open_whole(c);
}

// The end of a .json document's rows: the content is checked to its end, and the members after the
// rows (rare) join the metadata. The names of the columns stay in the first document.
void rows_ended(cursor* c) {
  if (c->doc_rows->broken()) fail_document(c, nullptr);
  if (c->doc_rows->after().empty() || c->first_meta) return;
  std::string all = c->members;
  all.pop_back();
  all += c->doc_rows->after();
  all += '}';
  doc_ptr merged(yyjson_read_opts(&all[0], all.size(), 0, nullptr, nullptr));
  if (!merged) fail_document(c, nullptr);
  c->first_meta = std::move(c->meta);
  c->meta = std::move(merged);
  c->root = yyjson_doc_get_root(c->meta.get());
  yyjson_val* records = yyjson_obj_get(c->root, "records");
  c->records = yyjson_is_num(records) && yyjson_get_num(records) >= 0 ? yyjson_get_num(records) : -1;
}

void open_lines(cursor* c) {
  if (!c->lines) c->lines.reset(new line_reader(&c->source, c->options.line_limit));
  const char* text = nullptr;
  std::size_t length = 0;
  std::uint64_t number = 0;
  for (;;) {
    if (!c->lines->next(&text, &length, &number)) bv::fail(bv::msg::ndjson_empty);
    if (!is_blank(text, length)) break;
    c->blank_line(number);
    c->source.passed_line();
  }
  yyjson_read_err err;
  c->meta.reset(yyjson_read_opts(const_cast<char*>(text), length, 0, nullptr, &err));
  if (!c->meta) {
    c->source.check_rest();
    char what[512];
    std::snprintf(what, sizeof what, "the metadata line is not valid JSON (%s)", err.msg);
    fail_at_line(what, number, text, length);
  }
  c->root = yyjson_doc_get_root(c->meta.get());
  check_columns(c);
  // a whole document on one line: read as NDJSON it would give its metadata and none of its rows
  if (yyjson_obj_get(c->root, "rows") != nullptr) {
    bv::fail("the metadata line has `rows`: the content is a Dataset-JSON document, not NDJSON "
             "(read it with encoding = \"json\")");
  }
}

// Text in UTF-16 or UTF-32 (a byte order mark of either, or a NUL byte among the first two):
// refused in a sentence rather than as JSON that does not parse at its first byte.
void refuse_wide_text(const unsigned char* b, std::size_t n) {
  bool wide = n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF) ||
                         (b[0] == 0 && b[1] != 0) || (b[0] != 0 && b[1] == 0));
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) wide = true;
  if (wide) bv::fail("the content is not UTF-8 (it looks like UTF-16 or UTF-32); Dataset-JSON is UTF-8");
}

}  // namespace

void cursor::choose_columns(const std::vector<const char*>* names) {
  cursor* c = this;
  c->targets.assign(static_cast<std::size_t>(c->nfile), -1);
  c->fractions.assign(static_cast<std::size_t>(c->nfile), 0);
  c->overflows.assign(static_cast<std::size_t>(c->nfile), 0);
  std::vector<yyjson_val*> described;
  described.reserve(static_cast<std::size_t>(c->nfile));
  c->names.reserve(static_cast<std::size_t>(c->nfile));
  size_t idx, max;
  yyjson_val* column;
  yyjson_arr_foreach(c->columns, idx, max, column) {
    yyjson_val* name = yyjson_obj_get(column, "name");
    if (!yyjson_is_str(name)) bv::fail("Column %d in `columns` has no `name`", static_cast<int>(idx + 1));
    described.push_back(column);
    c->names.push_back(yyjson_get_str(name));
  }
  if (names == nullptr) {
    for (R_xlen_t j = 0; j < c->nfile; ++j) c->selected.push_back(j);
  } else {
    // the first column of each name, found by hashing: selecting many columns stays linear
    std::unordered_map<std::string, R_xlen_t> first;
    first.reserve(c->names.size());
    for (std::size_t j = c->names.size(); j-- > 0;) first[c->names[j]] = static_cast<R_xlen_t>(j);
    std::string missing;
    for (const char* want : *names) {
      auto it = first.find(want);
      R_xlen_t hit = it == first.end() ? -1 : it->second;
      if (hit < 0) {
        missing += missing.empty() ? "" : ", ";
        missing += want;
      } else if (c->targets[static_cast<std::size_t>(hit)] < 0) {
        c->targets[static_cast<std::size_t>(hit)] = static_cast<R_xlen_t>(c->selected.size());
        c->selected.push_back(hit);
      }
    }
    if (!missing.empty()) bv::fail("`col_select` names columns the file does not have: %s", missing.c_str());
  }
  for (std::size_t t = 0; t < c->selected.size(); ++t) {
    c->targets[static_cast<std::size_t>(c->selected[t])] = static_cast<R_xlen_t>(t);
    c->kinds.push_back(column_kind_of(described[static_cast<std::size_t>(c->selected[t])]));
  }
}

namespace {

}  // namespace

R_xlen_t cursor::capacity(double n, R_xlen_t kept) const {
  const cursor* c = this;
  const double most = 4503599627370496.0;
  double have = static_cast<double>(kept);
  double left;
  // past the start, the row just read is still to be stored: it is among those to come
  double in_hand = kept > 0 ? 1 : 0;
  if (c->rows != nullptr) {
    // the rows are parsed already: their number is known
    left = static_cast<double>(yyjson_arr_size(c->rows)) - c->rows_seen + in_hand - c->skip_left;
  } else if (c->spans == nullptr) {
    return kept;
  } else {
    // a full row takes at least two bytes a column
    double row_bytes = 2.0 * static_cast<double>(c->nfile) + 2;
    double size = static_cast<double>(c->source.input_size());
    bool compressed = c->source.frame() != FRAME_NONE;
    // how far into the input the rows read so far reach (for compressed input, the share of the
    // inflated content passed, of the input zlib has taken)
    double at = static_cast<double>(c->spans->offset());
    if (compressed) {
      double made = static_cast<double>(c->source.produced());
      at = made > 0 ? static_cast<double>(c->source.consumed()) * std::min(1.0, at / made) : 0;
    }
    double told = c->records >= 0 ? c->records - c->rows_seen + in_hand - c->skip_left : -1;
    double guess;
    if (c->rows_seen >= 1 && at > 0 && at < size) {
      // the rows to come at the rate seen so far
      guess = std::ceil(c->rows_seen * (size - at) / at * 1.05);
    } else {
      // nothing read yet: as many full rows as the content in hand could make (its first piece
      // when it is streamed, all of it when it is in memory)
      double hand = c->source.produced() > 0 ? static_cast<double>(c->source.produced()) : size;
      guess = std::floor(hand / row_bytes) + 1;
    }
    // text cannot make more rows than one for every three bytes left ("[]" and its line end)
    double cap = compressed ? most : std::floor((size - at) / 3) + 1;
    left = told >= 0 && told <= guess * 1.25 + 1024 ? told : guess;
    left = std::min(left, cap);
  }
  // past the first allocation the growth stays geometric, so that a wrong guess costs few copies
  if (kept > 0) left = std::max(left, std::max(1024.0, have / 4));
  double want = std::min(have + std::max(left, 0.0), have + n);
  return static_cast<R_xlen_t>(std::max(0.0, std::min(want, most)));
}

yyjson_val* cursor::next_row() {
  cursor* c = this;
  bool document = c->options.encoding == ENC_JSON;
  for (;;) {
    if (c->rows != nullptr) {
      // a document parsed whole
      yyjson_val* row = yyjson_arr_iter_next(&c->row_iter);
      if (row == nullptr) return nullptr;
      c->rows_seen += 1;
      if (c->skip_left > 0) {
        c->skip_left -= 1;
        c->source.passed_line();
        continue;
      }
      c->row_number = c->rows_seen;
      if (!yyjson_is_arr(row)) {
        c->source.passed_line();
        if (!c->has(ENGINE_KEEP_GOING)) {
          bv::fail("Row %.0f is not an array; Dataset JSON rows must be arrays of values", c->rows_seen);
        }
        c->problem(P_NOT_ARRAY, -1, row);
        continue;
      }
      return row;
    }
    // a line of NDJSON or an element of a document's rows
    const char* text = nullptr;
    std::size_t length = 0;
    std::uint64_t number = 0;
    if (c->spans == nullptr) return nullptr;
    if (!c->spans->next(&text, &length, &number)) {
      if (document) rows_ended(c);
      return nullptr;
    }
    if (!document && is_blank(text, length)) {
      c->blank_line(number);
      c->source.passed_line();
      continue;
    }
    c->rows_seen += 1;
    // a document's rows passed over are parsed all the same: the document must be valid JSON
    if (c->skip_left > 0 && !document) {
      c->skip_left -= 1;
      c->source.passed_line();
      continue;
    }
    c->line_text = text;
    c->line_length = length;
    c->line_number = static_cast<double>(number);
    c->row_number = c->rows_seen;
    yyjson_read_err err;
    c->row_doc.reset();
    yyjson_doc* doc = parse_line(c, text, length, &err);
    if (document) {
      if (doc == nullptr) fail_document(c, nullptr);
      if (c->skip_left > 0) {
        c->skip_left -= 1;
        c->source.passed_line();
        continue;
      }
      if (yyjson_is_arr(yyjson_doc_get_root(doc))) return yyjson_doc_get_root(doc);
      c->source.passed_line();
      if (!c->has(ENGINE_KEEP_GOING)) {
        char what[128];
        std::snprintf(what, sizeof what, "Row %.0f is not an array; Dataset JSON rows must be arrays of values",
                      c->rows_seen);
        fail_document(c, what);
      }
      c->record(P_NOT_ARRAY, -1, text, length);
      continue;
    }
    yyjson_val* row = c->take_line(doc, err, text, length, static_cast<double>(number), c->rows_seen);
    if (row != nullptr) return row;
  }
}

bool cursor::next_line(const char** text, std::size_t* length, std::uint64_t* number) {
  for (;;) {
    if (!lines->next(text, length, number)) return false;
    if (is_blank(*text, *length)) {
      blank_line(*number);
      source.passed_line();
      continue;
    }
    rows_seen += 1;
    if (skip_left > 0) {
      skip_left -= 1;
      source.passed_line();
      continue;
    }
    return true;
  }
}

yyjson_val* cursor::take_line(yyjson_doc* doc, const yyjson_read_err& err, const char* text, std::size_t length,
                              double number, double row) {
  line_text = text;
  line_length = length;
  line_number = number;
  row_number = row;
  const char* wrong = nullptr;
  problem_kind kind = P_NOT_JSON;
  char what[512];
  if (doc == nullptr && err.msg == nested_too_large) {
    std::snprintf(what, sizeof what, "the row cannot be read: %s", err.msg);
    wrong = what;
  } else if (doc == nullptr) {
    std::snprintf(what, sizeof what, "the row is not valid JSON (%s)", err.msg);
    wrong = what;
  } else if (!yyjson_is_arr(yyjson_doc_get_root(doc))) {
    wrong = "the row is not an array of values";
    kind = P_NOT_ARRAY;
  }
  if (wrong == nullptr) return yyjson_doc_get_root(doc);
  if (!has(ENGINE_KEEP_GOING)) {
    source.check_rest();
    fail_at_line(wrong, static_cast<std::uint64_t>(number), text, length);
  }
  record(kind, -1, text, length);
  source.passed_line();
  return nullptr;
}


namespace {

// The bytes of content that detection looks at.
const std::size_t detect_size = 1048576;

bool blank_line(const unsigned char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r') return false;
  }
  return true;
}

std::size_t skip_blanks(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Whether `"rows"`, then blanks, then a colon appear in the line.
bool has_rows_member(const unsigned char* s, std::size_t n) {
  const char key[] = "\"rows\"";
  const std::size_t k = sizeof key - 1;
  for (std::size_t i = 0; i + k <= n; ++i) {
    if (std::memcmp(s + i, key, k) != 0) continue;
    std::size_t j = skip_blanks(s, n, i + k);
    if (j < n && s[j] == ':') return true;
  }
  return false;
}

}  // namespace

engine_encoding detect_encoding(const unsigned char* head, std::size_t length) {
  if (detect_framing(head, length) != FRAME_NONE) return ENC_DSJC;
  std::size_t n = std::min(length, detect_size);
  std::size_t i = n >= 3 && std::memcmp(head, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  const unsigned char* line[2] = {nullptr, nullptr};
  std::size_t size[2] = {0, 0};
  int found = 0;
  while (i < n && found < 2) {
    const void* feed = std::memchr(head + i, '\n', n - i);
    std::size_t end = feed != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(feed) - head) : n;
    if (!blank_line(head + i, end - i)) {
      line[found] = head + i;
      size[found] = end - i;
      ++found;
    }
    i = end + 1;
  }
  // an object still open where its first line ends is a document, whatever its later lines hold
  first_line_scan scan;
  if (found >= 1 && scan.feed(reinterpret_cast<const char*>(line[0]), n - static_cast<std::size_t>(line[0] - head)) ==
                        first_line_scan::OPEN) {
    return ENC_JSON;
  }
  if (found == 2) {
    std::size_t j = skip_blanks(line[1], size[1], 0);
    return j < size[1] && line[1][j] == '[' ? ENC_NDJSON : ENC_JSON;
  }
  if (found == 1) {
    const unsigned char* s = line[0];
    std::size_t m = size[0];
    std::size_t j = skip_blanks(s, m, 0);
    while (m > j && (s[m - 1] == ' ' || s[m - 1] == '\t' || s[m - 1] == '\r')) --m;
    if (j < m && s[j] == '{' && m - j >= 2 && s[m - 1] == '}' && !has_rows_member(s, m)) return ENC_NDJSON;
  }
  return ENC_JSON;
}

engine_encoding detect_file_encoding(const char* path) {
  if (kind_of_path(path) != PATH_FILE) return ENC_NDJSON;
  file_ptr file(std::fopen(path, "rb"));
  if (!file) return ENC_NDJSON;
  std::unique_ptr<unsigned char[]> head(new unsigned char[detect_size]);
  std::size_t got = std::fread(head.get(), 1, detect_size, file.get());
  return detect_encoding(head.get(), got);
}

const char* encoding_name(engine_encoding encoding) {
  switch (encoding) {
    case ENC_JSON: return "json";
    case ENC_DSJC: return "dsjc";
    case ENC_NDJSON: break;
  }
  return "ndjson";
}

void cursor::open(const char* path, const unsigned char* bytes, std::uint64_t length, const engine_options& how) {
  options = how;
  skip_left = how.skip;
  if (path != nullptr) {
    source.open_file(path);  // refuses what is not a regular file before reading from it
  } else {
    source.open_memory(bytes, length);
  }
  const unsigned char* head = nullptr;
  std::size_t head_length = 0;
  source.head(4, &head, &head_length);
  refuse_wide_text(head, head_length);
  bool framed = detect_framing(head, head_length) != FRAME_NONE;
  if (path != nullptr) this->path = path;
  if (options.encoding == ENC_DSJC || (options.encoding == ENC_JSON && framed)) {
    source.expect_compressed();
    if (options.encoding == ENC_DSJC) {
      bool document = holds_document(&source, options.line_limit);
      source.rewind();
      source.expect_compressed();
      if (!document) {
        open_lines(this);
        spans = lines.get();
        return;
      }
      // a whole document compressed (a gzipped .json, say): read as the document it is
      options.encoding = ENC_JSON;
    }
    open_document(this);
  } else if (options.encoding == ENC_JSON) {
    open_document(this);
  } else {
    open_lines(this);
    spans = lines.get();
  }
}

void cursor::start_call() {
  std::fill(std::begin(counts), std::end(counts), 0LL);
  found.clear();
  row_lines.clear();
  std::fill(fractions.begin(), fractions.end(), 0LL);
  std::fill(overflows.begin(), overflows.end(), 0LL);
}

void cursor::end_call() {
  line_text = nullptr;
  line_number = 0;
  if (done && records >= 0 && records != rows_seen) {
    char text[128];
    int length = std::snprintf(text, sizeof text, "records %.0f, rows %.0f", records, rows_seen);
    row_number = 0;
    record(P_RECORDS_MISMATCH, -1, text, static_cast<std::size_t>(length));
  }
}

const char* cursor::column_name(R_xlen_t file_column) const {
  if (file_column < 0 || file_column >= nfile) return nullptr;
  return names[static_cast<std::size_t>(file_column)];
}

}  // namespace bv

// The reading engine: one cursor over a .json document, an NDJSON text or compressed content in any
// framing. It reads the metadata when opened and then hands out rows, as many as asked for, with the
// columns asked for, recording every data problem with its row, physical line, column and text.
// read_dataset_json() asks for all rows at once, read_dataset_json_chunked() for a chunk at a time.
#include "engine.h"
#include "base_files.h"
#include "model_columns.h"
#include "model_dataset_list.h"
#include "base_huge_pages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace bv {

namespace {

enum encoding { ENC_JSON, ENC_NDJSON, ENC_DSJC };

const char* const problem_names[P_KINDS] = {
    "type_mismatch", "bad_decimal", "int_overflow",     "short_row",  "int_fraction",    "extra_values",
    "records_mismatch", "not_json", "not_array", "number_in_string", "bool_in_string",
    "number_in_decimal", "odd_decimal"};

// Problems kept per call; their counts stay exact beyond it.
const std::size_t problem_cap = 10000;

struct problem_record {
  double row;
  double line;
  R_xlen_t column;  // of the file; -1 when the problem is the row's or the file's
  problem_kind kind;
  char text[display_size];
};

bool is_blank(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != ' ' && bytes[i] != '\t') return false;
  }
  return true;
}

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
      while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
      *start = s + begin;
      *length = end - begin;
      return true;
    }
    if (i >= n || s[i] != ',') return false;
    ++i;
  }
}

struct cursor final : row_hooks {
  encoding enc = ENC_NDJSON;
  byte_source source;
  std::unique_ptr<line_reader> lines;
  doc_ptr meta;  // the metadata line's document, or the whole .json document
  yyjson_val* root = nullptr;
  yyjson_val* columns = nullptr;
  yyjson_val* rows = nullptr;  // .json only
  yyjson_arr_iter row_iter{};
  R_xlen_t nfile = 0;
  std::vector<R_xlen_t> targets;    // per column of the file
  std::vector<R_xlen_t> selected;   // per column vector: its column of the file
  std::vector<column_kind> kinds;   // per column vector; integer columns may widen on the way
  bool int64 = false;
  bool keep_going = false;
  bool want_lines = false;
  double skip_left = 0;
  double rows_seen = 0;  // data rows met so far, skipped and broken ones included
  double records = -1;   // -1 when the metadata has none
  bool done = false;
  text_ptr pool;
  std::size_t pool_size = 0;
  doc_ptr row_doc;

  // the row being stored
  const char* line_text = nullptr;
  std::size_t line_length = 0;
  double line_number = NA_REAL;
  double row_number = 0;

  // the call in progress
  column_table table{};
  SEXP data = R_NilValue;
  R_xlen_t capacity = 0;
  long long counts[P_KINDS] = {};
  std::vector<problem_record> found;
  std::vector<long long> fractions, overflows;  // per column of the file
  std::vector<double> row_lines;

  void problem(problem_kind kind, R_xlen_t file_column, yyjson_val* value) override;
  void integer_escape(R_xlen_t column, R_xlen_t row, R_xlen_t file_column, yyjson_val* value) override;
  void record(problem_kind kind, R_xlen_t file_column, const char* text, std::size_t length);
  void replace_vector(R_xlen_t t, SEXP vector, column_kind kind);
  void widen(R_xlen_t t, R_xlen_t row, column_kind to);
  void resize(R_xlen_t length);
};

void cursor::record(problem_kind kind, R_xlen_t file_column, const char* text, std::size_t length) {
  ++counts[kind];
  if (found.size() >= problem_cap) return;
  found.emplace_back();
  problem_record& p = found.back();
  p.row = row_number > 0 ? row_number : NA_REAL;
  p.line = line_number;
  p.column = file_column;
  p.kind = kind;
  display_text(text, length, p.text);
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

void cursor::replace_vector(R_xlen_t t, SEXP vector, column_kind kind) {
  SET_VECTOR_ELT(data, t, vector);
  table.vectors[t] = vector;
  table.cells[t] = vector_cells(vector);
  kinds[t] = kind;
}

// Moves column t's first `row` values into a vector of kind `to` (widened double or integer64).
void cursor::widen(R_xlen_t t, R_xlen_t row, column_kind to) {
  if (kinds[t] == to) return;
  SEXP old = Rf_protect(table.vectors[t]);
  SEXP vector = column_vector(to, capacity);
  column_kind from = kinds[t];
  double* out = REAL(vector);
  for (R_xlen_t i = 0; i < row; ++i) {
    if (from == COL_INTEGER) {
      int x = INTEGER(old)[i];
      if (to == COL_WIDENED) {
        out[i] = x == NA_INTEGER ? NA_REAL : x;
      } else {
        std::int64_t y = x == NA_INTEGER ? INT64_MIN : x;
        std::memcpy(out + i, &y, sizeof y);
      }
    } else {  // integer64 to double
      std::int64_t x;
      std::memcpy(&x, REAL(old) + i, sizeof x);
      out[i] = x == INT64_MIN ? NA_REAL : static_cast<double>(x);
    }
  }
  replace_vector(t, vector, to);
  Rf_unprotect(1);
}

void cursor::integer_escape(R_xlen_t t, R_xlen_t row, R_xlen_t file_column, yyjson_val* value) {
  double x = yyjson_get_num(value);
  bool whole = x == std::trunc(x);
  if (whole && int64 && kinds[t] == COL_INTEGER && std::fabs(x) < 9.2e18) {
    widen(t, row, COL_INT64);
    std::int64_t cell = yyjson_is_sint(value)   ? yyjson_get_sint(value)
                        : yyjson_is_uint(value) ? static_cast<std::int64_t>(yyjson_get_uint(value))
                                                : static_cast<std::int64_t>(x);
    std::memcpy(REAL(table.vectors[t]) + row, &cell, sizeof cell);
    return;
  }
  if (whole) {
    problem(P_INT_OVERFLOW, file_column, value);
    ++overflows[static_cast<std::size_t>(file_column)];
  } else {
    problem(P_INT_FRACTION, file_column, value);
    ++fractions[static_cast<std::size_t>(file_column)];
  }
  widen(t, row, COL_WIDENED);
  REAL(table.vectors[t])[row] = x;
}

void cursor::resize(R_xlen_t length) {
  for (R_xlen_t t = 0; t < static_cast<R_xlen_t>(selected.size()); ++t) {
    SEXP vector = Rf_xlengthgets(table.vectors[t], length);
    if (kinds[t] == COL_INT64) {
      Rf_protect(vector);
      Rf_setAttrib(vector, R_ClassSymbol, Rf_mkString("integer64"));
      Rf_unprotect(1);
    }
    replace_vector(t, vector, kinds[t]);
  }
  capacity = length;
}

cursor* cursor_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) bv::fail("not a reading cursor");
  auto* c = static_cast<cursor*>(R_ExternalPtrAddr(ptr));
  if (c == nullptr) bv::fail("the reading cursor is closed");
  return c;
}

void finalize_cursor(SEXP ptr) {
  delete static_cast<cursor*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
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

// Parses one line with the cursor's pool, grown to what yyjson can need for it.
yyjson_doc* parse_line(cursor* c, const char* text, std::size_t length, yyjson_read_err* err) {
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
    bv::fail(c->enc == ENC_JSON ? "Dataset JSON must be a JSON object at the top level"
                                : "The first NDJSON line must be a JSON object of dataset metadata");
  }
  c->columns = yyjson_obj_get(c->root, "columns");
  if (!yyjson_is_arr(c->columns)) {
    bv::fail(c->enc == ENC_JSON ? "`columns` is missing or not an array"
                                : "`columns` is missing from the metadata line or is not an array");
  }
  c->nfile = static_cast<R_xlen_t>(yyjson_arr_size(c->columns));
  if (c->nfile == 0) bv::fail("`columns` is empty");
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

// `bytes` is the document in memory, or null when `path` is to be read by yyjson itself (which
// parses in place in its own buffer: one copy of the text fewer).
void open_json(cursor* c, const char* path, const char* bytes, std::uint64_t length) {
  yyjson_read_err err;
  if (bytes == nullptr) {
    c->meta.reset(yyjson_read_file(path, YYJSON_READ_ALLOW_BOM, huge_page_alc(), &err));
    if (!c->meta) {
      bytes = load_file(path, &length);
      fail_json(err, bytes, length);
    }
  } else {
    c->meta.reset(yyjson_read_opts(const_cast<char*>(bytes), static_cast<size_t>(length), YYJSON_READ_ALLOW_BOM,
                                   huge_page_alc(), &err));
    if (!c->meta) fail_json(err, bytes, length);
  }
  c->root = yyjson_doc_get_root(c->meta.get());
  check_columns(c);
  c->rows = yyjson_obj_get(c->root, "rows");
  if (!yyjson_is_arr(c->rows)) bv::fail("`rows` is missing or not an array");
  yyjson_arr_iter_init(c->rows, &c->row_iter);
}

void open_lines(cursor* c) {
  c->lines.reset(new line_reader(&c->source));
  const char* text = nullptr;
  std::size_t length = 0;
  std::uint64_t number = 0;
  for (;;) {
    if (!c->lines->next(&text, &length, &number)) bv::fail("Dataset NDJSON file is empty");
    if (!is_blank(text, length)) break;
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
}

// The columns to read: all of them, or those named in `select` in its order.
void choose_columns(cursor* c, SEXP select) {
  c->targets.assign(static_cast<std::size_t>(c->nfile), -1);
  c->fractions.assign(static_cast<std::size_t>(c->nfile), 0);
  c->overflows.assign(static_cast<std::size_t>(c->nfile), 0);
  std::vector<yyjson_val*> described;
  size_t idx, max;
  yyjson_val* column;
  yyjson_arr_foreach(c->columns, idx, max, column) {
    if (!yyjson_is_str(yyjson_obj_get(column, "name"))) {
      bv::fail("Column %d in `columns` has no `name`", static_cast<int>(idx + 1));
    }
    described.push_back(column);
  }
  if (select == R_NilValue) {
    for (R_xlen_t j = 0; j < c->nfile; ++j) c->selected.push_back(j);
  } else {
    std::string missing;
    for (R_xlen_t k = 0; k < Rf_xlength(select); ++k) {
      const char* want = R_CHAR(STRING_ELT(select, k));
      R_xlen_t hit = -1;
      for (R_xlen_t j = 0; j < c->nfile && hit < 0; ++j) {
        if (yyjson_equals_str(yyjson_obj_get(described[static_cast<std::size_t>(j)], "name"), want)) hit = j;
      }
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
  c->target = c->targets.data();
}

// Rows to allocate for a call asking for n: what the file can still hold, as far as `records` and
// the size of the input tell; the vectors grow when the file holds more.
R_xlen_t first_capacity(const cursor* c, double n) {
  double want = n;
  if (c->enc == ENC_JSON) {
    want = std::min(want, static_cast<double>(yyjson_arr_size(c->rows)) - c->rows_seen - c->skip_left);
  } else {
    double size = static_cast<double>(c->source.input_size());
    if (c->enc == ENC_DSJC) size *= 1032;  // deflate's largest expansion
    double fit = std::floor(size / (2.0 * static_cast<double>(c->nfile) + 2)) + 1;
    double told = c->records >= 0 ? c->records - c->rows_seen - c->skip_left : 65536;
    want = std::min(want, std::min(fit, std::max(told, 0.0)));
  }
  return static_cast<R_xlen_t>(std::max(0.0, std::min(want, 4503599627370496.0)));
}

// The next JSON row of the cursor with its text, or nullptr at the end. Lines that are not row arrays
// are recorded and passed over when the cursor keeps going, and fail the read otherwise.
yyjson_val* next_row(cursor* c) {
  for (;;) {
    if (c->enc == ENC_JSON) {
      yyjson_val* row = yyjson_arr_iter_next(&c->row_iter);
      if (row == nullptr) return nullptr;
      c->rows_seen += 1;
      if (c->skip_left > 0) {
        c->skip_left -= 1;
        continue;
      }
      c->row_number = c->rows_seen;
      if (!yyjson_is_arr(row)) {
        if (!c->keep_going) {
          bv::fail("Row %.0f is not an array; Dataset JSON rows must be arrays of values", c->rows_seen);
        }
        c->problem(P_NOT_ARRAY, -1, row);
        continue;
      }
      return row;
    }
    const char* text = nullptr;
    std::size_t length = 0;
    std::uint64_t number = 0;
    if (!c->lines->next(&text, &length, &number)) return nullptr;
    if (is_blank(text, length)) continue;
    c->rows_seen += 1;
    if (c->skip_left > 0) {
      c->skip_left -= 1;
      continue;
    }
    c->line_text = text;
    c->line_length = length;
    c->line_number = static_cast<double>(number);
    c->row_number = c->rows_seen;
    yyjson_read_err err;
    c->row_doc.reset();
    yyjson_doc* doc = parse_line(c, text, length, &err);
    const char* wrong = nullptr;
    problem_kind kind = P_NOT_JSON;
    char what[512];
    if (doc == nullptr) {
      std::snprintf(what, sizeof what, "the row is not valid JSON (%s)", err.msg);
      wrong = what;
    } else if (!yyjson_is_arr(yyjson_doc_get_root(doc))) {
      wrong = "the row is not an array of values";
      kind = P_NOT_ARRAY;
    }
    if (wrong == nullptr) return yyjson_doc_get_root(doc);
    if (!c->keep_going) {
      c->source.check_rest();
      fail_at_line(wrong, number, text, length);
    }
    c->record(kind, -1, text, length);
  }
}

SEXP string_vector(const std::vector<const char*>& items) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] != nullptr) SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkCharCE(items[i], CE_UTF8));
    else SET_STRING_ELT(out, static_cast<R_xlen_t>(i), NA_STRING);
  }
  Rf_unprotect(1);
  return out;
}

SEXP named_list(const char* const* names, const SEXP* values, int n) {
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP labels = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_VECTOR_ELT(list, i, values[i]);
    SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(list, R_NamesSymbol, labels);
  Rf_unprotect(2);
  return list;
}

const char* column_name(const cursor* c, R_xlen_t file_column) {
  if (file_column < 0 || file_column >= c->nfile) return nullptr;
  return yyjson_get_str(yyjson_obj_get(yyjson_arr_get(c->columns, static_cast<size_t>(file_column)), "name"));
}

// Per-column counts (of fractions or overflows) as a named double vector.
SEXP column_counts(const cursor* c, const std::vector<long long>& counts) {
  std::vector<const char*> names;
  std::vector<double> values;
  for (R_xlen_t j = 0; j < c->nfile; ++j) {
    if (counts[static_cast<std::size_t>(j)] == 0) continue;
    names.push_back(column_name(c, j));
    values.push_back(static_cast<double>(counts[static_cast<std::size_t>(j)]));
  }
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) REAL(out)[i] = values[i];
  Rf_setAttrib(out, R_NamesSymbol, string_vector(names));
  Rf_unprotect(1);
  return out;
}

// What one call found besides the rows: problems, counts, widened columns, lines, the end.
SEXP call_report(cursor* c) {
  R_xlen_t n = static_cast<R_xlen_t>(c->found.size());
  SEXP row = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP line = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP column = Rf_protect(Rf_allocVector(STRSXP, n));
  SEXP kind = Rf_protect(Rf_allocVector(STRSXP, n));
  SEXP text = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const problem_record& p = c->found[static_cast<std::size_t>(i)];
    REAL(row)[i] = p.row;
    REAL(line)[i] = p.line;
    const char* name = column_name(c, p.column);
    SET_STRING_ELT(column, i, name != nullptr ? Rf_mkCharCE(name, CE_UTF8) : NA_STRING);
    SET_STRING_ELT(kind, i, Rf_mkChar(problem_names[p.kind]));
    SET_STRING_ELT(text, i, Rf_mkCharCE(p.text, CE_UTF8));
  }
  const char* const problem_fields[] = {"row", "line", "column", "kind", "text"};
  SEXP fields[] = {row, line, column, kind, text};
  SEXP problems = Rf_protect(named_list(problem_fields, fields, 5));

  SEXP counts = Rf_protect(Rf_allocVector(REALSXP, P_KINDS));
  SEXP count_names = Rf_protect(Rf_allocVector(STRSXP, P_KINDS));
  for (int k = 0; k < P_KINDS; ++k) {
    REAL(counts)[k] = static_cast<double>(c->counts[k]);
    SET_STRING_ELT(count_names, k, Rf_mkChar(problem_names[k]));
  }
  Rf_setAttrib(counts, R_NamesSymbol, count_names);
  SEXP fractions = Rf_protect(column_counts(c, c->fractions));
  SEXP overflows = Rf_protect(column_counts(c, c->overflows));
  SEXP lines = R_NilValue;
  if (c->want_lines) {
    lines = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(c->row_lines.size()));
    if (!c->row_lines.empty()) std::memcpy(REAL(lines), c->row_lines.data(), c->row_lines.size() * sizeof(double));
  }
  Rf_protect(lines);
  const char* name = framing_name(c->source.frame());
  SEXP frame = Rf_protect(name != nullptr ? Rf_mkString(name) : R_NilValue);
  SEXP done = Rf_protect(Rf_ScalarLogical(c->done ? TRUE : FALSE));
  SEXP seen = Rf_protect(Rf_ScalarReal(c->rows_seen));
  SEXP consumed = Rf_protect(Rf_allocVector(REALSXP, 2));
  REAL(consumed)[0] = static_cast<double>(c->source.consumed());
  REAL(consumed)[1] = static_cast<double>(c->source.input_size());
  const char* const report_fields[] = {"problems", "counts", "fractions", "overflows", "row_lines",
                                       "framing",  "done",   "rows_seen", "consumed"};
  SEXP values[] = {problems, counts, fractions, overflows, lines, frame, done, seen, consumed};
  SEXP out = named_list(report_fields, values, 9);
  Rf_unprotect(15);
  return out;
}

// Calls progress(consumed, size): the input bytes read so far and the input's size.
void report_progress(cursor* c, SEXP progress) {
  SEXP call = Rf_protect(Rf_lang3(progress, Rf_ScalarReal(static_cast<double>(c->source.consumed())),
                                  Rf_ScalarReal(static_cast<double>(c->source.input_size()))));
  Rf_eval(call, R_GlobalEnv);
  Rf_unprotect(1);
}

// Reads up to n rows (n may be infinite) into new column vectors and returns list(dataset, report).
SEXP read_rows(cursor* c, double n, SEXP progress) {
  std::fill(std::begin(c->counts), std::end(c->counts), 0LL);
  c->found.clear();
  c->row_lines.clear();
  std::fill(c->fractions.begin(), c->fractions.end(), 0LL);
  std::fill(c->overflows.begin(), c->overflows.end(), 0LL);
  R_xlen_t nout = static_cast<R_xlen_t>(c->selected.size());
  read_warnings counted{};

  PROTECT_INDEX slot;
  R_ProtectWithIndex(R_NilValue, &slot);
  SEXP out = R_NilValue;
  // Every owner lives in the cursor, outside this region, and the region leaves the protection
  // stack as it found it: R's errors unwind cleanly through it.
  bv::unwind_protect([&] {
    c->capacity = c->done ? 0 : first_capacity(c, n);
    c->data = Rf_protect(Rf_allocVector(VECSXP, nout));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, nout));
    for (R_xlen_t t = 0; t < nout; ++t) {
      SET_VECTOR_ELT(c->data, t, column_vector(c->kinds[static_cast<std::size_t>(t)], c->capacity));
      const char* name = column_name(c, c->selected[static_cast<std::size_t>(t)]);
      SET_STRING_ELT(names, t, utf8_string(name, std::strlen(name)));
    }
    Rf_setAttrib(c->data, R_NamesSymbol, names);
    c->table = make_column_table(c->data, nout, c->kinds.data());
    R_xlen_t kept = 0;
    while (!c->done && static_cast<double>(kept) < n) {
      yyjson_val* row = next_row(c);
      if (row == nullptr) {
        c->done = true;
        break;
      }
      if (kept == c->capacity) c->resize(std::max<R_xlen_t>(1024, 2 * c->capacity));
      // Ctrl-C leaves through the unwind protection; everything held is the cursor's
      if ((kept & 0xFFFF) == 0xFFFF) {
        R_CheckUserInterrupt();
        if (progress != R_NilValue) report_progress(c, progress);
      }
      store_row_hooked(row, c->table, c->kinds.data(), c->nfile, kept, &counted, c);
      if (c->want_lines) c->row_lines.push_back(c->line_number);
      ++kept;
    }
    c->line_text = nullptr;
    c->line_number = NA_REAL;
    if (kept != c->capacity) c->resize(kept);
    if (c->done && c->records >= 0 && c->records != c->rows_seen) {
      char text[128];
      int length = std::snprintf(text, sizeof text, "records %.0f, rows %.0f", c->records, c->rows_seen);
      c->row_number = 0;
      c->record(P_RECORDS_MISMATCH, -1, text, static_cast<std::size_t>(length));
    }
    SEXP dataset = Rf_protect(build_dataset_list(c->root, c->columns, c->nfile, c->data));
    SEXP report = Rf_protect(call_report(c));
    const char* const fields[] = {"dataset", "report"};
    SEXP values[] = {dataset, report};
    out = named_list(fields, values, 2);
    R_Reprotect(out, slot);
    c->data = R_NilValue;
    Rf_unprotect(4);
  });
  Rf_unprotect(1);
  return out;
}

double count_arg(SEXP x, const char* what) {
  if (!Rf_isReal(x) || Rf_xlength(x) != 1 || std::isnan(REAL(x)[0]) || REAL(x)[0] < 0) {
    bv::fail("`%s` must be a count", what);
  }
  return REAL(x)[0];
}

}  // namespace

}  // namespace bv

// Opens a cursor: `kind` "path", "text" or "raw"; `value` the path, string or raw vector; `encoding`
// "json", "ndjson" or "dsjc"; `select` NULL or column names; `skip` rows to pass over; `int64`,
// `keep_going` and `row_lines` flags. The metadata is read here; the rows by C_engine_rows.
extern "C" SEXP C_engine_open(SEXP kind, SEXP value, SEXP encoding, SEXP select, SEXP skip, SEXP int64,
                              SEXP keep_going, SEXP row_lines) {
  return bv::boundary([&] {
    std::string how = R_CHAR(bv::string_arg(kind, "kind"));
    std::string enc = R_CHAR(bv::string_arg(encoding, "encoding"));
    if (select != R_NilValue && TYPEOF(select) != STRSXP) bv::fail("`col_select` must be column names");
    double skipped = bv::count_arg(skip, "skip");
    bool wide = Rf_asLogical(int64) == TRUE, going = Rf_asLogical(keep_going) == TRUE,
         lines = Rf_asLogical(row_lines) == TRUE;
    if (how != "path" && how != "text" && how != "raw") bv::fail("`kind` must be \"path\", \"text\" or \"raw\"");
    if (how == "raw" && TYPEOF(value) != RAWSXP) bv::fail("`value` must be a raw vector");
    const char* path = how == "path" ? R_CHAR(bv::string_arg(value, "path")) : nullptr;
    SEXP text = how == "text" ? bv::string_arg(value, "text") : R_NilValue;

    std::unique_ptr<bv::cursor> owned(new bv::cursor());
    bv::cursor* c = owned.get();
    c->enc = enc == "json" ? bv::ENC_JSON : enc == "dsjc" ? bv::ENC_DSJC : bv::ENC_NDJSON;
    c->skip_left = skipped;
    c->int64 = wide;
    c->keep_going = going;
    c->spelling = going;  // validation: every cell the standard spells otherwise is a finding
    c->want_lines = lines;
    const char* bytes = nullptr;
    std::uint64_t length = 0;
    if (path != nullptr) {
      c->source.open_file(path);  // refuses what is not a regular file before reading from it
    } else {
      bytes = text != R_NilValue ? R_CHAR(text) : reinterpret_cast<const char*>(RAW(value));
      length = text != R_NilValue ? static_cast<std::uint64_t>(LENGTH(text)) : static_cast<std::uint64_t>(Rf_xlength(value));
      c->source.open_memory(reinterpret_cast<const unsigned char*>(bytes), length);
    }
    if (c->enc == bv::ENC_JSON) {
      bv::open_json(c, path, bytes, length);
    } else {
      if (c->enc == bv::ENC_DSJC) c->source.expect_compressed();
      bv::open_lines(c);
    }
    bv::choose_columns(c, select);
    // what the cursor reads from memory stays alive with it
    SEXP keep = path != nullptr ? R_NilValue : value;
    SEXP ptr = R_NilValue;
    bv::unwind_protect([&] {
      ptr = R_MakeExternalPtr(c, R_NilValue, keep);
      R_RegisterCFinalizerEx(ptr, bv::finalize_cursor, TRUE);
    });
    owned.release();
    return ptr;
  });
}

// The next n rows (n >= 0, may be Inf) of a cursor: list(dataset, report). `progress` is NULL or a
// function called now and then with the input bytes consumed and the input's size.
extern "C" SEXP C_engine_rows(SEXP ptr, SEXP n, SEXP progress) {
  return bv::boundary([&] {
    bv::cursor* c = bv::cursor_of(ptr);
    if (progress != R_NilValue && !Rf_isFunction(progress)) bv::fail("`progress` must be NULL or a function");
    return bv::read_rows(c, bv::count_arg(n, "n"), progress);
  });
}

// Releases everything a cursor holds; closing twice is harmless.
extern "C" SEXP C_engine_close(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) bv::finalize_cursor(ptr);
  return R_NilValue;
}

// Sets each column's metadata (label first, then the other attributes of `columns` but its name) as
// attributes of the vectors of `data`, in place. The vectors are the ones a read just made and that
// nothing else uses yet; setting the attributes from R would copy every column, since the dataset
// list still holds them.
extern "C" SEXP C_label_columns(SEXP data, SEXP columns) {
  return bv::boundary([&] {
    if (TYPEOF(data) != VECSXP || TYPEOF(columns) != VECSXP) bv::fail("`data` and `columns` must be lists");
    R_xlen_t ncols = Rf_xlength(data);
    SEXP keys = Rf_getAttrib(columns, R_NamesSymbol);
    R_xlen_t nkeys = Rf_xlength(columns);
    // "label" first, as haven and RStudio put it; the rest in their order
    for (int pass = 0; pass < 2; ++pass) {
      for (R_xlen_t a = 0; a < nkeys; ++a) {
        const char* key = R_CHAR(STRING_ELT(keys, a));
        bool is_label = std::strcmp(key, "label") == 0;
        if ((pass == 0) != is_label || std::strcmp(key, "name") == 0) continue;
        SEXP values = VECTOR_ELT(columns, a);
        if (Rf_xlength(values) != ncols) bv::fail("`columns$%s` does not have one value per column", key);
        SEXP symbol = Rf_install(key);
        for (R_xlen_t j = 0; j < ncols; ++j) {
          SEXP value = R_NilValue;
          if (TYPEOF(values) == STRSXP && STRING_ELT(values, j) != NA_STRING) {
            value = Rf_ScalarString(STRING_ELT(values, j));
          } else if (TYPEOF(values) == INTSXP && INTEGER(values)[j] != NA_INTEGER) {
            value = Rf_ScalarInteger(INTEGER(values)[j]);
          }
          if (value == R_NilValue) continue;
          Rf_protect(value);
          Rf_setAttrib(VECTOR_ELT(data, j), symbol, value);
          Rf_unprotect(1);
        }
      }
    }
    return R_NilValue;
  });
}

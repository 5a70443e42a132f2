// The reading engine's R glue: the cursor as an external pointer, its options from R's arguments,
// the column vectors a call fills, and what the cursor found as R objects.
#include "engine_batch.h"
#include "engine_cursor.h"
#include "base_threads.h"
#include "model_columns.h"
#include "model_dataset_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace bv {

// Answers an interrupt from inside the engine's loops (a byte_source's `poll`): R's long jump
// becomes a C++ exception, so that the loops' owners are released on the way out.
void answer_interrupt() {
  bv::unwind_protect([] { R_CheckUserInterrupt(); });
}

namespace {

// The column vectors of one call and what the cell conversion asks of the engine: problems go to the
// cursor's record; an integer cell R's integer cannot hold widens its column (once per column: a new
// vector, the values so far copied).
struct row_store final : row_hooks {
  cursor* c;
  column_table table{};
  SEXP data = R_NilValue;
  R_xlen_t capacity = 0;

  explicit row_store(cursor* owner) : c(owner) {
    target = c->targets.data();
    spelling = c->has(ENGINE_KEEP_GOING);  // validation: every cell the standard spells otherwise
    if (!c->check_only.empty()) check_only = c->check_only.data();
  }
  // The length of column t's vector in an allocation of `length` rows: one row at most for a
  // column whose cells are only checked.
  R_xlen_t rows_of(R_xlen_t t, R_xlen_t length) const {
    return check_only != nullptr && check_only[t] ? std::min<R_xlen_t>(length, 1) : length;
  }
  void problem(problem_kind kind, R_xlen_t file_column, yyjson_val* value) override {
    c->problem(kind, file_column, value);
  }
  void integer_escape(R_xlen_t column, R_xlen_t row, R_xlen_t file_column, yyjson_val* value) override;
  bool cell_text(R_xlen_t file_column, const char** text, size_t* length) override {
    return c->cell_text(file_column, text, length);
  }
  void replace_vector(R_xlen_t t, SEXP vector, column_kind kind);
  void widen(R_xlen_t t, R_xlen_t row, column_kind to);
  void resize(R_xlen_t length);
};

void row_store::replace_vector(R_xlen_t t, SEXP vector, column_kind kind) {
  SET_VECTOR_ELT(data, t, vector);
  table.vectors[t] = vector;
  table.cells[t] = vector_cells(vector);
  c->kinds[static_cast<std::size_t>(t)] = kind;
}

// Moves column t's first `row` values into a vector of kind `to` (widened double or integer64).
void row_store::widen(R_xlen_t t, R_xlen_t row, column_kind to) {
  if (c->kinds[static_cast<std::size_t>(t)] == to) return;
  SEXP old = Rf_protect(table.vectors[t]);
  SEXP vector = column_vector(to, capacity);
  column_kind from = c->kinds[static_cast<std::size_t>(t)];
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

void row_store::integer_escape(R_xlen_t t, R_xlen_t row, R_xlen_t file_column, yyjson_val* value) {
  double x = yyjson_get_num(value);
  bool whole = x == std::trunc(x);
  column_kind kind = c->kinds[static_cast<std::size_t>(t)];
  if (c->has(ENGINE_INT64) && (kind == COL_INTEGER || kind == COL_INT64)) {
    // every value a signed 64-bit integer holds, but its lowest: that is integer64's NA. Such a
    // cell is NA, told as an overflow, and the column keeps its exact values.
    bool lowest = yyjson_is_sint(value) && yyjson_get_sint(value) == INT64_MIN;
    bool fits = (yyjson_is_sint(value) && !lowest) ||
                (yyjson_is_uint(value) && yyjson_get_uint(value) <= static_cast<std::uint64_t>(INT64_MAX)) ||
                (yyjson_is_real(value) && whole && std::fabs(x) < 9223372036854775808.0);
    if (fits || lowest) {
      widen(t, row, COL_INT64);
      std::int64_t cell = yyjson_is_sint(value)   ? yyjson_get_sint(value)
                          : yyjson_is_uint(value) ? static_cast<std::int64_t>(yyjson_get_uint(value))
                                                  : static_cast<std::int64_t>(x);
      if (lowest) {
        c->problem(P_INT_OVERFLOW, file_column, value);
        ++c->overflows[static_cast<std::size_t>(file_column)];
      }
      std::memcpy(REAL(table.vectors[t]) + row, &cell, sizeof cell);
      return;
    }
  }
  if (whole) {
    c->problem(P_INT_OVERFLOW, file_column, value);
    ++c->overflows[static_cast<std::size_t>(file_column)];
  } else {
    c->problem(P_INT_FRACTION, file_column, value);
    ++c->fractions[static_cast<std::size_t>(file_column)];
  }
  widen(t, row, COL_WIDENED);
  REAL(table.vectors[t])[row] = x;
}

// New vectors of `length` holding the values stored so far. Only those are copied: the cells past
// them are written by the rows to come (R's own xlengthgets would fill every new cell with NA first).
void row_store::resize(R_xlen_t length) {
  for (R_xlen_t t = 0; t < static_cast<R_xlen_t>(c->selected.size()); ++t) {
    SEXP old = table.vectors[t];
    if (Rf_xlength(old) == rows_of(t, length)) continue;
    column_kind kind = c->kinds[static_cast<std::size_t>(t)];
    SEXP vector = Rf_protect(column_vector(kind, rows_of(t, length)));
    R_xlen_t keep = std::min(Rf_xlength(old), Rf_xlength(vector));
    if (TYPEOF(vector) == STRSXP) {
      for (R_xlen_t i = 0; i < keep; ++i) SET_STRING_ELT(vector, i, STRING_ELT(old, i));
    } else {
      std::size_t width = TYPEOF(vector) == REALSXP ? sizeof(double) : sizeof(int);
      if (keep > 0) std::memcpy(vector_cells(vector), vector_cells(old), static_cast<std::size_t>(keep) * width);
    }
    replace_vector(t, vector, kind);
    Rf_unprotect(1);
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

// Per-column counts (of fractions or overflows) as a named double vector.
SEXP column_counts(const cursor* c, const std::vector<long long>& counts) {
  std::vector<const char*> names;
  std::vector<double> values;
  for (R_xlen_t j = 0; j < c->nfile; ++j) {
    if (counts[static_cast<std::size_t>(j)] == 0) continue;
    names.push_back(c->column_name(j));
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
    REAL(row)[i] = p.row > 0 ? p.row : NA_REAL;
    REAL(line)[i] = p.line > 0 ? p.line : NA_REAL;
    const char* name = c->column_name(p.column);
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
  if (c->has(ENGINE_ROW_LINES)) {
    lines = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(c->row_lines.size()));
    for (std::size_t i = 0; i < c->row_lines.size(); ++i) REAL(lines)[i] = c->row_lines[i] > 0 ? c->row_lines[i] : NA_REAL;
  }
  Rf_protect(lines);
  const char* name = framing_name(c->source.frame());
  SEXP frame = Rf_protect(name != nullptr ? Rf_mkString(name) : R_NilValue);
  SEXP done = Rf_protect(Rf_ScalarLogical(c->done ? TRUE : FALSE));
  SEXP seen = Rf_protect(Rf_ScalarReal(c->rows_seen));
  SEXP consumed = Rf_protect(Rf_allocVector(REALSXP, 2));
  REAL(consumed)[0] = static_cast<double>(c->source.consumed());
  REAL(consumed)[1] = static_cast<double>(c->source.input_size());
  SEXP encoding = Rf_protect(Rf_mkString(encoding_name(c->options.encoding)));
  SEXP blank_lines = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(c->blank_lines.size())));
  std::copy(c->blank_lines.begin(), c->blank_lines.end(), REAL(blank_lines));
  SEXP blank_count = Rf_protect(Rf_ScalarReal(c->blank_count));
  bool any_int64 = std::find(c->kinds.begin(), c->kinds.end(), COL_INT64) != c->kinds.end();
  SEXP int64 = Rf_protect(Rf_ScalarLogical(any_int64 ? TRUE : FALSE));
  const char* const report_fields[] = {"problems",  "counts",    "fractions",   "overflows",  "row_lines",
                                       "framing",   "encoding",  "done",        "rows_seen",  "consumed",
                                       "blank_lines", "blank_count", "int64"};
  SEXP values[] = {problems, counts,    fractions, overflows,   lines,      frame,
                   encoding, done,      seen,      consumed,    blank_lines, blank_count, int64};
  SEXP out = named_list(report_fields, values, 13);
  Rf_unprotect(19);
  return out;
}

// Calls progress(consumed, size): the input bytes read so far and the input's size.
void report_progress(cursor* c, SEXP progress) {
  call_progress(progress, static_cast<double>(c->source.consumed()), static_cast<double>(c->source.input_size()));
}

// Sets each column's metadata (label first, as haven and RStudio put it, then the other attributes
// of `columns` but its name) as attributes of the vectors of `data`: vectors this call just made,
// which nothing else holds yet.
void label_columns(SEXP data, SEXP columns) {
  R_xlen_t ncols = Rf_xlength(data);
  SEXP keys = Rf_getAttrib(columns, R_NamesSymbol);
  R_xlen_t nkeys = Rf_xlength(columns);
  for (int pass = 0; pass < 2; ++pass) {
    for (R_xlen_t a = 0; a < nkeys; ++a) {
      const char* key = R_CHAR(STRING_ELT(keys, a));
      bool is_label = std::strcmp(key, "label") == 0;
      if ((pass == 0) != is_label || std::strcmp(key, "name") == 0) continue;
      SEXP values = VECTOR_ELT(columns, a);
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
}

// Reads up to n rows (n may be infinite) into new column vectors and returns list(dataset, report).
SEXP read_rows(cursor* c, double n, SEXP progress) {
  c->start_call();
  R_xlen_t nout = static_cast<R_xlen_t>(c->selected.size());
  read_warnings counted{};
  row_store store(c);
  // owned outside the unwind protection: its workers are waited for however the call ends
  std::unique_ptr<row_batches> batches;
  if (row_batches::wanted(*c)) batches.reset(new row_batches(c));

  PROTECT_INDEX slot;
  R_ProtectWithIndex(R_NilValue, &slot);
  SEXP out = R_NilValue;
  // Every owner lives in the cursor, outside this region, and the region leaves the protection
  // stack as it found it: R's errors unwind cleanly through it.
  bv::unwind_protect([&] {
    store.capacity = c->done ? 0 : c->capacity(n, 0);
    store.data = Rf_protect(Rf_allocVector(VECSXP, nout));
    bool bare = c->has(ENGINE_BARE) && c->described;
    SEXP names = Rf_protect(bare ? R_NilValue : Rf_allocVector(STRSXP, nout));
    for (R_xlen_t t = 0; t < nout; ++t) {
      SET_VECTOR_ELT(store.data, t, column_vector(c->kinds[static_cast<std::size_t>(t)], store.rows_of(t, store.capacity)));
      if (bare) continue;
      const char* name = c->column_name(c->selected[static_cast<std::size_t>(t)]);
      SET_STRING_ELT(names, t, utf8_string(name, std::strlen(name)));
    }
    if (!bare) Rf_setAttrib(store.data, R_NamesSymbol, names);
    store.table = make_column_table(store.data, nout);
    R_xlen_t kept = 0;
    while (!c->done && static_cast<double>(kept) < n) {
      yyjson_val* row = batches ? batches->next_row(n - static_cast<double>(kept)) : c->next_row();
      if (row == nullptr) {
        c->done = true;
        break;
      }
      if (kept == store.capacity) store.resize(c->capacity(n - static_cast<double>(kept), kept));
      // Ctrl-C leaves through the unwind protection; everything held is the cursor's
      if ((kept & 0xFFFF) == 0xFFFF) {
        R_CheckUserInterrupt();
        if (progress != R_NilValue) report_progress(c, progress);
      }
      store_row_hooked(row, store.table, c->kinds.data(), c->nfile, kept, &counted, &store);
      if (c->has(ENGINE_ROW_LINES)) c->row_lines.push_back(c->line_number);
      ++kept;
    }
    if (kept != store.capacity) store.resize(kept);
    c->end_call();
    SEXP dataset;
    if (bare) {
      const char* const data_field[] = {"data"};
      dataset = Rf_protect(named_list(data_field, &store.data, 1));
    } else {
      // only the columns read are described
      dataset = Rf_protect(build_dataset_list_of(c->root, c->columns, nout, c->selected.data(), store.data));
      if (!c->has(ENGINE_BARE)) label_columns(store.data, VECTOR_ELT(dataset, 13));
      c->described = true;
    }
    SEXP report = Rf_protect(call_report(c));
    const char* const fields[] = {"dataset", "report"};
    SEXP values[] = {dataset, report};
    out = named_list(fields, values, 2);
    R_Reprotect(out, slot);
    store.data = R_NilValue;
    Rf_unprotect(4);
  });
  Rf_unprotect(1);
  return out;
}

// The longest line of streamed content: option brenvolt.line_limit (bytes, at least 1 MiB), else
// the engine's default.
std::size_t line_limit_option() {
  SEXP value = Rf_GetOption1(Rf_install("brenvolt.line_limit"));
  if (value == R_NilValue) return line_reader::default_limit;
  if (!Rf_isNumeric(value) || Rf_xlength(value) != 1 || std::isnan(Rf_asReal(value)) || Rf_asReal(value) < 1048576) {
    bv::fail("option brenvolt.line_limit must be a number of bytes, at least 1048576");
  }
  return static_cast<std::size_t>(std::min(Rf_asReal(value), 1e15));
}

double count_arg(SEXP x, const char* what) {
  if (!Rf_isReal(x) || Rf_xlength(x) != 1 || std::isnan(REAL(x)[0]) || REAL(x)[0] < 0) {
    bv::fail("`%s` must be a count", what);
  }
  return REAL(x)[0];
}

// The source of a cursor from R: `kind` "path", "text" or "raw" and `value` the path (in the
// session's encoding), the string or the raw vector. Sets `path`, or `bytes` and `length`.
void source_of(SEXP kind, SEXP value, const char** path, const unsigned char** bytes, std::uint64_t* length) {
  const char* how = R_CHAR(bv::string_arg(kind, "kind"));
  *path = nullptr;
  *bytes = nullptr;
  *length = 0;
  if (std::strcmp(how, "path") == 0) {
    *path = R_CHAR(bv::string_arg(value, "path"));
  } else if (std::strcmp(how, "text") == 0) {
    SEXP text = bv::string_arg(value, "text");
    *bytes = reinterpret_cast<const unsigned char*>(R_CHAR(text));
    *length = static_cast<std::uint64_t>(LENGTH(text));
  } else if (std::strcmp(how, "raw") == 0) {
    if (TYPEOF(value) != RAWSXP) bv::fail("`value` must be a raw vector");
    *bytes = RAW(value);
    *length = static_cast<std::uint64_t>(Rf_xlength(value));
  } else {
    bv::fail("`kind` must be \"path\", \"text\" or \"raw\"");
  }
}

// What the content holds, found from its first bytes when R does not say.
engine_encoding found_encoding(const char* path, const unsigned char* bytes, std::uint64_t length) {
  if (path != nullptr) return detect_file_encoding(path);
  return detect_encoding(bytes, static_cast<std::size_t>(length));
}

// The options of a cursor from R: `encoding` NULL (found from the content) or one of "json",
// "ndjson", "dsjc"; `options` a character vector of flag names ("int64", "keep_going",
// "row_lines", "decimal_text", "whole_json", "bare"); `skip` a count.
engine_options options_of(SEXP encoding, SEXP options, SEXP skip, const char* path, const unsigned char* bytes,
                          std::uint64_t length) {
  engine_options how;
  if (encoding == R_NilValue) {
    how.encoding = found_encoding(path, bytes, length);
  } else {
    const char* enc = R_CHAR(bv::string_arg(encoding, "encoding"));
    if (std::strcmp(enc, "json") == 0) how.encoding = ENC_JSON;
    else if (std::strcmp(enc, "ndjson") == 0) how.encoding = ENC_NDJSON;
    else if (std::strcmp(enc, "dsjc") == 0) how.encoding = ENC_DSJC;
    else bv::fail("`encoding` must be NULL, \"json\", \"ndjson\" or \"dsjc\"");
  }
  if (options != R_NilValue && TYPEOF(options) != STRSXP) bv::fail("`options` must be NULL or flag names");
  static const struct {
    const char* name;
    engine_flag flag;
  } flag_names[] = {{"int64", ENGINE_INT64}, {"keep_going", ENGINE_KEEP_GOING}, {"row_lines", ENGINE_ROW_LINES},
                    {"decimal_text", ENGINE_DECIMAL_TEXT}, {"whole_json", ENGINE_WHOLE_JSON},
                    {"bare", ENGINE_BARE}};
  for (R_xlen_t i = 0; i < Rf_xlength(options); ++i) {
    SEXP name = STRING_ELT(options, i);
    bool known = false;
    for (const auto& f : flag_names) {
      if (name != NA_STRING && std::strcmp(R_CHAR(name), f.name) == 0) {
        how.flags |= f.flag;
        known = true;
      }
    }
    if (!known) bv::fail("`options` holds an unknown flag: %s", name == NA_STRING ? "NA" : R_CHAR(name));
  }
  how.skip = count_arg(skip, "skip");
  how.line_limit = line_limit_option();
  return how;
}

}  // namespace

}  // namespace bv

// Opens a cursor: `kind` "path", "text" or "raw" and `value` as source_of() takes them (a raw
// vector is the content's bytes, compressed in any framing or not); `encoding`, `options` and `skip`
// as options_of() takes them; `select` NULL or column names (UTF-8). The metadata is read here; the
// rows by C_engine_rows.
extern "C" SEXP C_engine_open(SEXP kind, SEXP value, SEXP encoding, SEXP select, SEXP skip, SEXP options) {
  return bv::boundary([&] {
    const char* path = nullptr;
    const unsigned char* bytes = nullptr;
    std::uint64_t length = 0;
    bv::source_of(kind, value, &path, &bytes, &length);
    if (select != R_NilValue && TYPEOF(select) != STRSXP) bv::fail("`col_select` must be column names");
    bv::engine_options opts = bv::options_of(encoding, options, skip, path, bytes, length);
    std::vector<const char*> names;
    for (R_xlen_t k = 0; k < Rf_xlength(select); ++k) names.push_back(R_CHAR(STRING_ELT(select, k)));

    std::unique_ptr<bv::cursor> owned(new bv::cursor());
    bv::cursor* c = owned.get();
    c->source.poll = bv::answer_interrupt;
    c->open(path, bytes, length, opts);
    c->choose_columns(select == R_NilValue ? nullptr : &names);
    if (c->has(bv::ENGINE_DECIMAL_TEXT)) {
      for (auto& kind : c->kinds) if (kind == bv::COL_DECIMAL) kind = bv::COL_STRING;
    }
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

// What a source holds, from its first bytes: "dsjc" (compressed in any framing), "ndjson" or "json".
// `kind` and `value` as for C_engine_open.
extern "C" SEXP C_source_encoding(SEXP kind, SEXP value) {
  return bv::boundary([&] {
    const char* path = nullptr;
    const unsigned char* bytes = nullptr;
    std::uint64_t length = 0;
    bv::source_of(kind, value, &path, &bytes, &length);
    return Rf_mkString(bv::encoding_name(bv::found_encoding(path, bytes, length)));
  });
}

// The next n rows (n >= 0, may be Inf) of a cursor: list(dataset, report). `progress` is NULL or a
// function called now and then with the input bytes consumed and the input's size.
extern "C" SEXP C_engine_rows(SEXP ptr, SEXP n, SEXP progress) {
  return bv::boundary([&] {
    bv::cursor* c = bv::cursor_of(ptr);
    return bv::read_rows(c, bv::count_arg(n, "n"), bv::progress_arg(progress));
  });
}

// Releases everything a cursor holds; closing twice is harmless.
extern "C" SEXP C_engine_close(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) bv::finalize_cursor(ptr);
  return R_NilValue;
}

// Whether each string of `x` is a decimal as the standard spells it (NA for NA): the rule the
// engine reads decimals by, for the checks of writing and validation.
extern "C" SEXP C_standard_decimals(SEXP x) {
  return bv::boundary([&] {
    if (TYPEOF(x) != STRSXP) bv::fail("`x` must be a character vector");
    R_xlen_t n = Rf_xlength(x);
    SEXP out = Rf_allocVector(LGLSXP, n);
    int* flags = LOGICAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = STRING_ELT(x, i);
      flags[i] = s == NA_STRING ? NA_LOGICAL
                                : bv::standard_decimal(R_CHAR(s), static_cast<size_t>(LENGTH(s))) ? TRUE : FALSE;
    }
    return out;
  });
}

// Sets how chosen columns of an open cursor are stored, before its first rows: `names` (UTF-8) are
// read columns, `kinds` per name "text" (a decimal column keeps each cell's text), "int64" (an
// integer column is read as integer64 from its first row), "cell" (a number column keeps each
// value's JSON text, for a conversion that writes it back as it was) or "check" (a string, double or
// boolean column's cells are checked and their problems recorded, but not kept: its vector holds one
// row at most, of no meaning). Other columns keep the kind their dataType gives. Returns the names of
// the columns whose dataType the kind does not apply to.
extern "C" SEXP C_engine_column_kinds(SEXP ptr, SEXP names, SEXP kinds) {
  return bv::boundary([&] {
    bv::cursor* c = bv::cursor_of(ptr);
    if (TYPEOF(names) != STRSXP || TYPEOF(kinds) != STRSXP || Rf_xlength(names) != Rf_xlength(kinds)) {
      bv::fail("`names` and `kinds` must be character vectors of one length");
    }
    std::vector<const char*> refused;
    // the read columns by name, so that naming every column of a wide file stays linear
    std::unordered_multimap<std::string, std::size_t> by_name;
    by_name.reserve(c->selected.size());
    for (std::size_t t = 0; t < c->selected.size(); ++t) by_name.emplace(c->column_name(c->selected[t]), t);
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
      const char* name = R_CHAR(STRING_ELT(names, i));
      const char* kind = R_CHAR(STRING_ELT(kinds, i));
      auto found = by_name.equal_range(name);
      for (auto hit = found.first; hit != found.second; ++hit) {
        std::size_t t = hit->second;
        bv::column_kind& k = c->kinds[t];
        if (std::strcmp(kind, "text") == 0 && (k == bv::COL_DECIMAL || k == bv::COL_STRING)) {
          k = bv::COL_STRING;
        } else if (std::strcmp(kind, "int64") == 0 && (k == bv::COL_INTEGER || k == bv::COL_INT64)) {
          k = bv::COL_INT64;
        } else if (std::strcmp(kind, "cell") == 0 && (k == bv::COL_INTEGER || k == bv::COL_INT64 || k == bv::COL_DOUBLE)) {
          k = bv::COL_CELL_TEXT;
        } else if (std::strcmp(kind, "check") == 0 &&
                   (k == bv::COL_STRING || k == bv::COL_DOUBLE || k == bv::COL_BOOLEAN)) {
          c->check_only.resize(c->selected.size(), 0);
          c->check_only[t] = 1;
        } else {
          refused.push_back(name);
        }
      }
    }
    return bv::string_vector(refused);
  });
}

// Sets the threads an open cursor reads with, before its first rows: `threads` a whole number
// (1: one row after another on R's thread); `batch` NULL, or the bytes of lines the worker threads
// take at a time (tests make it tiny, so that every row meets a batch's edge).
extern "C" SEXP C_engine_threads(SEXP ptr, SEXP threads, SEXP batch) {
  return bv::boundary([&] {
    bv::cursor* c = bv::cursor_of(ptr);
    double n = bv::count_arg(threads, "threads");
    if (n < 1 || n > bv::most_threads || n != std::floor(n)) bv::fail("`threads` must be a whole number from 1 to %d", bv::most_threads);
    c->options.threads = static_cast<int>(n);
    if (batch != R_NilValue) {
      double bytes = bv::count_arg(batch, "batch");
      c->options.batch_bytes = static_cast<std::size_t>(std::max(1.0, std::min(bytes, 1e12)));
    }
    return R_NilValue;
  });
}

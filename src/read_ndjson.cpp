// The Dataset-NDJSON reader: a metadata line, then one row array per line.
#include "reader.h"
#include "base_messages.h"
#include "base_huge_pages.h"

#include <cstring>

namespace bv {

namespace {

// One non-blank line of the input. Lines are never copied: a span points into the input.
struct line_span {
  const char* start;
  std::uint64_t length;  // without the line feed and the carriage return dropped before it
};

bool is_blank(const char* bytes, std::uint64_t length) {
  for (std::uint64_t i = 0; i < length; ++i) {
    if (bytes[i] != ' ' && bytes[i] != '\t') return false;
  }
  return true;
}

// The line table: the spans of the non-blank lines, in input order.
struct line_table {
  line_span* spans;
  std::uint64_t count;
  std::uint64_t capacity;
};

void add_line(line_table* table, const char* start, std::uint64_t length) {
  if (is_blank(start, length)) return;
  if (table->count == table->capacity) {
    std::uint64_t capacity = table->capacity == 0 ? 64 : 2 * table->capacity;
    auto* spans = reinterpret_cast<line_span*>(R_alloc(capacity, sizeof(line_span)));
    if (table->count != 0) std::memcpy(spans, table->spans, table->count * sizeof(line_span));
    table->spans = spans;
    table->capacity = capacity;
  }
  table->spans[table->count++] = line_span{start, length};
}

// First pass: only the spans of the non-blank lines, so that the row count is known before any column
// vector is allocated. R_alloc may raise an R error: call it inside bv::unwind_protect.
line_table cut_lines(const char* bytes, std::uint64_t length) {
  line_table table{nullptr, 0, 0};
  std::uint64_t pos = 0;
  while (pos < length) {
    const void* feed = std::memchr(bytes + pos, '\n', length - pos);
    if (feed == nullptr) {
      std::uint64_t end = length;
      if (bytes[end - 1] == '\r') --end;
      add_line(&table, bytes + pos, end - pos);
      break;
    }
    std::uint64_t n = static_cast<std::uint64_t>(static_cast<const char*>(feed) - bytes);
    std::uint64_t end = n;
    if (end > pos && bytes[end - 1] == '\r') --end;
    add_line(&table, bytes + pos, end - pos);
    pos = n + 1;
  }
  return table;
}

inline yyjson_doc* parse_span(const line_span& line, const yyjson_alc* alc, yyjson_read_err* err) {
  return yyjson_read_opts(const_cast<char*>(line.start), static_cast<size_t>(line.length), 0, alc, err);
}

inline unsigned long line_number(std::uint64_t index) { return static_cast<unsigned long>(index + 1); }


}  // namespace

// The reader without its warnings, which the caller raises once the metadata document is released.
SEXP ndjson_dataset(const char* bytes, std::uint64_t length, read_warnings* warnings) {
  if (length == 0) bv::fail(bv::msg::ndjson_empty);
  line_table lines{nullptr, 0, 0};
  bv::unwind_protect([&] { lines = cut_lines(bytes, length); });
  if (lines.count == 0) bv::fail(bv::msg::ndjson_empty);

  yyjson_read_err err;
  bv::doc_ptr meta(parse_span(lines.spans[0], nullptr, &err));
  if (!meta) {
    bv::fail("Failed to parse the metadata line: %s (at byte %lu)", err.msg, static_cast<unsigned long>(err.pos));
  }
  yyjson_val* root = yyjson_doc_get_root(meta.get());
  if (!yyjson_is_obj(root)) bv::fail("The first NDJSON line must be a JSON object of dataset metadata");
  yyjson_val* columns = yyjson_obj_get(root, "columns");
  if (!yyjson_is_arr(columns)) bv::fail("`columns` is missing from the metadata line or is not an array");
  R_xlen_t ncols = static_cast<R_xlen_t>(yyjson_arr_size(columns));
  if (ncols == 0) bv::fail(bv::msg::columns_empty);
  R_xlen_t nrows = static_cast<R_xlen_t>(lines.count - 1);

  PROTECT_INDEX slot;
  R_ProtectWithIndex(R_NilValue, &slot);
  *warnings = read_warnings{};
  bv::doc_ptr fallback;  // a line too big for the pool, parsed with the default allocator
  SEXP result = R_NilValue;
  bv::unwind_protect([&] {
    auto* kinds = reinterpret_cast<column_kind*>(R_alloc(ncols, sizeof(column_kind)));
    SEXP data = Rf_protect(make_column_vectors(columns, ncols, nrows, kinds));
    column_table table = make_column_table(data, ncols);

    if (nrows > 0) {
      std::uint64_t longest = 0;
      for (std::uint64_t i = 1; i < lines.count; ++i) {
        if (lines.spans[i].length > longest) longest = lines.spans[i].length;
      }
      // One pool serves every line: set up afresh per line, a parse needs no heap allocation.
      size_t pool_size = static_cast<size_t>(8 * longest + 4096);
      void* pool = R_alloc(pool_size, 1);
      yyjson_alc alc;
      for (std::uint64_t i = 1; i < lines.count; ++i) {
        const line_span& line = lines.spans[i];
        yyjson_doc* doc = nullptr;
        if (yyjson_alc_pool_init(&alc, pool, pool_size)) doc = parse_span(line, &alc, &err);
        if (doc == nullptr) {
          fallback.reset(parse_span(line, nullptr, &err));
          if (!fallback) bv::fail("Failed to parse data line %lu: %s", line_number(i), err.msg);
          doc = fallback.get();
        }
        yyjson_val* row = yyjson_doc_get_root(doc);
        if (!yyjson_is_arr(row)) bv::fail("NDJSON line %lu is not an array of values", line_number(i));
        store_row(row, table, kinds, ncols, static_cast<R_xlen_t>(i - 1), warnings);
        fallback.reset();
      }
    }

    result = build_dataset_list(root, columns, ncols, data);
    R_Reprotect(result, slot);
    Rf_unprotect(1);
  });
  meta.reset();
  Rf_unprotect(1);
  return result;
}

SEXP dataset_from_ndjson(const char* bytes, std::uint64_t length, warning_list& out) {
  read_warnings warnings{};
  SEXP result = ndjson_dataset(bytes, length, &warnings);
  emit_read_warnings(warnings, out);
  return result;
}

}  // namespace bv

extern "C" SEXP C_read_dsndjson_file(SEXP path) {
  return bv::boundary([&](bv::warning_list& warnings) {
    const char* file = R_CHAR(bv::string_arg(path, "path"));
    std::uint64_t length = 0;
    const char* bytes = bv::load_file(file, &length);
    return bv::dataset_from_ndjson(bytes, length, warnings);
  });
}

extern "C" SEXP C_read_dsndjson_str(SEXP text) {
  return bv::boundary([&](bv::warning_list& warnings) {
    SEXP s = bv::string_arg(text, "text");
    return bv::dataset_from_ndjson(R_CHAR(s), static_cast<std::uint64_t>(LENGTH(s)), warnings);
  });
}

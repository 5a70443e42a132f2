// The streaming writer's R glue: the cells of R's vectors as JSON text, and the write of one dataset
// (C_write_dataset) to a string, a raw vector or a file.
#include "stream.h"
#include "base_messages.h"
#include "base_signals.h"
#include "base_threads.h"
#include "base_zlib.h"
#include "model_dates.h"
#include "model_doc_header.h"
#include "model_values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bv {

namespace {

// A string cell's UTF-8 text, fetched on R's thread for the threads that format the rows. `key` is
// R's string: R keeps one string per distinct value, so the string cache knows a text again by it.
struct text_ref {
  SEXP key;
  const char* bytes;
  std::size_t length;
};

// The JSON text of the strings a column wrote recently, found by the address of R's string: a
// column repeats few values (study, subject, visit, parameter). Direct-mapped; texts longer than a
// slot are not kept. Each thread's block has its own.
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

void put_cached_string(byte_buf* out, string_cache* cache, const text_ref& s) {
  auto address = reinterpret_cast<std::uintptr_t>(s.key);
  string_cache::slot& e = cache->entries[((address >> 4) ^ (address >> 11)) % string_cache::slots];
  if (e.key == s.key) {
    put(out, e.text, e.length);
    return;
  }
  std::uint64_t start = out->length;
  put_string(out, s.bytes, s.length);
  std::uint64_t n = out->length - start;
  if (n <= string_cache::room) {
    e.key = s.key;
    e.length = static_cast<unsigned char>(n);
    std::memcpy(e.text, out->storage + start, n);
  }
}

// One cell; false when its value cannot be written (an infinite real). `text` is the cell's string
// (for a column that has strings), `cache` the column's cache of string texts.
bool put_cell(byte_buf* out, const column_source& col, const text_ref* text, string_cache* cache, R_xlen_t r) {
  cell_value v = cell_at(col, r);
  switch (v.kind) {
    case VALUE_NULL: put(out, "null", 4); break;
    case VALUE_FALSE: put(out, "false", 5); break;
    case VALUE_TRUE: put(out, "true", 4); break;
    case VALUE_INTEGER: put_integer(out, v.integer); break;
    case VALUE_REAL: return put_real(out, v.real);
    case VALUE_DECIMAL: put_decimal(out, v.real); break;
    case VALUE_STRING: put_cached_string(out, cache, *text); break;
  }
  return true;
}

// A date, datetime or time column written from its numbers in the layout R decided (the attribute
// "iso8601" of its vector: unit, digits, zone, offset); a datetime without a zone (NA) is written in
// each value's own offset. No call into R: the threads format these.
struct iso_cells {
  iso_type type;
  iso_unit unit;
  int digits;
  const char* zone;  // null: each value's own "+hh:mm"
  std::size_t zone_length;
  const double* offsets;  // one, or one per row
};

void put_iso(byte_buf* out, const iso_cells& c, const column_source& col, R_xlen_t r) {
  double v = col.reals[r];
  double offset = c.type == ISO_DATETIME ? c.offsets[c.zone == nullptr ? r : 0] : 0;
  if (std::isnan(v) || std::isnan(offset)) {
    put(out, "null", 4);
    return;
  }
  thread_local std::string text;
  text.clear();
  iso_put_value(&text, c.type, v, c.unit, c.digits, offset, c.zone, c.zone_length);
  put_string(out, text.data(), text.size());
}

const char row_indent[] = "        [";
const char cell_indent[] = "\n            ";

// The cells of one block of rows: each column's source and, for a column with strings, the block's
// string texts (row `i` of the block at [i]) and the string cache.
struct block_cells {
  const column_source* sources;
  R_xlen_t ncols;
  const text_ref* const* texts;
  string_cache* const* caches;
  const iso_cells* const* isos;  // a date, datetime or time column's layout, else null
  const bool* verbatim;          // per column: its strings written as they are (see row_plan)
};

// Row `r` (row `i` of its block) as an array: compact, or as yyjson's pretty layout puts it inside
// "rows" (depth 2). -1, or the column whose value cannot be written.
R_xlen_t put_row(byte_buf* out, const block_cells& cells, R_xlen_t r, R_xlen_t i, bool pretty) {
  auto cell = [&](R_xlen_t j) {
    if (cells.isos[j] != nullptr) {
      put_iso(out, *cells.isos[j], cells.sources[j], r);
      return true;
    }
    const text_ref* text = cells.texts[j] != nullptr ? cells.texts[j] + i : nullptr;
    if (cells.verbatim[j]) {
      if (cell_at(cells.sources[j], r).kind == VALUE_STRING) put(out, text->bytes, text->length);
      else put(out, "null", 4);
      return true;
    }
    return put_cell(out, cells.sources[j], text, cells.caches[j], r);
  };
  if (pretty) {
    put(out, row_indent, sizeof row_indent - 1);
    for (R_xlen_t j = 0; j < cells.ncols; ++j) {
      if (j > 0) put(out, ",", 1);
      put(out, cell_indent, sizeof cell_indent - 1);
      if (!cell(j)) return j;
    }
    if (cells.ncols > 0) put(out, "\n        ", 9);
    put(out, "]", 1);
    return -1;
  }
  put(out, "[", 1);
  for (R_xlen_t j = 0; j < cells.ncols; ++j) {
    if (j > 0) put(out, ",", 1);
    if (!cell(j)) return j;
  }
  put(out, "]", 1);
  return -1;
}

// The header's text; `records` (when given) gets where the top-level "records" value stands in it.
void make_header(SEXP meta, SEXP columns, layout form, header_text* header, text_span* records = nullptr) {
  bv::mut_doc_ptr doc;
  yyjson_mut_val* root = start_dataset_doc(meta, columns, doc);
  add_extensions(doc.get(), root, meta, columns);
  if (form != LAYOUT_NDJSON) {
    yyjson_mut_val* rows = yyjson_mut_arr(doc.get());
    if (rows == nullptr) bv::fail(bv::msg::out_of_memory_json);
    add_member(doc.get(), root, "rows", rows);
  }
  yyjson_write_err err;
  yyjson_write_flag flags = form == LAYOUT_JSON_PRETTY ? YYJSON_WRITE_PRETTY : 0;
  header->text.reset(yyjson_mut_write_opts(doc.get(), flags, nullptr, &header->length, &err));
  if (!header->text) bv::fail(bv::msg::serialize_failed, err.msg != nullptr ? err.msg : "unknown error");
  if (records != nullptr) *records = root_member_span(doc.get(), "records", flags);
}

// How the cells of each data column are written, from R's `kinds`: one of "auto" (as the column's R
// type says), "decimal" (decimal strings), "whole" (a double column whose whole values are written
// as integers), "date", "datetime", "time" (see iso_cells) or "cell" (a character column of JSON
// values' text as a read kept it, written as it is) per data column. Fills `decimal` (a logical vector R made, one flag per column) for
// the input checks the document builder makes too.
enum write_kind { WRITE_AUTO, WRITE_DECIMAL, WRITE_WHOLE, WRITE_DATE, WRITE_DATETIME, WRITE_TIME, WRITE_CELL };

write_kind write_kind_of(SEXP kinds, R_xlen_t j) {
  SEXP kind = STRING_ELT(kinds, j);
  if (kind != NA_STRING) {
    if (std::strcmp(R_CHAR(kind), "auto") == 0) return WRITE_AUTO;
    if (std::strcmp(R_CHAR(kind), "decimal") == 0) return WRITE_DECIMAL;
    if (std::strcmp(R_CHAR(kind), "whole") == 0) return WRITE_WHOLE;
    if (std::strcmp(R_CHAR(kind), "date") == 0) return WRITE_DATE;
    if (std::strcmp(R_CHAR(kind), "datetime") == 0) return WRITE_DATETIME;
    if (std::strcmp(R_CHAR(kind), "time") == 0) return WRITE_TIME;
    if (std::strcmp(R_CHAR(kind), "cell") == 0) return WRITE_CELL;
  }
  bv::fail("`kinds` must hold \"auto\", \"decimal\", \"whole\", \"date\", \"datetime\", \"time\" or \"cell\" for each data "
           "column, not \"%s\" (column %lld)",
           kind == NA_STRING ? "NA" : R_CHAR(kind), static_cast<long long>(j + 1));
}

// The cells of one data frame ready to write: every input checked (as the document builder checks
// them, and every string), and each column's source, in R's transient memory.
struct row_plan {
  R_xlen_t ncols = 0;
  R_xlen_t nrows = 0;
  column_source* sources = nullptr;
  iso_cells** isos = nullptr;
  const bool* verbatim = nullptr;  // per column: its strings are JSON values' text, written as they are
};

// The layout of a date, datetime or time column (see iso_cells), from its vector's "iso8601".
iso_cells* iso_cells_of(SEXP v, write_kind kind, R_xlen_t j) {
  SEXP layout = Rf_getAttrib(v, Rf_install("iso8601"));
  auto member = [&](const char* name) {
    SEXP names = Rf_getAttrib(layout, R_NamesSymbol);
    for (R_xlen_t k = 0; TYPEOF(layout) == VECSXP && TYPEOF(names) == STRSXP && k < Rf_xlength(layout); ++k) {
      if (std::strcmp(R_CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(layout, k);
    }
    return R_NilValue;
  };
  SEXP unit = member("unit"), digits = member("digits"), zone = member("zone"), offset = member("offset");
  if (TYPEOF(v) != REALSXP || TYPEOF(unit) != STRSXP || Rf_xlength(unit) != 1 || STRING_ELT(unit, 0) == NA_STRING ||
      TYPEOF(digits) != INTSXP || Rf_xlength(digits) != 1 || INTEGER(digits)[0] < 0 || INTEGER(digits)[0] > 300 ||
      TYPEOF(zone) != STRSXP || Rf_xlength(zone) != 1 || TYPEOF(offset) != REALSXP ||
      Rf_xlength(offset) != (STRING_ELT(zone, 0) == NA_STRING ? Rf_xlength(v) : 1)) {
    bv::fail("A %s column (column %lld) must be a double vector with its layout in \"iso8601\"",
             kind == WRITE_DATE ? "date" : kind == WRITE_DATETIME ? "datetime" : "time", static_cast<long long>(j + 1));
  }
  auto* c = reinterpret_cast<iso_cells*>(R_alloc(1, sizeof(iso_cells)));
  c->type = kind == WRITE_DATE ? ISO_DATE : kind == WRITE_DATETIME ? ISO_DATETIME : ISO_TIME;
  c->unit = iso_unit_named(R_CHAR(STRING_ELT(unit, 0)));
  c->digits = INTEGER(digits)[0];
  SEXP z = STRING_ELT(zone, 0);
  c->zone = z == NA_STRING ? nullptr : R_CHAR(z);
  c->zone_length = z == NA_STRING ? 0 : static_cast<std::size_t>(LENGTH(z));
  c->offsets = REAL(offset);
  // R refuses these before it writes; the calendar is worked out only within iso_day_limit
  const double* values = REAL(v);
  for (R_xlen_t r = 0; r < Rf_xlength(v); ++r) {
    double shift = c->type == ISO_DATETIME ? c->offsets[c->zone == nullptr ? r : 0] : 0;
    double days = c->type == ISO_DATE ? values[r] : c->type == ISO_DATETIME ? (values[r] + shift) / 86400 : 0;
    if (std::isinf(values[r]) || std::fabs(days) >= iso_day_limit) {
      bv::fail("Dates and times that are infinite or more than a trillion years from 1970 cannot be written as ISO "
               "8601 text (column %lld)", static_cast<long long>(j + 1));
    }
  }
  return c;
}

// A column written as the text of its JSON values must hold nothing else: each string one JSON
// number, string, true or false (NA is null), so that the text written is valid whatever it holds.
void check_cell_texts(SEXP v, const char* name) {
  if (TYPEOF(v) != STRSXP) bv::fail("Column %s is written as the text of its values, which must be strings", name);
  for (R_xlen_t r = 0; r < Rf_xlength(v); ++r) {
    SEXP s = STRING_ELT(v, r);
    if (s != NA_STRING && !json_scalar_text(R_CHAR(s), static_cast<std::size_t>(LENGTH(s)))) {
      bv::fail("Column %s, row %lld: \"%.40s\" is not the text of a JSON value", name, static_cast<long long>(r + 1), R_CHAR(s));
    }
  }
}

void plan_rows(SEXP meta, SEXP columns, SEXP data, SEXP kinds, row_plan* plan) {
  if (TYPEOF(data) == VECSXP && (TYPEOF(kinds) != STRSXP || Rf_xlength(kinds) != Rf_xlength(data))) {
    bv::fail("`kinds` must be a character vector with one kind per data column");
  }
  R_xlen_t nkinds = TYPEOF(kinds) == STRSXP ? Rf_xlength(kinds) : 0;
  auto* written = reinterpret_cast<write_kind*>(R_alloc(static_cast<size_t>(nkinds) + 1, sizeof(write_kind)));
  for (R_xlen_t j = 0; j < nkinds; ++j) written[j] = write_kind_of(kinds, j);
  SEXP decimal = R_NilValue;
  unwind_protect([&] {
    decimal = Rf_allocVector(LGLSXP, nkinds);
    for (R_xlen_t j = 0; j < nkinds; ++j) LOGICAL(decimal)[j] = written[j] == WRITE_DECIMAL;
  });
  Rf_protect(decimal);  // for the checks only; a failure there leaves through R's error, which pops it
  check_inputs(meta, columns, data, decimal);
  Rf_unprotect(1);
  unwind_protect([&] { check_strings(meta, columns, data); });
  R_xlen_t ncols = Rf_xlength(data);
  plan->ncols = ncols;
  plan->nrows = ncols >= 1 ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;
  auto* sources = reinterpret_cast<column_source*>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(column_source)));
  for (R_xlen_t j = 0; j < ncols; ++j) {
    sources[j] = source_of(VECTOR_ELT(data, j), written[j] == WRITE_DECIMAL, true);
    if (sources[j].kind == CELL_REAL && written[j] == WRITE_WHOLE) sources[j].kind = CELL_WHOLE_REAL;
  }
  auto* isos = reinterpret_cast<iso_cells**>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(iso_cells*)));
  for (R_xlen_t j = 0; j < ncols; ++j) {
    bool iso = written[j] == WRITE_DATE || written[j] == WRITE_DATETIME || written[j] == WRITE_TIME;
    isos[j] = iso ? iso_cells_of(VECTOR_ELT(data, j), written[j], j) : nullptr;
  }
  auto* verbatim = reinterpret_cast<bool*>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(bool)));
  for (R_xlen_t j = 0; j < ncols; ++j) {
    verbatim[j] = written[j] == WRITE_CELL;
    if (verbatim[j]) check_cell_texts(VECTOR_ELT(data, j), data_column_name(columns, data, j));
  }
  plan->sources = sources;
  plan->isos = isos;
  plan->verbatim = verbatim;
}


// ---- rows in blocks, formatted by threads ---------------------------------------------------------
// The rows are cut into blocks of a number of rows that depends only on the number of columns (so a
// .dsjc's bytes are the same whatever the thread count). A batch of blocks, one per thread, goes
// through three steps: on R's thread, every string cell's UTF-8 text is fetched (R's strings cannot
// be read off it); the threads format their blocks into their own buffers (and, for a .dsjc, deflate
// them: see put_deflate_piece); R's thread then writes the blocks in row order and answers Ctrl-C.

// How rows are written: `form` (LAYOUT_NDJSON for a .dsjc), and for a .dsjc its framing, level and
// the message a compression failure takes. `block_rows` 0 for the default.
struct row_options {
  layout form = LAYOUT_JSON;
  bool dsjc = false;
  bool gzip = false;
  int level = 9;
  const char* failed = msg::dsjc_write_failed;
  int threads = 1;
  R_xlen_t block_rows = 0;
};

// What the compressed rows of one output keep from batch to batch: the text's check value and its
// last 32 KiB (the next piece's dictionary).
struct packed_state {
  text_check check;
  std::string window;
  explicit packed_state(bool gzip) : check(gzip) {}
};

struct row_block {
  R_xlen_t first = 0;
  R_xlen_t count = 0;
  std::vector<text_ref> texts;  // the string cells, a run of `count` per column with strings
  std::unique_ptr<string_cache[]> caches;  // one per column with strings, kept from batch to batch
  byte_buf_owner text;
  byte_buf_owner packed;
  std::string dictionary;
  uLong check = 0;
  R_xlen_t refused = -1;  // the first column whose value cannot be written
};

// About 1 MiB of text at 8 bytes a cell.
R_xlen_t default_block_rows(R_xlen_t ncols) {
  return std::max<R_xlen_t>(64, std::min<R_xlen_t>(16384, 131072 / std::max<R_xlen_t>(ncols, 1)));
}

// Writes the plan's rows, the first being the output's row `rows_before` (which says the first one's
// separator), handing each block's text (or its deflated piece, the check value and window kept in
// `packed`) to `emit` in row order. A value that cannot be written calls `refuse` with its column,
// the first in row order whatever the threads. `progress` (NULL or an R function) is called with the
// rows written so far and the plan's rows after each batch of blocks: a few times a second at most
// on a large write, since a batch is about a MiB of text per thread.
template <typename Emit, typename Refuse>
void write_rows(const row_plan& plan, const row_options& options, std::uint64_t rows_before, packed_state* packed,
                Emit&& emit, Refuse&& refuse, SEXP progress = R_NilValue) {
  R_xlen_t nrows = plan.nrows, ncols = plan.ncols;
  if (nrows == 0) return;
  R_xlen_t per_block = options.block_rows > 0 ? options.block_rows : default_block_rows(ncols);
  R_xlen_t nblocks = (nrows - 1) / per_block + 1;
  std::size_t slots = static_cast<std::size_t>(std::min<R_xlen_t>(nblocks, std::max(options.threads, 1)));
  std::vector<R_xlen_t> text_columns;
  for (R_xlen_t j = 0; j < ncols; ++j) {
    if (plan.sources[j].strings != nullptr) text_columns.push_back(j);
  }
  std::size_t ntext = text_columns.size();
  std::vector<row_block> blocks(slots);
  for (row_block& block : blocks) {
    if (ntext > 0) block.caches.reset(new string_cache[ntext]());
  }
  bool pretty = options.form == LAYOUT_JSON_PRETTY;
  const char* separator = options.form == LAYOUT_NDJSON ? "\n" : pretty ? ",\n" : ",";
  std::size_t separator_length = std::strlen(separator);

  auto format = [&](std::size_t k) {
    row_block& block = blocks[k];
    std::vector<const text_ref*> texts(static_cast<std::size_t>(ncols), nullptr);
    std::vector<string_cache*> caches(static_cast<std::size_t>(ncols), nullptr);
    for (std::size_t t = 0; t < ntext; ++t) {
      texts[static_cast<std::size_t>(text_columns[t])] = block.texts.data() + t * static_cast<std::size_t>(block.count);
      caches[static_cast<std::size_t>(text_columns[t])] = &block.caches[t];
    }
    block_cells cells{plan.sources, ncols, texts.data(), caches.data(), plan.isos, plan.verbatim};
    byte_buf* out = &block.text.buf;
    for (R_xlen_t i = 0; i < block.count; ++i) {
      R_xlen_t r = block.first + i;
      if (rows_before + static_cast<std::uint64_t>(r) > 0 || options.form == LAYOUT_NDJSON) {
        put(out, separator, separator_length);
      } else if (pretty) {
        put(out, "\n", 1);
      }
      R_xlen_t refused = put_row(out, cells, r, i, pretty);
      if (refused >= 0) {
        block.refused = refused;
        return;
      }
    }
    if (options.dsjc) block.check = check_of(options.gzip, reinterpret_cast<const char*>(out->storage), out->length);
  };
  auto deflate_block = [&](std::size_t k) {
    row_block& block = blocks[k];
    put_deflate_piece(&block.packed.buf, reinterpret_cast<const char*>(block.text.buf.storage), block.text.buf.length,
                      block.dictionary, options.level, false, options.failed);
  };

  const void* vmax = vmaxget();
  for (R_xlen_t b0 = 0; b0 < nblocks; b0 += static_cast<R_xlen_t>(slots)) {
    std::size_t batch = static_cast<std::size_t>(std::min<R_xlen_t>(static_cast<R_xlen_t>(slots), nblocks - b0));
    for (std::size_t k = 0; k < batch; ++k) {
      row_block& block = blocks[k];
      block.first = (b0 + static_cast<R_xlen_t>(k)) * per_block;
      block.count = std::min(per_block, nrows - block.first);
      block.texts.resize(ntext * static_cast<std::size_t>(block.count));
      block.text.buf.length = 0;
      block.packed.buf.length = 0;
      block.refused = -1;
    }
    unwind_protect([&] {
      R_CheckUserInterrupt();
      vmaxset(vmax);  // R's copies of translated strings, of the batch before
      for (std::size_t k = 0; k < batch; ++k) {
        row_block& block = blocks[k];
        for (std::size_t t = 0; t < ntext; ++t) {
          const column_source& col = plan.sources[text_columns[t]];
          text_ref* refs = block.texts.data() + t * static_cast<std::size_t>(block.count);
          text_ref last{nullptr, nullptr, 0};
          for (R_xlen_t i = 0; i < block.count; ++i) {
            cell_value v = cell_at(col, block.first + i);
            if (v.kind != VALUE_STRING) continue;
            if (v.string != last.key) {
              const char* utf8 = Rf_translateCharUTF8(v.string);
              std::size_t n = utf8 == R_CHAR(v.string) ? static_cast<std::size_t>(LENGTH(v.string)) : std::strlen(utf8);
              last = text_ref{v.string, utf8, n};
            }
            refs[i] = last;
          }
        }
      }
    });
    parallel_for(batch, options.threads, format);
    for (std::size_t k = 0; k < batch; ++k) {
      if (blocks[k].refused >= 0) unwind_protect([&] { refuse(blocks[k].refused); });
    }
    if (packed != nullptr) {
      for (std::size_t k = 0; k < batch; ++k) {
        row_block& block = blocks[k];
        block.dictionary = packed->window;
        slide_window(&packed->window, reinterpret_cast<const char*>(block.text.buf.storage), block.text.buf.length);
      }
      parallel_for(batch, options.threads, deflate_block);
    }
    for (std::size_t k = 0; k < batch; ++k) {
      row_block& block = blocks[k];
      if (packed != nullptr) {
        packed->check.add(block.check, block.text.buf.length);
        emit(block.packed.buf);
      } else {
        emit(block.text.buf);
      }
    }
    if (progress != R_NilValue) {
      double done = static_cast<double>(std::min(nrows, (b0 + static_cast<R_xlen_t>(batch)) * per_block));
      unwind_protect([&] { call_progress(progress, done, static_cast<double>(nrows)); });
    }
  }
}

// The last piece of a .dsjc's rows: the newline that ends the text, and the stream's end.
void end_rows(packed_state* packed, byte_buf* out, const row_options& options) {
  put_deflate_piece(out, "\n", 1, packed->window, options.level, true, options.failed);
  packed->check.add(check_of(options.gzip, "\n", 1), 1);
}

}  // namespace

}  // namespace bv

namespace bv {

// What a write produces, from the R arguments every writer takes alike.
struct output_format {
  bool dsjc;
  bool gzip;
  int level;
  layout form;
};

static output_format output_format_of(SEXP encoding, SEXP pretty, SEXP compression, SEXP level) {
  const char* enc = R_CHAR(string_arg(encoding, "encoding"));
  output_format f{};
  f.dsjc = std::strcmp(enc, "dsjc") == 0;
  if (!f.dsjc && std::strcmp(enc, "json") != 0 && std::strcmp(enc, "ndjson") != 0) {
    fail("`encoding` must be \"json\", \"ndjson\" or \"dsjc\"");
  }
  if (TYPEOF(pretty) != LGLSXP || Rf_xlength(pretty) < 1) fail(msg::pretty_not_flag);
  f.form = std::strcmp(enc, "json") == 0 ? (LOGICAL(pretty)[0] != 0 ? LAYOUT_JSON_PRETTY : LAYOUT_JSON)
                                         : LAYOUT_NDJSON;
  const char* framing = R_CHAR(string_arg(compression, "compression"));
  f.gzip = std::strcmp(framing, "gzip") == 0;
  if (!f.gzip && std::strcmp(framing, "zlib") != 0) fail("`compression` must be \"zlib\" or \"gzip\"");
  if (TYPEOF(level) != INTSXP || Rf_xlength(level) < 1) fail(msg::level_not_integer);
  f.level = INTEGER(level)[0];
  return f;
}

// A whole number in [low, high] given as an integer or a double.
static int count_arg(SEXP x, const char* what, int low, int high) {
  double v = NA_REAL;
  if (TYPEOF(x) == INTSXP && Rf_xlength(x) == 1 && INTEGER(x)[0] != NA_INTEGER) v = INTEGER(x)[0];
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) == 1) v = REAL(x)[0];
  if (ISNAN(v) || v != std::trunc(v) || v < low || v > high) fail("`%s` must be a whole number from %d to %d", what, low, high);
  return static_cast<int>(v);
}

static row_options row_options_of(const output_format& f, SEXP threads, SEXP block_rows) {
  row_options o;
  o.form = f.form;
  o.dsjc = f.dsjc;
  o.gzip = f.gzip;
  o.level = f.level;
  o.threads = count_arg(threads, "threads", 1, most_threads);
  o.block_rows = count_arg(block_rows, "block_rows", 0, INT_MAX);
  return o;
}

}  // namespace bv

// The streaming writer. `kinds` how each data column is written (see write_kind_of); `encoding`
// "json", "ndjson" or "dsjc"; `pretty` (json) indents four spaces per level; `compression` "zlib" or
// "gzip" framing of the deflate stream (dsjc) at `level`; `path` NULL to return the text (a string)
// or the compressed bytes (a raw vector), else the file to write (in the session's encoding);
// `threads` how many threads format (and deflate) the rows; `block_rows` the rows of a block (0 for
// the default; a test makes blocks small). The text is what C_write_dsjson and C_write_dsndjson give
// for the same arguments, and what C_write_dsjc's stream inflates to.
extern "C" SEXP C_write_dataset(SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP encoding, SEXP pretty,
                                SEXP compression, SEXP level, SEXP path, SEXP threads, SEXP block_rows,
                                SEXP progress) {
  return bv::boundary([&] {
    bv::progress_arg(progress);
    bv::output_format format = bv::output_format_of(encoding, pretty, compression, level);
    bv::row_options options = bv::row_options_of(format, threads, block_rows);
    bool dsjc = format.dsjc;
    bv::layout form = format.form;

    bv::stream_output output;
    const char* native_name = nullptr;
    if (path != R_NilValue && Rf_xlength(path) > 0) {
      SEXP first = bv::string_arg(path, "path");
      if (first == NA_STRING) bv::fail(bv::msg::path_is_na);
      bv::unwind_protect([&] {
        native_name = Rf_translateChar(first);
        output.file_name = Rf_translateCharUTF8(first);
      });
    }

    bv::row_plan plan;
    bv::plan_rows(meta, columns, data, kinds, &plan);
    bv::header_text header;
    bv::make_header(meta, columns, form, &header);

#ifdef SIGXFSZ
    // a file-size limit (ulimit -f) is then an error the writer reports (EFBIG), not a signal that ends R
    bv::ignored_signal keep_signal(SIGXFSZ);
#endif
    if (native_name != nullptr) bv::open_stream_output(&output, native_name);
    bool to_file = static_cast<bool>(output.file);
    bv::byte_buf* out = &output.out.buf;
    auto refuse_value = [&](R_xlen_t j) {
      char number[24];
      const char* name = bv::data_column_name(columns, data, j);
      if (*name == '\0') {
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(j + 1));
        name = number;
      }
      std::string why = bv::infinite_message(name);
      if (to_file) bv::fail(bv::msg::file_write_failed, output.file_name, why.c_str());
      bv::fail(bv::msg::serialize_failed, why.c_str());
    };
    auto emit = [&](const bv::byte_buf& bytes) { output.emit(bytes.storage, bytes.length); };

    if (dsjc) {
      options.failed = to_file ? bv::msg::dsjc_write_failed : bv::msg::dsjc_build_failed;
      bv::packed_state packed(format.gzip);
      bv::put_stream_head(out, header.text.get(), header.length, format.level, format.gzip, options.failed);
      packed.check.add(bv::check_of(format.gzip, header.text.get(), header.length), header.length);
      bv::slide_window(&packed.window, header.text.get(), header.length);
      header.text.reset();
      bv::write_rows(plan, options, 0, &packed, emit, refuse_value, progress);
      bv::end_rows(&packed, out, options);
      bv::put_stream_trailer(out, packed.check);
    } else {
      size_t head = form == bv::LAYOUT_NDJSON ? header.length : bv::rows_splice(header, form);
      bv::put(out, header.text.get(), head);
      bv::write_rows(plan, options, 0, nullptr, emit, refuse_value, progress);
      if (form == bv::LAYOUT_NDJSON) {
        if (to_file) bv::put(out, "\n", 1);
      } else {
        if (form == bv::LAYOUT_JSON_PRETTY && plan.nrows > 0) bv::put(out, "\n    ", 5);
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


// ---- the chunked writer -------------------------------------------------------------------------
// A write that takes its rows a data frame at a time. `records` is known only at the end, so the
// header is written first with `records` as a number right-aligned in a field of blanks (JSON allows
// blanks before a value), patched in place when the writer closes. The field's place is the one the
// header's builder reports, never found by looking at the text (a nested "records" member, such as a
// system extension's, is no count of rows). In a compressed stream the field is a stored block of its
// own: the framing's header, the metadata line up to the field deflated and flushed to a byte
// boundary, the field stored as it is, the rest of the line deflated by itself (no dictionary: the
// field's digits are not known yet), then the rows' pieces and, at the close, the trailer from the
// parts' combined check value. The target is the only file: nothing is copied at the close, so the
// write needs room for the target alone.

namespace bv {

namespace {

struct chunked_writer {
  layout form = LAYOUT_JSON;
  bool dsjc = false;
  bool gzip = false;
  int level = 9;
  row_options options;
  std::string file_name;  // the target as the user named it, for messages (UTF-8)
  std::string target_name;  // the temporary target's native path
  stream_output output;  // the temporary target
  std::string tail;  // json: the text after the rows
  long records_at = -1;  // where the reserved field starts in the file
  std::uint64_t rows = 0;
  std::string header;  // dsjc: the metadata line, `records` still to be set
  std::size_t records_in_header = 0;  // dsjc: where the field starts in the line
  packed_state packed{false};  // dsjc: the rows' check value and last 32 KiB
  bool broken = false;
};

chunked_writer* writer_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) bv::fail("not a chunked writer");
  auto* w = static_cast<chunked_writer*>(R_ExternalPtrAddr(ptr));
  if (w == nullptr) bv::fail("the chunked writer is closed");
  if (w->broken) bv::fail("the chunked writer failed earlier and wrote nothing since");
  return w;
}

void finalize_writer(SEXP ptr) {
  delete static_cast<chunked_writer*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

std::string records_field(std::uint64_t n, bool padded) {
  char digits[32];
  std::snprintf(digits, sizeof digits, padded ? "%20llu" : "%llu", static_cast<unsigned long long>(n));
  return digits;
}

void write_bytes(stream_output* output, const char* bytes, std::size_t count) {
  put(&output->out.buf, bytes, count);
  output->maybe_write_out();
}

// A stored deflate block holding `count` bytes as they are (count < 65536), starting at a byte
// boundary: one byte of block header (not last, stored), then the length and its complement.
void put_stored_block(byte_buf* out, const char* bytes, std::size_t count) {
  const unsigned char head[5] = {0, static_cast<unsigned char>(count & 0xff), static_cast<unsigned char>(count >> 8),
                                 static_cast<unsigned char>(~count & 0xff), static_cast<unsigned char>((~count >> 8) & 0xff)};
  put(out, reinterpret_cast<const char*>(head), sizeof head);
  put(out, bytes, count);
}

// The compressed stream's end: the rows' last piece, and the trailer from the check value of the
// metadata line as it now reads and of the rows.
void finish_dsjc(chunked_writer* w, const std::string& field) {
  end_rows(&w->packed, &w->output.out.buf, w->options);
  std::string line = w->header;
  line.replace(w->records_in_header, field.size(), field);
  text_check whole(w->gzip);
  whole.add(check_of(w->gzip, line.data(), line.size()), line.size());
  whole.add(w->packed.check.value, w->packed.check.length);
  put_stream_trailer(&w->output.out.buf, whole);
}

}  // namespace

}  // namespace bv

// Opens a chunked write: `meta`, `columns`, `data` (no rows) and `kinds` as C_write_dataset takes
// them (`records` is set at the close); `encoding`, `pretty`, `compression` and `level` likewise; `path` the temporary target,
// a native path the caller removes on failure.
extern "C" SEXP C_writer_open(SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP encoding, SEXP pretty, SEXP compression, SEXP level,
                              SEXP path, SEXP label, SEXP threads, SEXP block_rows) {
  return bv::boundary([&] {
    bv::output_format format = bv::output_format_of(encoding, pretty, compression, level);
    bool dsjc = format.dsjc;

    std::unique_ptr<bv::chunked_writer> owned(new bv::chunked_writer());
    bv::chunked_writer* w = owned.get();
    w->dsjc = dsjc;
    w->gzip = format.gzip;
    w->level = format.level;
    w->form = format.form;
    w->options = bv::row_options_of(format, threads, block_rows);
    w->packed = bv::packed_state(format.gzip);
    SEXP target = bv::string_arg(path, "path");
    SEXP named = bv::string_arg(label, "label");
    bv::unwind_protect([&] {
      w->file_name = Rf_translateCharUTF8(named);
      w->target_name = Rf_translateChar(target);
    });
    w->output.file_name = w->file_name.c_str();
    bv::row_plan plan;
    bv::plan_rows(meta, columns, data, kinds, &plan);
    bv::header_text header;
    bv::text_span records;
    bv::make_header(meta, columns, w->form, &header, &records);
    std::size_t at = records.at, count = records.length;
    std::size_t head = w->form == bv::LAYOUT_NDJSON ? header.length : bv::rows_splice(header, w->form);
    std::string text(header.text.get(), header.length);
    header.text.reset();
    // `records` comes before the rows, so the splice moves by the field's added width
    std::string field = bv::records_field(0, true);
    text.replace(at, count, field);
    head += field.size() - count;
    bv::open_stream_output(&w->output, w->target_name.c_str());
    bv::byte_buf* out = &w->output.out.buf;
    if (dsjc) {
      const char* failed = bv::msg::dsjc_write_failed;
      w->header = text;
      w->records_in_header = at;
      bv::put_stream_head(out, text.data(), at, w->level, w->gzip, failed);
      w->records_at = static_cast<long>(out->length + 5);
      bv::put_stored_block(out, field.data(), field.size());
      bv::put_deflate_piece(out, text.data() + at + field.size(), text.size() - at - field.size(), std::string(),
                            w->level, false, failed);
    } else {
      w->tail = text.substr(head);
      w->records_at = static_cast<long>(at);
      bv::put(out, text.data(), head);
    }
    SEXP ptr = R_NilValue;
    bv::unwind_protect([&] {
      ptr = R_MakeExternalPtr(w, R_NilValue, R_NilValue);
      R_RegisterCFinalizerEx(ptr, bv::finalize_writer, TRUE);
    });
    owned.release();
    return ptr;
  });
}

// Appends the rows of `data` (checked against `meta` and `columns` as a whole write checks them;
// `kinds` as C_write_dataset takes them). Any failure leaves the writer broken: the caller discards it.
extern "C" SEXP C_writer_rows(SEXP ptr, SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP progress) {
  return bv::boundary([&] {
    bv::progress_arg(progress);
    bv::chunked_writer* w = bv::writer_of(ptr);
    w->broken = true;
    bv::row_plan plan;
    bv::plan_rows(meta, columns, data, kinds, &plan);
#ifdef SIGXFSZ
    bv::ignored_signal keep_signal(SIGXFSZ);
#endif
    auto refuse = [&](R_xlen_t j) {
      std::string why = bv::infinite_message(bv::data_column_name(columns, data, j));
      bv::fail(bv::msg::file_write_failed, w->file_name.c_str(), why.c_str());
    };
    auto emit = [&](const bv::byte_buf& bytes) { w->output.emit(bytes.storage, bytes.length); };
    bv::write_rows(plan, w->options, w->rows, w->dsjc ? &w->packed : nullptr, emit, refuse, progress);
    w->rows += static_cast<std::uint64_t>(plan.nrows);
    w->broken = false;
    return R_NilValue;
  });
}

// Finishes the file and releases the writer: the number of rows written (a double).
extern "C" SEXP C_writer_close(SEXP ptr) {
  return bv::boundary([&] {
    bv::chunked_writer* w = bv::writer_of(ptr);
    w->broken = true;
#ifdef SIGXFSZ
    bv::ignored_signal keep_signal(SIGXFSZ);
#endif
    std::string field = bv::records_field(w->rows, true);
    bv::byte_buf* out = &w->output.out.buf;
    if (w->dsjc) {
      bv::finish_dsjc(w, field);
    } else if (w->form == bv::LAYOUT_NDJSON) {
      bv::put(out, "\n", 1);
    } else {
      if (w->form == bv::LAYOUT_JSON_PRETTY && w->rows > 0) bv::put(out, "\n    ", 5);
      bv::put(out, w->tail.data(), w->tail.size());
    }
    w->output.write_out();
    errno = 0;
    if (std::fseek(w->output.file.get(), w->records_at, SEEK_SET) != 0) w->output.fail_write();
    bv::write_bytes(&w->output, field.data(), field.size());
    w->output.close();
    double rows = static_cast<double>(w->rows);
    bv::finalize_writer(ptr);
    return Rf_ScalarReal(rows);
  });
}

// Releases a writer without finishing it (its files stay for the caller to remove); harmless twice.
extern "C" SEXP C_writer_discard(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) bv::finalize_writer(ptr);
  return R_NilValue;
}

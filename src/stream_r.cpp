// The streaming writer's R glue: the cells of R's vectors as JSON text, and the write of one dataset
// (C_write_dataset) to a string, a raw vector or a file.
#include "stream.h"
#include "base_messages.h"
#include "base_signals.h"
#include "base_zlib.h"
#include "model_doc_header.h"
#include "model_values.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace bv {

namespace {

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

const char row_indent[] = "        [";
const char cell_indent[] = "\n            ";

// One row's array: compact, or as yyjson's pretty layout puts it inside "rows" (depth 2). -1, or
// the column whose value cannot be written.
R_xlen_t put_row(byte_buf* out, const column_source* cols, string_cache* const* caches, R_xlen_t ncols, R_xlen_t r,
             bool pretty) {
  if (pretty) {
    put(out, row_indent, sizeof row_indent - 1);
    for (R_xlen_t j = 0; j < ncols; ++j) {
      if (j > 0) put(out, ",", 1);
      put(out, cell_indent, sizeof cell_indent - 1);
      if (!put_cell(out, cols[j], caches[j], r)) return j;
    }
    if (ncols > 0) put(out, "\n        ", 9);
    put(out, "]", 1);
    return -1;
  }
  put(out, "[", 1);
  for (R_xlen_t j = 0; j < ncols; ++j) {
    if (j > 0) put(out, ",", 1);
    if (!put_cell(out, cols[j], caches[j], r)) return j;
  }
  put(out, "]", 1);
  return -1;
}

void make_header(SEXP meta, SEXP columns, layout form, header_text* header) {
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
}

const R_xlen_t interrupt_rows = 4096;

// How the cells of each data column are written, from R's `kinds`: one of "auto" (as the column's R
// type says), "decimal" (decimal strings) or "whole" (a double column whose whole values are written
// as integers) per data column. Fills `decimal` (a logical vector R made, one flag per column) for
// the input checks the document builder makes too.
enum write_kind { WRITE_AUTO, WRITE_DECIMAL, WRITE_WHOLE };

write_kind write_kind_of(SEXP kinds, R_xlen_t j) {
  SEXP kind = STRING_ELT(kinds, j);
  if (kind != NA_STRING) {
    if (std::strcmp(R_CHAR(kind), "auto") == 0) return WRITE_AUTO;
    if (std::strcmp(R_CHAR(kind), "decimal") == 0) return WRITE_DECIMAL;
    if (std::strcmp(R_CHAR(kind), "whole") == 0) return WRITE_WHOLE;
  }
  bv::fail("`kinds` must hold \"auto\", \"decimal\" or \"whole\" for each data column, not \"%s\" (column %lld)",
           kind == NA_STRING ? "NA" : R_CHAR(kind), static_cast<long long>(j + 1));
}

// The cells of one data frame ready to write: every input checked (as the document builder checks
// them, and every string), each column's source and string cache. The sources live in R's transient
// memory, the caches with the plan; a cache is good only while the strings it points at live.
struct row_plan {
  R_xlen_t ncols = 0;
  R_xlen_t nrows = 0;
  column_source* sources = nullptr;
  string_cache** caches = nullptr;
  std::unique_ptr<string_cache[]> cache_block;
};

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
  auto* caches = reinterpret_cast<string_cache**>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(string_cache*)));
  R_xlen_t string_columns = 0;
  for (R_xlen_t j = 0; j < ncols; ++j) string_columns += sources[j].strings != nullptr;
  if (string_columns > 0) plan->cache_block.reset(new string_cache[static_cast<size_t>(string_columns)]());
  for (R_xlen_t j = 0, k = 0; j < ncols; ++j) caches[j] = sources[j].strings != nullptr ? &plan->cache_block[k++] : nullptr;
  plan->sources = sources;
  plan->caches = caches;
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

}  // namespace bv

// The streaming writer. `kinds` how each data column is written (see write_kind_of); `encoding` "json", "ndjson" or "dsjc"; `pretty` (json) indents four spaces per
// level; `compression` "zlib" or "gzip" framing of the deflate stream (dsjc) at `level`; `path` NULL
// to return the text (a string) or the compressed bytes (a raw vector), else the file to write (in
// the session's encoding). The output is what C_write_dsjson, C_write_dsndjson and C_write_dsjc give
// for the same arguments (zlib framing).
extern "C" SEXP C_write_dataset(SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP encoding, SEXP pretty,
                                SEXP compression, SEXP level, SEXP path) {
  return bv::boundary([&] {
    bv::output_format format = bv::output_format_of(encoding, pretty, compression, level);
    bool dsjc = format.dsjc, gzip = format.gzip;
    bv::layout form = format.form;
    int compression_level = format.level;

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
    R_xlen_t ncols = plan.ncols, nrows = plan.nrows;
    bv::column_source* sources = plan.sources;
    bv::string_cache** caches = plan.caches;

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

    if (dsjc) {
      const char* failed = to_file ? bv::msg::dsjc_write_failed
                                   : bv::msg::dsjc_build_failed;
      bv::deflate_owner z;
      if (deflateInit2(&z.stream, compression_level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        bv::fail(bv::msg::deflate_init_failed);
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
          R_xlen_t refused = bv::put_row(row, sources, caches, ncols, r, false);
          if (refused >= 0) refuse_value(refused);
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
          R_xlen_t refused = bv::put_row(out, sources, caches, ncols, r, pretty_rows);
          if (refused >= 0) refuse_value(refused);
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


// ---- the chunked writer -------------------------------------------------------------------------
// A write that takes its rows a data frame at a time. `records` is known only at the end, so:
// Dataset-JSON and NDJSON write the header first with `records` as a number right-aligned in a field
// of blanks (JSON allows blanks before a value), patched in place when the writer closes. A
// compressed stream cannot be patched: its rows are deflated on their own (raw deflate) into a spool
// file, and at the close the target gets the framing's header, the metadata line deflated and flushed
// to a byte boundary, the spool's bytes, and a check value combined from the two parts. Every row is
// compressed once; the spool is only copied.

namespace bv {

namespace {

const int records_width = 20;  // the digits of the largest 64-bit count

struct chunked_writer {
  layout form = LAYOUT_JSON;
  bool dsjc = false;
  bool gzip = false;
  int level = 9;
  std::string file_name;  // the target as the user named it, for messages (UTF-8)
  std::string spool_name;  // dsjc: the spool's native path
  std::string target_name;  // dsjc: the temporary target's native path
  stream_output output;  // the temporary target, or the spool (dsjc)
  std::string tail;  // json: the text after the rows
  long records_at = -1;  // json, ndjson: where the reserved field starts in the file
  std::uint64_t rows = 0;
  std::string header;  // dsjc: the metadata line, `records` still to be set
  std::size_t records_in_header = 0;
  std::size_t records_length = 0;
  deflate_owner z;
  output_sink sink{nullptr, nullptr};
  std::unique_ptr<deflate_feeder> feeder;
  uLong check = 0;  // adler32 (zlib) or crc32 (gzip) of the rows' text
  std::uint64_t text_length = 0;
  bool broken = false;

  void feed(const char* bytes, std::uint64_t count, int flush) {
    // zlib's checksums take 32-bit lengths: a row of 4 GiB or more is summed in pieces
    for (std::uint64_t done = 0; done < count;) {
      uInt piece = static_cast<uInt>(std::min<std::uint64_t>(count - done, zlib_piece));
      const Bytef* at = reinterpret_cast<const Bytef*>(bytes + done);
      check = gzip ? crc32(check, at, piece) : adler32(check, at, piece);
      done += piece;
    }
    text_length += count;
    feeder->feed(bytes, count, flush);
  }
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

// Where the value of the top-level "records" starts and how long it is in a header's text. Inside a
// string every quote is escaped, so the first `"records":` followed by a number is the key.
void find_records(const char* text, std::size_t length, std::size_t* at, std::size_t* count) {
  static const char key[] = "\"records\":";
  const std::size_t key_length = sizeof key - 1;
  for (std::size_t i = 0; i + key_length <= length; ++i) {
    if (std::memcmp(text + i, key, key_length) != 0) continue;
    std::size_t j = i + key_length;
    while (j < length && text[j] == ' ') ++j;
    std::size_t k = j;
    while (k < length && text[k] >= '0' && text[k] <= '9') ++k;
    if (k > j) {
      *at = j;
      *count = k - j;
      return;
    }
  }
  bv::fail("the header has no records to set");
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

// The compressed target from the spool: see the note above.
void finish_dsjc(chunked_writer* w) {
  w->feed("\n", 1, Z_FINISH);
  w->z.active = false;
  deflateEnd(&w->z.stream);
  w->output.close();

  std::string line = w->header;
  line.replace(w->records_in_header, w->records_length, records_field(w->rows, false));
  const char* failed = msg::dsjc_write_failed;
  stream_output target;
  target.file_name = w->file_name.c_str();
  open_stream_output(&target, w->target_name.c_str());
  deflate_owner head;
  if (deflateInit2(&head.stream, w->level, Z_DEFLATED, w->gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    bv::fail(msg::deflate_init_failed);
  }
  head.active = true;
  output_sink sink{nullptr, &target.out.buf};
  deflate_feeder feeder(&head.stream, &sink, failed, w->level);
  feeder.feed(line.data(), line.size(), Z_SYNC_FLUSH);
  target.write_out();

  bv::file_ptr spool(std::fopen(w->spool_name.c_str(), "rb"));
  if (!spool) bv::fail(failed, w->file_name.c_str(), "the spool file is gone");
  std::unique_ptr<char[]> block(new char[stream_output::flush_size]);
  for (;;) {
    std::size_t n = std::fread(block.get(), 1, stream_output::flush_size, spool.get());
    if (n > 0) {
      errno = 0;
      if (std::fwrite(block.get(), 1, n, target.file.get()) != n) target.fail_write();
    }
    if (n < stream_output::flush_size) {
      if (std::ferror(spool.get())) bv::fail(failed, w->file_name.c_str(), "the spool file cannot be read");
      break;
    }
  }
  std::uint64_t total = line.size() + w->text_length;
  unsigned char trailer[8];
  std::size_t trailer_length;
  if (w->gzip) {
    uLong crc = crc32_combine(crc32(0, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())),
                              w->check, static_cast<z_off_t>(w->text_length));
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(total >> (8 * i));
    trailer_length = 8;
  } else {
    uLong sum = adler32_combine(adler32(1, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())),
                                w->check, static_cast<z_off_t>(w->text_length));
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(sum >> (8 * (3 - i)));
    trailer_length = 4;
  }
  put(&target.out.buf, reinterpret_cast<const char*>(trailer), trailer_length);
  target.close();
}

}  // namespace

}  // namespace bv

// Opens a chunked write: `meta`, `columns`, `data` (no rows) and `kinds` as C_write_dataset takes
// them (`records` is set at the close); `encoding`, `pretty`, `compression` and `level` likewise; `path` the temporary target and
// `spool` (dsjc) the spool file, both native paths the caller removes on failure.
extern "C" SEXP C_writer_open(SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP encoding, SEXP pretty, SEXP compression, SEXP level,
                              SEXP path, SEXP spool, SEXP label) {
  return bv::boundary([&] {
    bv::output_format format = bv::output_format_of(encoding, pretty, compression, level);
    bool dsjc = format.dsjc;

    std::unique_ptr<bv::chunked_writer> owned(new bv::chunked_writer());
    bv::chunked_writer* w = owned.get();
    w->dsjc = dsjc;
    w->gzip = format.gzip;
    w->level = format.level;
    w->form = format.form;
    SEXP target = bv::string_arg(path, "path");
    SEXP named = bv::string_arg(label, "label");
    bv::unwind_protect([&] {
      w->file_name = Rf_translateCharUTF8(named);
      w->target_name = Rf_translateChar(target);
      if (dsjc) w->spool_name = Rf_translateChar(bv::string_arg(spool, "spool"));
    });
    w->output.file_name = w->file_name.c_str();
    bv::row_plan plan;
    bv::plan_rows(meta, columns, data, kinds, &plan);
    bv::header_text header;
    bv::make_header(meta, columns, w->form, &header);
    std::size_t at = 0, count = 0;
    bv::find_records(header.text.get(), header.length, &at, &count);
    std::size_t head = w->form == bv::LAYOUT_NDJSON ? header.length : bv::rows_splice(header, w->form);
    std::string text(header.text.get(), header.length);
    header.text.reset();
    if (dsjc) {
      w->header = text;
      w->records_in_header = at;
      w->records_length = count;
      if (deflateInit2(&w->z.stream, w->level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        bv::fail(bv::msg::deflate_init_failed);
      }
      w->z.active = true;
      w->sink = bv::output_sink{nullptr, &w->output.out.buf};
      w->feeder.reset(new bv::deflate_feeder(&w->z.stream, &w->sink, bv::msg::dsjc_write_failed, w->level));
      w->check = w->gzip ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0);
      bv::open_stream_output(&w->output, w->spool_name.c_str());
    } else {
      // `records` comes before the rows, so the splice moves by the field's added width
      text.replace(at, count, bv::records_field(0, true));
      head += bv::records_width - count;
      w->tail = text.substr(head);
      w->records_at = static_cast<long>(at);
      bv::open_stream_output(&w->output, w->target_name.c_str());
      bv::put(&w->output.out.buf, text.data(), head);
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
extern "C" SEXP C_writer_rows(SEXP ptr, SEXP meta, SEXP columns, SEXP data, SEXP kinds) {
  return bv::boundary([&] {
    bv::chunked_writer* w = bv::writer_of(ptr);
    w->broken = true;
    bv::row_plan plan;
    bv::plan_rows(meta, columns, data, kinds, &plan);
    const void* vmax = vmaxget();
#ifdef SIGXFSZ
    bv::ignored_signal keep_signal(SIGXFSZ);
#endif
    bv::byte_buf* out = &w->output.out.buf;
    bool pretty_rows = w->form == bv::LAYOUT_JSON_PRETTY;
    bv::byte_buf_owner line;
    bv::unwind_protect([&] {
      for (R_xlen_t r = 0; r < plan.nrows; ++r) {
        if (r % bv::interrupt_rows == 0) {
          R_CheckUserInterrupt();
          vmaxset(vmax);
        }
        bv::byte_buf* row = w->dsjc ? &line.buf : out;
        if (w->dsjc) {
          row->length = 0;
        } else if (w->form == bv::LAYOUT_NDJSON) {
          bv::put(out, "\n", 1);
        } else if (w->rows > 0) {
          bv::put(out, pretty_rows ? ",\n" : ",", pretty_rows ? 2 : 1);
        } else if (pretty_rows) {
          bv::put(out, "\n", 1);
        }
        R_xlen_t refused = bv::put_row(row, plan.sources, plan.caches, plan.ncols, r, pretty_rows);
        if (refused >= 0) {
          std::string why = bv::infinite_message(bv::data_column_name(columns, data, refused));
          bv::fail(bv::msg::file_write_failed, w->file_name.c_str(), why.c_str());
        }
        if (w->dsjc) {
          w->feed("\n", 1, Z_NO_FLUSH);
          w->feed(reinterpret_cast<const char*>(row->storage), row->length, Z_NO_FLUSH);
        }
        w->output.maybe_write_out();
        ++w->rows;
      }
    });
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
    if (w->dsjc) {
      bv::finish_dsjc(w);
    } else {
      bv::byte_buf* out = &w->output.out.buf;
      if (w->form == bv::LAYOUT_NDJSON) {
        bv::put(out, "\n", 1);
      } else {
        if (w->form == bv::LAYOUT_JSON_PRETTY && w->rows > 0) bv::put(out, "\n    ", 5);
        bv::put(out, w->tail.data(), w->tail.size());
      }
      w->output.write_out();
      std::string field = bv::records_field(w->rows, true);
      errno = 0;
      if (std::fseek(w->output.file.get(), w->records_at, SEEK_SET) != 0) w->output.fail_write();
      bv::write_bytes(&w->output, field.data(), field.size());
      w->output.close();
    }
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

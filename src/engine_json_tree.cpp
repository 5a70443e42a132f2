// A JSON text as an R structure that keeps what the readers' dataset list loses: every member in its
// order, keys given twice, and each value's JSON type. Validation checks the metadata on it.
//
// Each value carries a "json_type" attribute ("object", "array", "string", "number", "boolean",
// "null"): an object is a named list (names may repeat), an array an unnamed list, a string a
// character scalar, a number a double scalar with its text as in the file in a "text" attribute, a
// boolean a logical scalar and null a logical NA. Containers deeper than `max_depth` are not
// converted: they become empty lists with their type and a "size" attribute (their member count), so
// that nesting of any depth costs nothing. The rows of a Dataset-JSON document can be left out the
// same way (`skip_rows`).
#include "engine_source.h"
#include "base_messages.h"
#include "base_files.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace bv {

void answer_interrupt();  // the reading engine's glue (engine_r.cpp)

namespace {

const char* const json_types[] = {"object", "array", "string", "number", "boolean", "null"};

// Values shared across the tree. A wide metadata line (100,000 columns) has half a million values;
// each column's description repeats the keys and often the values (dataType "string") of the one
// before it. Shared values are marked immutable: R copies them before any change.
struct tree_cache {
  SEXP last_keys = nullptr;  // the names of the last object converted
  SEXP strings[256] = {};    // recent string values, with their type, by a hash of their bytes
};

struct tree_symbols {
  SEXP json_type;
  SEXP text;
  SEXP size;
  // one string per name of json_types, shared by every value of its type
  SEXP types;
  tree_cache* cache;
};

SEXP shared_type_names() {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 6));
  for (int i = 0; i < 6; ++i) {
    SEXP name = Rf_mkString(json_types[i]);
    MARK_NOT_MUTABLE(name);
    SET_VECTOR_ELT(out, i, name);
  }
  Rf_unprotect(1);
  return out;
}

// A fresh logical scalar: Rf_ScalarLogical hands out R's shared TRUE, FALSE and NA, which must never
// be given attributes.
SEXP logical_value(int value) {
  SEXP out = Rf_allocVector(LGLSXP, 1);
  LOGICAL(out)[0] = value;
  return out;
}

// Marks `value` (protected by the caller) with its type.
void set_type(SEXP value, const char* name, const tree_symbols& sym) {
  int i = 0;
  while (i < 5 && std::strcmp(json_types[i], name) != 0) ++i;
  Rf_setAttrib(value, sym.json_type, VECTOR_ELT(sym.types, i));
}

SEXP string_value(const char* bytes, size_t length) {
  // R strings end at a NUL: a value holding \u0000 could not be shown as it is.
  if (std::memchr(bytes, 0, length) != nullptr) {
    fail("a string in the metadata holds a NUL character (\\u0000), which R strings cannot hold");
  }
  return utf8_string(bytes, length);
}

// A container left unconverted: its type and member count only.
SEXP summary_value(yyjson_val* value, const tree_symbols& sym) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 0));
  set_type(out, yyjson_is_obj(value) ? "object" : "array", sym);
  Rf_setAttrib(out, sym.size, Rf_ScalarReal(static_cast<double>(yyjson_get_len(value))));
  Rf_unprotect(1);
  return out;
}

// `last`, when it holds the keys of `value` in order; else nullptr.
SEXP same_keys(yyjson_val* value, SEXP last) {
  if (last == nullptr || static_cast<R_xlen_t>(yyjson_obj_size(value)) != Rf_xlength(last)) return nullptr;
  size_t idx, max;
  yyjson_val *key, *member;
  yyjson_obj_foreach(value, idx, max, key, member) {
    SEXP known = STRING_ELT(last, static_cast<R_xlen_t>(idx));
    size_t length = yyjson_get_len(key);
    if (static_cast<size_t>(LENGTH(known)) != length || std::memcmp(R_CHAR(known), yyjson_get_str(key), length) != 0) {
      return nullptr;
    }
  }
  (void)member;
  return last;
}

// The R value of `value`, unprotected. `depth` is 1 for the root. `skip_rows` applies to the members
// called "rows" of the root object.
SEXP convert(yyjson_val* value, int depth, int max_depth, bool skip_rows, const tree_symbols& sym) {
  switch (yyjson_get_type(value)) {
    case YYJSON_TYPE_OBJ: {
      if (depth > max_depth) return summary_value(value, sym);
      R_xlen_t n = static_cast<R_xlen_t>(yyjson_obj_size(value));
      SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
      SEXP names = same_keys(value, sym.cache->last_keys);
      if (names == nullptr) {
        names = Rf_allocVector(STRSXP, n);
        Rf_protect(names);
        size_t idx, max;
        yyjson_val *key, *member;
        yyjson_obj_foreach(value, idx, max, key, member) {
          SET_STRING_ELT(names, static_cast<R_xlen_t>(idx), string_value(yyjson_get_str(key), yyjson_get_len(key)));
        }
        MARK_NOT_MUTABLE(names);
      } else {
        Rf_protect(names);
      }
      size_t idx, max;
      yyjson_val *key, *member;
      yyjson_obj_foreach(value, idx, max, key, member) {
        bool rows = skip_rows && depth == 1 && yyjson_is_arr(member) && yyjson_equals_str(key, "rows");
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(idx),
                       rows ? summary_value(member, sym) : convert(member, depth + 1, max_depth, skip_rows, sym));
      }
      Rf_setAttrib(out, R_NamesSymbol, names);
      set_type(out, "object", sym);
      // kept for the next object: it is this one's names, and this one is in the tree
      sym.cache->last_keys = names;
      Rf_unprotect(2);
      return out;
    }
    case YYJSON_TYPE_ARR: {
      if (depth > max_depth) return summary_value(value, sym);
      R_xlen_t n = static_cast<R_xlen_t>(yyjson_arr_size(value));
      SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
      size_t idx, max;
      yyjson_val* element;
      yyjson_arr_foreach(value, idx, max, element) {
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(idx), convert(element, depth + 1, max_depth, skip_rows, sym));
      }
      set_type(out, "array", sym);
      Rf_unprotect(1);
      return out;
    }
    case YYJSON_TYPE_STR: {
      const char* bytes = yyjson_get_str(value);
      size_t length = yyjson_get_len(value);
      std::size_t slot = 0;
      for (size_t i = 0; i < length && i < 32; ++i) slot = slot * 31 + static_cast<unsigned char>(bytes[i]);
      slot = (slot + length) % 256;
      SEXP& cached = sym.cache->strings[slot];
      if (cached != nullptr) {
        SEXP text = STRING_ELT(cached, 0);
        if (static_cast<size_t>(LENGTH(text)) == length && std::memcmp(R_CHAR(text), bytes, length) == 0) return cached;
      }
      SEXP out = Rf_protect(Rf_ScalarString(string_value(bytes, length)));
      set_type(out, "string", sym);
      MARK_NOT_MUTABLE(out);
      // the value goes into the tree by the caller, which keeps it alive while it is cached
      cached = out;
      Rf_unprotect(1);
      return out;
    }
    case YYJSON_TYPE_RAW: {
      // numbers are read as raw text, which keeps them as written
      const char* text = yyjson_get_raw(value);
      double x = R_strtod(text, nullptr);
      if (!std::isfinite(x)) fail("the number %s in the metadata is beyond the range of a double", text);
      SEXP out = Rf_protect(Rf_ScalarReal(x));
      set_type(out, "number", sym);
      Rf_setAttrib(out, sym.text, Rf_mkString(text));
      Rf_unprotect(1);
      return out;
    }
    case YYJSON_TYPE_BOOL: {
      SEXP out = Rf_protect(logical_value(yyjson_get_bool(value) ? TRUE : FALSE));
      set_type(out, "boolean", sym);
      Rf_unprotect(1);
      return out;
    }
    default: {
      SEXP out = Rf_protect(logical_value(NA_LOGICAL));
      set_type(out, "null", sym);
      Rf_unprotect(1);
      return out;
    }
  }
}

bool blank(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != ' ' && bytes[i] != '\t') return false;
  }
  return true;
}

bool starts_with_bom(const char* bytes, std::size_t length) {
  return length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0;
}

// Opens `source` on the input: a path, or the bytes of a string or raw vector.
void open_input(byte_source* source, SEXP input, const char* from) {
  if (std::strcmp(from, "path") == 0) {
    source->open_file(R_CHAR(string_arg(input, "input")));
  } else if (std::strcmp(from, "text") == 0) {
    SEXP s = string_arg(input, "input");
    source->open_memory(reinterpret_cast<const unsigned char*>(R_CHAR(s)), static_cast<std::uint64_t>(LENGTH(s)));
  } else if (std::strcmp(from, "raw") == 0) {
    if (TYPEOF(input) != RAWSXP) fail("`input` must be a raw vector");
    source->open_memory(RAW(input), static_cast<std::uint64_t>(XLENGTH(input)));
  } else {
    fail("`from` must be \"text\", \"raw\" or \"path\"");
  }
}

// The metadata line of NDJSON or compressed content: the first line holding more than spaces and
// tabs, read as the reading engine reads it (framing undone, a byte order mark dropped, a carriage
// return before the feed dropped). Only the content up to that line is read.
struct metadata_line {
  byte_source source;
  std::unique_ptr<line_reader> lines;
  const char* text = nullptr;
  std::size_t length = 0;
  std::uint64_t number = 0;
  bool bom = false;
  bool document = false;  // compressed content that is a whole document, all of it in `text`
};

void read_metadata_line(metadata_line* m, SEXP input, const char* from, bool compressed) {
  {
    // the first bytes alone, to tell whether the line reader will drop a byte order mark
    byte_source peek;
    open_input(&peek, input, from);
    if (compressed) peek.expect_compressed();
    char head[3];
    std::size_t got = 0, n;
    while (got < 3 && (n = peek.read(head + got, 3 - got)) > 0) got += n;
    m->bom = starts_with_bom(head, got);
  }
  open_input(&m->source, input, from);
  m->source.poll = answer_interrupt;
  if (compressed) m->source.expect_compressed();
  bool document = false;
  if (compressed) {
    document = holds_document(&m->source, line_reader::default_limit);
    m->source.rewind();
    m->source.expect_compressed();
  }
  m->lines.reset(new line_reader(&m->source));
  if (compressed) {
    if (document) {
      m->lines->rest(&m->text, &m->length);
      m->document = true;
      return;
    }
  }
  for (;;) {
    if (!m->lines->next(&m->text, &m->length, &m->number)) fail(bv::msg::ndjson_empty);
    if (!blank(m->text, m->length)) return;
    m->source.passed_line();
  }
}

// The summary of the first `rows` member of a tree made from document_members(): its row count.
void count_rows(SEXP tree, double rows, const tree_symbols& sym) {
  SEXP names = Rf_getAttrib(tree, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(tree); ++i) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), "rows") != 0) continue;
    Rf_setAttrib(VECTOR_ELT(tree, i), sym.size, Rf_ScalarReal(rows));
    return;
  }
}

// The metadata of a document without parsing its rows: the members around the first `rows` array
// gathered by the scan the reading engine reads documents with (the rows passed over and counted),
// as the text of one object whose `rows` is an empty array; `bom` tells whether the content starts
// with a byte order mark. False when the scan cannot tell (no
// `rows` array, or something out of place): the caller parses the whole document, which gives
// the same tree, or the error, as the readers meet it.
bool document_members(SEXP input, const char* from, std::string* text, double* rows, bool* bom) {
  byte_source source;
  open_input(&source, input, from);
  source.poll = answer_interrupt;
  const unsigned char* head = nullptr;
  std::size_t got = 0;
  source.head(3, &head, &got);
  *bom = starts_with_bom(reinterpret_cast<const char*>(head), got);
  json_rows scan(&source);
  std::string before;
  if (!scan.open(&before)) return false;
  const char* start;
  std::size_t length;
  std::uint64_t number;
  double count = 0;
  while (scan.next(&start, &length, &number)) count += 1;
  if (scan.broken()) return false;
  // "{...}" from the scan: the members before `rows`, then `rows` and those after it
  before.pop_back();
  *text = std::move(before);
  if (text->size() > 1) text->push_back(',');
  *text += "\"rows\":[]";
  *text += scan.after();
  text->push_back('}');
  *rows = count;
  return true;
}

}  // namespace

}  // namespace bv

// json_tree(input, from, what, skip_rows, max_depth): `input` is a character string (from "text"), a
// raw vector ("raw") or a path ("path"). `what` "document" parses the whole input as one JSON text
// (a byte order mark allowed, as the readers allow it); "ndjson" and "dsjc" parse the metadata line
// of plain or compressed NDJSON content, and the result has a "line" attribute, its physical line.
// A "bom" attribute tells that the content starts with a byte order mark.
extern "C" SEXP C_json_tree(SEXP input, SEXP from, SEXP what, SEXP skip_rows, SEXP max_depth) {
  return bv::boundary([&] {
    const char* kind = R_CHAR(bv::string_arg(from, "from"));
    std::string mode = R_CHAR(bv::string_arg(what, "what"));
    if (mode != "document" && mode != "ndjson" && mode != "dsjc") {
      bv::fail("`what` must be \"document\", \"ndjson\" or \"dsjc\"");
    }
    bool skip = Rf_asLogical(skip_rows) == TRUE;
    int depth_limit = Rf_asInteger(max_depth);
    if (depth_limit == NA_INTEGER || depth_limit < 1) bv::fail("`max_depth` must be a positive number");

    double line = NA_REAL;
    bool bom = false;
    yyjson_read_err err;
    bv::doc_ptr doc;
    bv::metadata_line meta;
    const yyjson_read_flag flags = YYJSON_READ_NUMBER_AS_RAW;
    std::string members;
    double rows = -1;
    if (mode == "document" && skip && bv::document_members(input, kind, &members, &rows, &bom)) {
      doc.reset(yyjson_read_opts(&members[0], members.size(), flags, nullptr, &err));
      if (!doc) bv::fail("Failed to parse JSON: %s (at byte %lu)", err.msg, static_cast<unsigned long>(err.pos));
    } else if (mode == "document") {
      const char* bytes = nullptr;
      std::size_t length = 0;
      if (std::strcmp(kind, "path") == 0) {
        std::uint64_t got = 0;
        bytes = bv::load_file(R_CHAR(bv::string_arg(input, "input")), &got);
        length = static_cast<std::size_t>(got);
      } else if (std::strcmp(kind, "text") == 0) {
        SEXP s = bv::string_arg(input, "input");
        bytes = R_CHAR(s);
        length = static_cast<std::size_t>(LENGTH(s));
      } else if (std::strcmp(kind, "raw") == 0) {
        if (TYPEOF(input) != RAWSXP) bv::fail("`input` must be a raw vector");
        bytes = reinterpret_cast<const char*>(RAW(input));
        length = static_cast<std::size_t>(XLENGTH(input));
      } else {
        bv::fail("`from` must be \"text\", \"raw\" or \"path\"");
      }
      bom = bv::starts_with_bom(bytes, length);
      doc.reset(yyjson_read_opts(const_cast<char*>(bytes), length, flags | YYJSON_READ_ALLOW_BOM, nullptr, &err));
      if (!doc) {
        bool nul = err.pos < length && bytes[err.pos] == '\0';
        bv::fail("Failed to parse JSON: %s (at byte %lu%s)", err.msg, static_cast<unsigned long>(err.pos),
                 nul ? ", a NUL byte" : "");
      }
    } else {
      bv::read_metadata_line(&meta, input, kind, mode == "dsjc");
      bom = meta.bom;
      if (!meta.document) line = static_cast<double>(meta.number);
      doc.reset(yyjson_read_opts(const_cast<char*>(meta.text), meta.length,
                                 flags | (meta.document ? YYJSON_READ_ALLOW_BOM : 0), nullptr, &err));
      if (!doc && meta.document) {
        bool nul = err.pos < meta.length && meta.text[err.pos] == '\0';
        bv::fail("Failed to parse JSON: %s (at byte %lu%s)", err.msg, static_cast<unsigned long>(err.pos),
                 nul ? ", a NUL byte" : "");
      }
      if (!doc) {
        bool nul = err.pos < meta.length && meta.text[err.pos] == '\0';
        bv::fail("Failed to parse the metadata line (line %.0f): %s (at byte %lu%s)", line, err.msg,
                 static_cast<unsigned long>(err.pos), nul ? ", a NUL byte" : "");
      }
    }

    SEXP result = R_NilValue;
    bv::unwind_protect([&] {
      bv::tree_cache cache;
      bv::tree_symbols sym{Rf_install("json_type"), Rf_install("text"), Rf_install("size"),
                           Rf_protect(bv::shared_type_names()), &cache};
      result = Rf_protect(bv::convert(yyjson_doc_get_root(doc.get()), 1, depth_limit, skip, sym));
      if (rows >= 0) bv::count_rows(result, rows, sym);
      if (mode != "document" && !meta.document) Rf_setAttrib(result, Rf_install("line"), Rf_ScalarReal(line));
      if (meta.document) Rf_setAttrib(result, Rf_install("document"), Rf_ScalarLogical(TRUE));
      if (bom) Rf_setAttrib(result, Rf_install("bom"), Rf_ScalarLogical(TRUE));
    });
    doc.reset();
    Rf_unprotect(2);
    return result;
  });
}

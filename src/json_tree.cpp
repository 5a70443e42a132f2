// A JSON text as an R structure that keeps what the readers' dataset list loses: every member in its
// order, keys given twice, and each value's JSON type. Validation checks the metadata on it.
//
// Each value carries a "json_type" attribute ("object", "array", "string", "number", "boolean",
// "null"): an object is a named list (names may repeat), an array an unnamed list, a string a
// character scalar, a number a double scalar with its text as in the file in a "text" attribute, a
// boolean a logical scalar and null a logical NA. Containers deeper than `max_depth` are not
// converted: they become empty lists with their type and a "size" attribute (their member count), so
// that nesting of any depth costs nothing. The rows of a Dataset-JSON document can be left out the
// same way (`skip_rows`), keeping only the number of values of each row ("row_lengths").
#include "reader.h"

#include <cmath>
#include <cstring>
#include <string>

namespace bv {

namespace {

struct tree_symbols {
  SEXP json_type;
  SEXP text;
  SEXP size;
};

SEXP type_name(const char* name) { return Rf_mkString(name); }

// A fresh logical scalar: Rf_ScalarLogical hands out R's shared TRUE, FALSE and NA, which must never
// be given attributes.
SEXP logical_value(int value) {
  SEXP out = Rf_allocVector(LGLSXP, 1);
  LOGICAL(out)[0] = value;
  return out;
}

// Marks `value` (protected by the caller) with its type.
void set_type(SEXP value, const char* name, const tree_symbols& sym) {
  Rf_setAttrib(value, sym.json_type, type_name(name));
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

// The rows of a document, left unconverted but for the number of values of each row (-1 for a row
// that is not an array): what locating short and long rows needs.
SEXP rows_value(yyjson_val* rows, const tree_symbols& sym) {
  SEXP out = Rf_protect(summary_value(rows, sym));
  SEXP lengths = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(yyjson_arr_size(rows))));
  double* cells = REAL(lengths);
  size_t idx, max;
  yyjson_val* row;
  yyjson_arr_foreach(rows, idx, max, row) {
    cells[idx] = yyjson_is_arr(row) ? static_cast<double>(yyjson_arr_size(row)) : -1.0;
  }
  Rf_setAttrib(out, Rf_install("row_lengths"), lengths);
  Rf_unprotect(2);
  return out;
}

// The R value of `value`, unprotected. `depth` is 1 for the root. `skip_rows` applies to the members
// called "rows" of the root object.
SEXP convert(yyjson_val* value, int depth, int max_depth, bool skip_rows, const tree_symbols& sym) {
  switch (yyjson_get_type(value)) {
    case YYJSON_TYPE_OBJ: {
      if (depth > max_depth) return summary_value(value, sym);
      R_xlen_t n = static_cast<R_xlen_t>(yyjson_obj_size(value));
      SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
      SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
      size_t idx, max;
      yyjson_val *key, *member;
      yyjson_obj_foreach(value, idx, max, key, member) {
        SET_STRING_ELT(names, static_cast<R_xlen_t>(idx), string_value(yyjson_get_str(key), yyjson_get_len(key)));
        bool rows = skip_rows && depth == 1 && yyjson_is_arr(member) && yyjson_equals_str(key, "rows");
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(idx),
                       rows ? rows_value(member, sym) : convert(member, depth + 1, max_depth, skip_rows, sym));
      }
      Rf_setAttrib(out, R_NamesSymbol, names);
      set_type(out, "object", sym);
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
      SEXP out = Rf_protect(Rf_ScalarString(string_value(yyjson_get_str(value), yyjson_get_len(value))));
      set_type(out, "string", sym);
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

// The first line of `bytes` holding more than spaces and tabs, without its line end (a carriage return
// before the feed is dropped, as the NDJSON reader does); `line` is its physical number. False when
// every line is blank.
bool first_line(const char* bytes, std::size_t length, std::size_t* start, std::size_t* span, double* line) {
  std::size_t pos = 0;
  double number = 0;
  while (pos < length) {
    ++number;
    const void* feed = std::memchr(bytes + pos, '\n', length - pos);
    std::size_t stop = feed == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(feed) - bytes);
    std::size_t end = stop;
    if (end > pos && bytes[end - 1] == '\r') --end;
    if (!blank(bytes + pos, end - pos)) {
      *start = pos;
      *span = end - pos;
      *line = number;
      return true;
    }
    pos = stop + 1;
  }
  return false;
}

// Reads a file up to the end of its first non-blank line, so that the metadata line of a large NDJSON
// file costs only that line.
void read_first_line(const char* path, std::string* text) {
  bv::file_ptr file(std::fopen(path, "rb"));
  if (!file) fail("Could not open '%s'", path);
  char block[65536];
  bool content = false;
  for (;;) {
    std::size_t got = std::fread(block, 1, sizeof block, file.get());
    if (got == 0) {
      if (std::ferror(file.get())) fail("Could not read '%s'", path);
      return;
    }
    std::size_t from = text->size();
    text->append(block, got);
    for (std::size_t i = from; i < text->size(); ++i) {
      char c = (*text)[i];
      if (c == '\n') {
        if (content) return;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        content = true;
      }
    }
  }
}

}  // namespace

}  // namespace bv

// json_tree(input, from, first_line, skip_rows, max_depth): `input` is a character string (from
// "text"), a raw vector ("raw") or a path ("path"). With `first_line` only the first non-blank line is
// parsed (the metadata line of NDJSON content) and the result has a "line" attribute, its physical
// line number.
extern "C" SEXP C_json_tree(SEXP input, SEXP from, SEXP first, SEXP skip_rows, SEXP max_depth) {
  return bv::boundary([&] {
    const char* kind = R_CHAR(bv::string_arg(from, "from"));
    bool only_first = Rf_asLogical(first) == TRUE;
    bool skip = Rf_asLogical(skip_rows) == TRUE;
    int depth_limit = Rf_asInteger(max_depth);
    if (depth_limit == NA_INTEGER || depth_limit < 1) bv::fail("`max_depth` must be a positive number");

    std::string head;  // the first line of a file, when only that is read
    const char* bytes = nullptr;
    std::size_t length = 0;
    if (std::strcmp(kind, "text") == 0) {
      SEXP s = bv::string_arg(input, "input");
      bytes = R_CHAR(s);
      length = static_cast<std::size_t>(LENGTH(s));
    } else if (std::strcmp(kind, "raw") == 0) {
      if (TYPEOF(input) != RAWSXP) bv::fail("`input` must be a raw vector");
      bytes = reinterpret_cast<const char*>(RAW(input));
      length = static_cast<std::size_t>(XLENGTH(input));
    } else if (std::strcmp(kind, "path") == 0) {
      const char* path = R_CHAR(bv::string_arg(input, "input"));
      if (only_first) {
        bv::read_first_line(path, &head);
        bytes = head.data();
        length = head.size();
      } else {
        std::uint64_t got = 0;
        bytes = bv::load_file(path, &got);
        length = static_cast<std::size_t>(got);
      }
    } else {
      bv::fail("`from` must be \"text\", \"raw\" or \"path\"");
    }

    double line = NA_REAL;
    yyjson_read_err err;
    bv::doc_ptr doc;
    if (only_first) {
      std::size_t start = 0, span = 0;
      if (!bv::first_line(bytes, length, &start, &span, &line)) bv::fail("Dataset NDJSON file is empty");
      doc.reset(yyjson_read_opts(const_cast<char*>(bytes + start), span, YYJSON_READ_NUMBER_AS_RAW, nullptr, &err));
      if (!doc) {
        bv::fail("Failed to parse the metadata line (line %.0f): %s (at byte %lu)", line, err.msg,
                 static_cast<unsigned long>(err.pos));
      }
    } else {
      doc.reset(yyjson_read_opts(const_cast<char*>(bytes), length, YYJSON_READ_NUMBER_AS_RAW, nullptr, &err));
      if (!doc) bv::fail("Failed to parse JSON: %s (at byte %lu)", err.msg, static_cast<unsigned long>(err.pos));
    }

    SEXP result = R_NilValue;
    bv::unwind_protect([&] {
      bv::tree_symbols sym{Rf_install("json_type"), Rf_install("text"), Rf_install("size")};
      result = Rf_protect(bv::convert(yyjson_doc_get_root(doc.get()), 1, depth_limit, skip, sym));
      if (only_first) Rf_setAttrib(result, Rf_install("line"), Rf_ScalarReal(line));
    });
    doc.reset();
    Rf_unprotect(1);
    return result;
  });
}

// The output document builder: R objects of one dataset into one yyjson mutable document.
#include "writer.h"
#include "value_rules.h"
#include "huge_pages.h"

#include <cmath>
#include <cstring>

namespace bv {

void add_member(yyjson_mut_doc* doc, yyjson_mut_val* object, const char* key, yyjson_mut_val* value) {
  if (!yyjson_mut_obj_add_val(doc, object, key, value)) bv::fail("Out of memory building JSON");
}

namespace {

// The document may reference R's string bytes: it is only valid during the call that built it.

[[noreturn]] void out_of_memory() { bv::fail("Out of memory building JSON"); }

inline yyjson_mut_val* checked(yyjson_mut_val* value) {
  if (value == nullptr) out_of_memory();
  return value;
}

inline void append(yyjson_mut_val* array, yyjson_mut_val* value) {
  // Only fails for a missing value, which `checked` has already refused.
  yyjson_mut_arr_append(array, value);
}

inline const char* key_of(SEXP names, R_xlen_t i) { return Rf_translateCharUTF8(STRING_ELT(names, i)); }

// One JSON string (or null for NA) from one R string; bytes already in UTF-8 are referenced, not copied.
yyjson_mut_val* make_json_string(yyjson_mut_doc* doc, SEXP s) {
  if (s == NA_STRING) return checked(yyjson_mut_null(doc));
  const char* utf8 = Rf_translateCharUTF8(s);
  if (utf8 == R_CHAR(s)) return checked(yyjson_mut_strn(doc, utf8, static_cast<size_t>(LENGTH(s))));
  return checked(yyjson_mut_strncpy(doc, utf8, std::strlen(utf8)));
}

// One JSON value from the first element of `x`, or nullptr when the member is to be left out.
// Integral doubles below 9e15 in magnitude become JSON integers, so `records = 3` is written as 3.
yyjson_mut_val* make_json_scalar(yyjson_mut_doc* doc, SEXP x) {
  if (x == R_NilValue || Rf_xlength(x) == 0) return nullptr;
  switch (TYPEOF(x)) {
    case LGLSXP: {
      int v = LOGICAL(x)[0];
      return checked(v == NA_LOGICAL ? yyjson_mut_null(doc) : yyjson_mut_bool(doc, v != 0));
    }
    case INTSXP: {
      int v = INTEGER(x)[0];
      return checked(v == NA_INTEGER ? yyjson_mut_null(doc) : yyjson_mut_sint(doc, v));
    }
    case REALSXP: {
      double v = REAL(x)[0];
      if (ISNAN(v)) return checked(yyjson_mut_null(doc));
      if (std::floor(v) == v && std::fabs(v) < 9e15) {
        return checked(yyjson_mut_sint(doc, static_cast<std::int64_t>(v)));
      }
      return checked(yyjson_mut_real(doc, v));
    }
    case STRSXP: return make_json_string(doc, STRING_ELT(x, 0));
    default: return nullptr;
  }
}


yyjson_mut_val* make_decimal_string(yyjson_mut_doc* doc, double v) {
  char text[64];
  int length = format_decimal(v, text);
  return checked(yyjson_mut_strncpy(doc, text, static_cast<size_t>(length)));
}

yyjson_mut_val* make_cell_string(yyjson_mut_doc* doc, column_source& col, SEXP s) {
  if (s == NA_STRING) return checked(yyjson_mut_null(doc));
  if (s == col.last) return checked(yyjson_mut_strn(doc, col.last_bytes, col.last_length));
  yyjson_mut_val* value = make_json_string(doc, s);
  col.last = s;
  col.last_bytes = yyjson_mut_get_str(value);
  col.last_length = yyjson_mut_get_len(value);
  return value;
}

yyjson_mut_val* make_cell(yyjson_mut_doc* doc, column_source& col, R_xlen_t r) {
  cell_value v = cell_at(col, r);
  switch (v.kind) {
    case VALUE_NULL: break;
    case VALUE_FALSE: return checked(yyjson_mut_bool(doc, false));
    case VALUE_TRUE: return checked(yyjson_mut_bool(doc, true));
    case VALUE_INTEGER: return checked(yyjson_mut_sint(doc, v.integer));
    case VALUE_REAL: return checked(yyjson_mut_real(doc, v.real));
    case VALUE_DECIMAL: return make_decimal_string(doc, v.real);
    case VALUE_STRING: return make_cell_string(doc, col, v.string);
  }
  return checked(yyjson_mut_null(doc));
}

void add_meta(yyjson_mut_doc* doc, yyjson_mut_val* root, SEXP meta) {
  R_xlen_t n = Rf_xlength(meta);
  if (n == 0) return;
  SEXP names = Rf_getAttrib(meta, R_NamesSymbol);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = VECTOR_ELT(meta, i);
    const char* key = key_of(names, i);
    if (TYPEOF(element) != VECSXP) {
      yyjson_mut_val* value = make_json_scalar(doc, element);
      if (value != nullptr) add_member(doc, root, key, value);
      continue;
    }
    SEXP inner_names = Rf_getAttrib(element, R_NamesSymbol);
    if (inner_names == R_NilValue) continue;
    // Nesting stops at one level (as for sourceSystem's name and version): make_json_scalar gives
    // no value for a list.
    yyjson_mut_val* object = checked(yyjson_mut_obj(doc));
    for (R_xlen_t j = 0; j < Rf_xlength(element); ++j) {
      yyjson_mut_val* value = make_json_scalar(doc, VECTOR_ELT(element, j));
      if (value != nullptr) add_member(doc, object, key_of(inner_names, j), value);
    }
    add_member(doc, root, key, object);
  }
}

yyjson_mut_val* make_columns(yyjson_mut_doc* doc, SEXP columns) {
  yyjson_mut_val* array = checked(yyjson_mut_arr(doc));
  for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
    SEXP column = VECTOR_ELT(columns, i);
    SEXP names = Rf_getAttrib(column, R_NamesSymbol);
    yyjson_mut_val* object = checked(yyjson_mut_obj(doc));
    for (R_xlen_t a = 0; a < Rf_xlength(column); ++a) {
      SEXP value = VECTOR_ELT(column, a);
      if (skipped_attribute(value)) continue;
      yyjson_mut_val* json = make_json_scalar(doc, value);
      if (json != nullptr) add_member(doc, object, key_of(names, a), json);
    }
    append(array, object);
  }
  return array;
}

}  // namespace

yyjson_mut_val* start_dataset_doc(SEXP meta, SEXP columns, bv::mut_doc_ptr& doc) {
  // One value per cell: the document is the largest block a write fills.
  doc.reset(yyjson_mut_doc_new(bv::huge_page_alc()));
  if (!doc) bv::fail("Could not allocate a JSON document");
  yyjson_mut_doc* d = doc.get();
  yyjson_mut_val* root = checked(yyjson_mut_obj(d));
  yyjson_mut_doc_set_root(d, root);
  // R may refuse a translation (bytes-encoded strings) or an allocation; the document must still be
  // released.
  bv::unwind_protect([&] {
    add_meta(d, root, meta);
    add_member(d, root, "columns", make_columns(d, columns));
  });
  return root;
}

void build_dataset_doc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, build_mode mode,
                       bv::mut_doc_ptr& doc, yyjson_mut_val** out_root, yyjson_mut_val** out_rows) {
  check_inputs(meta, columns, data, decimal);
  R_xlen_t ncols = Rf_xlength(data);
  R_xlen_t nrows = ncols >= 1 ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;

  yyjson_mut_val* root = start_dataset_doc(meta, columns, doc);
  yyjson_mut_doc* d = doc.get();
  yyjson_mut_val* rows = nullptr;

  bv::unwind_protect([&] {
    const int* flags = LOGICAL(decimal);
    auto* sources = reinterpret_cast<column_source*>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(column_source)));
    for (R_xlen_t j = 0; j < ncols; ++j) sources[j] = source_of(VECTOR_ELT(data, j), flags[j]);

    rows = checked(yyjson_mut_arr(d));
    for (R_xlen_t r = 0; r < nrows; ++r) {
      yyjson_mut_val* row = checked(yyjson_mut_arr(d));
      for (R_xlen_t j = 0; j < ncols; ++j) append(row, make_cell(d, sources[j], r));
      append(rows, row);
    }
    if (mode == ROWS_ATTACHED) add_member(d, root, "rows", rows);
  });
  *out_root = root;
  *out_rows = rows;
}

}  // namespace bv

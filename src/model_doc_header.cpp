// The top of an output document: metadata members and "columns" from R objects.
#include "model_doc_header.h"
#include "base_messages.h"
#include "model_values.h"
#include "base_huge_pages.h"

#include <cmath>
#include <cstring>

namespace bv {

void add_member(yyjson_mut_doc* doc, yyjson_mut_val* object, const char* key, yyjson_mut_val* value) {
  if (!yyjson_mut_obj_add_val(doc, object, key, value)) bv::fail(bv::msg::out_of_memory_json);
}

yyjson_mut_val* make_json_string(yyjson_mut_doc* doc, SEXP s) {
  if (s == NA_STRING) return checked(yyjson_mut_null(doc));
  const char* utf8 = Rf_translateCharUTF8(s);
  if (utf8 == R_CHAR(s)) return checked(yyjson_mut_strn(doc, utf8, static_cast<size_t>(LENGTH(s))));
  return checked(yyjson_mut_strncpy(doc, utf8, std::strlen(utf8)));
}


namespace {

inline const char* key_of(SEXP names, R_xlen_t i) { return Rf_translateCharUTF8(STRING_ELT(names, i)); }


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

}  // namespace bv

// The top of an output document: metadata members and "columns" from R objects.
#include "model_doc_header.h"
#include "base_messages.h"
#include "model_values.h"
#include "base_huge_pages.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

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

namespace {

// The members of the JSON object text `s` added to `object`, merged one level into members that are
// objects on both sides.
void merge_members(yyjson_mut_doc* doc, yyjson_mut_val* object, const char* text, const char* what) {
  bv::doc_ptr parsed(yyjson_read(text, std::strlen(text), 0));
  yyjson_val* from = parsed ? yyjson_doc_get_root(parsed.get()) : nullptr;
  if (!yyjson_is_obj(from)) bv::fail("The extension attributes of %s are no JSON object", what);
  size_t idx, max;
  yyjson_val *key, *value;
  yyjson_obj_foreach(from, idx, max, key, value) {
    yyjson_mut_val* there = yyjson_mut_obj_getn(object, yyjson_get_str(key), yyjson_get_len(key));
    yyjson_mut_val* copy = checked(yyjson_val_mut_copy(doc, value));
    if (yyjson_mut_is_obj(there) && yyjson_mut_is_obj(copy)) {
      size_t i2, m2;
      yyjson_mut_val *k2, *v2;
      yyjson_mut_obj_foreach(copy, i2, m2, k2, v2) {
        yyjson_mut_obj_add(there, checked(yyjson_mut_strncpy(doc, yyjson_mut_get_str(k2), yyjson_mut_get_len(k2))),
                           v2);
      }
      continue;
    }
    if (!yyjson_mut_obj_add(object, checked(yyjson_mut_strncpy(doc, yyjson_get_str(key), yyjson_get_len(key))), copy)) {
      out_of_memory();
    }
  }
}

}  // namespace

void add_extensions(yyjson_mut_doc* doc, yyjson_mut_val* root, SEXP meta, SEXP columns) {
  // the texts first (R may fail translating), then the parsing, whose owners live outside R's reach
  const char* top = nullptr;
  std::vector<const char*> each;
  bv::unwind_protect([&] {
    SEXP t = Rf_getAttrib(meta, Rf_install("extensions"));
    if (TYPEOF(t) == STRSXP && Rf_xlength(t) == 1 && STRING_ELT(t, 0) != NA_STRING) {
      top = Rf_translateCharUTF8(STRING_ELT(t, 0));
    }
    SEXP c = Rf_getAttrib(columns, Rf_install("extensions"));
    if (TYPEOF(c) == STRSXP) {
      for (R_xlen_t i = 0; i < Rf_xlength(c); ++i) {
        each.push_back(STRING_ELT(c, i) == NA_STRING ? nullptr : Rf_translateCharUTF8(STRING_ELT(c, i)));
      }
    }
  });
  if (top != nullptr) {
    // before "columns", which streaming readers want last among the metadata
    yyjson_mut_val* described = yyjson_mut_obj_remove_key(root, "columns");
    merge_members(doc, root, top, "the dataset");
    if (described != nullptr) add_member(doc, root, "columns", described);
  }
  yyjson_mut_val* array = yyjson_mut_obj_get(root, "columns");
  if (array == nullptr) return;
  char what[64];
  for (std::size_t i = 0; i < each.size() && i < yyjson_mut_arr_size(array); ++i) {
    if (each[i] == nullptr) continue;
    std::snprintf(what, sizeof what, "column %lld", static_cast<long long>(i + 1));
    merge_members(doc, yyjson_mut_arr_get(array, i), each[i], what);
  }
}

text_span root_member_span(yyjson_mut_doc* doc, const char* key, yyjson_write_flag flags) {
  // yyjson writes an object's members in order, each the same whatever follows it, so the text of a
  // copy holding the members up to `key` is the whole text's beginning, closed early
  bv::mut_doc_ptr prefix(yyjson_mut_doc_new(nullptr));
  if (!prefix) out_of_memory();
  yyjson_mut_val* object = checked(yyjson_mut_obj(prefix.get()));
  yyjson_mut_doc_set_root(prefix.get(), object);
  yyjson_mut_val* found = nullptr;
  size_t idx, max;
  yyjson_mut_val *k, *v;
  yyjson_mut_obj_foreach(yyjson_mut_doc_get_root(doc), idx, max, k, v) {
    yyjson_mut_val* value = checked(yyjson_mut_val_mut_copy(prefix.get(), v));
    if (!yyjson_mut_obj_add(object, checked(yyjson_mut_val_mut_copy(prefix.get(), k)), value)) out_of_memory();
    if (yyjson_mut_equals_str(k, key)) {
      found = value;
      break;
    }
  }
  if (found == nullptr) bv::fail("the header has no %s to set", key);
  size_t whole = 0, length = 0;
  bv::text_ptr text(yyjson_mut_write(prefix.get(), flags, &whole));
  bv::text_ptr alone(yyjson_mut_val_write(found, flags, &length));
  if (!text || !alone) out_of_memory();
  // what closes the object: "}", or "\n}" when pretty
  size_t closing = (flags & YYJSON_WRITE_PRETTY) != 0 ? 2 : 1;
  if (whole < closing + length || std::memcmp(text.get() + whole - closing - length, alone.get(), length) != 0) {
    bv::fail("the header's %s is not where its text puts it", key);
  }
  text_span span;
  span.at = whole - closing - length;
  span.length = length;
  return span;
}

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

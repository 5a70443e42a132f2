// The dataset list every reader returns.
#include "model_dataset_list.h"
#include "model_columns.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace bv {

namespace {

const char* const meta_keys[] = {
    "datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID", "dbLastModifiedDateTime",
    "originator", "studyOID", "metaDataVersionOID", "metaDataRef", "itemGroupOID", "name", "label"};
const int n_meta_keys = 11;

struct column_attribute {
  const char* key;
  bool integer;
};
const column_attribute column_attributes[] = {
    {"itemOID", false},        {"name", false},   {"label", false},       {"dataType", false},
    {"targetDataType", false}, {"length", true},  {"keySequence", true},  {"displayFormat", false}};
const int n_column_attributes = 8;

// The dataset list's members after the dataset attributes, and the document's other top-level members.
const char* const list_tail[] = {"sourceSystem", "records", "columns", "data"};
const int n_list = n_meta_keys + 4;

// Whether attribute `a` of a column description has a value of its type.
bool has_attribute(yyjson_val* column, int a) {
  yyjson_val* value = yyjson_obj_get(column, column_attributes[a].key);
  return column_attributes[a].integer ? yyjson_is_num(value) : yyjson_is_str(value);
}

// Row i of the attribute vectors from one column description.
void fill_column(yyjson_val* column, R_xlen_t i, SEXP* vectors, bool* supplied) {
  for (int a = 0; a < n_column_attributes; ++a) {
    yyjson_val* value = yyjson_obj_get(column, column_attributes[a].key);
    if (column_attributes[a].integer) {
      int cell = NA_INTEGER;
      if (yyjson_is_num(value)) {
        double whole = std::trunc(yyjson_get_num(value));
        if (whole <= int_max && whole >= -int_max) cell = static_cast<int>(whole);
        supplied[a] = true;
      }
      INTEGER(vectors[a])[i] = cell;
    } else if (yyjson_is_str(value)) {
      SET_STRING_ELT(vectors[a], i, utf8_string(yyjson_get_str(value), yyjson_get_len(value)));
      supplied[a] = true;
    } else {
      SET_STRING_ELT(vectors[a], i, NA_STRING);
    }
  }
}

// The column descriptions by position, in R's transient memory: the callers run inside an unwind
// region, where a string R refuses (a label holding a NUL) leaves by a long jump that would skip the
// destructor of a C++ container.
yyjson_val** column_index(yyjson_val* columns) {
  std::size_t n = yyjson_arr_size(columns);
  auto** all = reinterpret_cast<yyjson_val**>(R_alloc(n == 0 ? 1 : n, sizeof(yyjson_val*)));
  size_t idx, max;
  yyjson_val* column;
  yyjson_arr_foreach(columns, idx, max, column) all[idx] = column;
  return all;
}

// The column descriptions, one vector per attribute that some column of the file has: of every
// column (pick null), or of the ncols columns at positions `pick` of `columns`.
SEXP column_metadata(yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick) {
  SEXP vectors[n_column_attributes];
  bool supplied[n_column_attributes] = {};
  for (int a = 0; a < n_column_attributes; ++a) {
    vectors[a] = Rf_allocVector(column_attributes[a].integer ? INTSXP : STRSXP, ncols);
    Rf_protect(vectors[a]);
  }
  size_t idx, max;
  yyjson_val* column;
  if (pick == nullptr) {
    R_xlen_t i = 0;
    yyjson_arr_foreach(columns, idx, max, column) fill_column(column, i++, vectors, supplied);
  } else {
    yyjson_val** all = column_index(columns);
    yyjson_arr_foreach(columns, idx, max, column) {
      for (int a = 0; a < n_column_attributes; ++a) supplied[a] = supplied[a] || has_attribute(column, a);
    }
    for (R_xlen_t i = 0; i < ncols; ++i) fill_column(all[pick[i]], i, vectors, supplied);
  }
  int kept = 0;
  for (int a = 0; a < n_column_attributes; ++a) kept += supplied[a];
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, kept));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, kept));
  for (int a = 0, k = 0; a < n_column_attributes; ++a) {
    if (!supplied[a]) continue;
    SET_VECTOR_ELT(list, k, vectors[a]);
    SET_STRING_ELT(names, k, Rf_mkChar(column_attributes[a].key));
    ++k;
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(n_column_attributes + 2);
  return list;
}

// What a member of an object is to the dataset list: one it holds already (KNOWN), a number it
// holds when R's integer can (WHOLE), or one it does not hold (OTHER).
enum member_role { OTHER, KNOWN, WHOLE };
using member_rule = member_role (*)(const char* key);

member_role top_member(const char* key) {
  for (int k = 0; k < n_meta_keys; ++k) if (std::strcmp(key, meta_keys[k]) == 0) return KNOWN;
  // the document's own members, bar the list's `data`, which holds what the document calls `rows`
  for (int k = 0; k < 3; ++k) if (std::strcmp(key, list_tail[k]) == 0) return KNOWN;
  return std::strcmp(key, "rows") == 0 ? KNOWN : OTHER;
}

member_role source_member(const char* key) {
  return std::strcmp(key, "name") == 0 || std::strcmp(key, "version") == 0 ? KNOWN : OTHER;
}

member_role column_member(const char* key) {
  for (const column_attribute& a : column_attributes) {
    if (std::strcmp(key, a.key) == 0) return a.integer ? WHOLE : KNOWN;
  }
  return OTHER;
}

// The members of `object` the dataset list does not hold (nor a number under a WHOLE member that R's
// integer cannot hold), as the text of a JSON object with them in their order; NA when there are
// none. `nested` names a member whose own members are sifted by `nested_rule` (sourceSystem's).
void copy_extras(yyjson_mut_doc* doc, yyjson_mut_val* into, yyjson_val* object, member_rule rule) {
  size_t idx, max;
  yyjson_val *key, *value;
  yyjson_obj_foreach(object, idx, max, key, value) {
    const char* k = yyjson_get_str(key);
    member_role role = rule(k);
    if (role == WHOLE) {
      if (!yyjson_is_num(value)) continue;
      double whole = std::trunc(yyjson_get_num(value));
      if (whole <= int_max && whole >= -int_max) continue;
    } else if (role == KNOWN) {
      continue;
    }
    yyjson_mut_val* copy = yyjson_val_mut_copy(doc, value);
    yyjson_mut_val* name = yyjson_mut_strncpy(doc, k, yyjson_get_len(key));
    if (copy == nullptr || name == nullptr || !yyjson_mut_obj_add(into, name, copy)) bv::fail("Out of memory");
  }
}

std::string extras_json(yyjson_val* object, member_rule rule, const char* nested, member_rule nested_rule) {
  bv::mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
  if (!doc) bv::fail("Out of memory");
  yyjson_mut_val* out = yyjson_mut_obj(doc.get());
  if (out == nullptr) bv::fail("Out of memory");
  yyjson_mut_doc_set_root(doc.get(), out);
  copy_extras(doc.get(), out, object, rule);
  yyjson_val* inner = nested == nullptr ? nullptr : yyjson_obj_get(object, nested);
  if (yyjson_is_obj(inner)) {
    yyjson_mut_val* sifted = yyjson_mut_obj(doc.get());
    if (sifted == nullptr) bv::fail("Out of memory");
    copy_extras(doc.get(), sifted, inner, nested_rule);
    if (yyjson_mut_obj_size(sifted) > 0 && !yyjson_mut_obj_add_val(doc.get(), out, nested, sifted)) {
      bv::fail("Out of memory");
    }
  }
  if (yyjson_mut_obj_size(out) == 0) return std::string();
  size_t len = 0;
  std::unique_ptr<char, void (*)(void*)> text(yyjson_mut_write(doc.get(), 0, &len), std::free);
  if (!text) bv::fail("Out of memory");
  return std::string(text.get(), len);
}

// The same as an R string, NA when there are none. The text moves to R's transient memory first, so
// that no owner is alive when R makes the string (it may refuse it by a long jump).
SEXP extras_text(yyjson_val* object, member_rule rule, const char* nested = nullptr,
                 member_rule nested_rule = nullptr) {
  char* bytes = nullptr;
  std::size_t length = 0;
  {
    std::string json = extras_json(object, rule, nested, nested_rule);
    if (json.empty()) return NA_STRING;
    length = json.size();
    bytes = R_alloc(length, 1);
    std::memcpy(bytes, json.data(), length);
  }
  return utf8_string(bytes, length);
}

// Adds the `extensions` vector to the column descriptions `described` when a column has any.
SEXP with_column_extras(SEXP described, yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick) {
  yyjson_val** all = column_index(columns);
  SEXP texts = Rf_protect(Rf_allocVector(STRSXP, ncols));
  bool any = false;
  for (R_xlen_t i = 0; i < ncols; ++i) {
    yyjson_val* c = all[pick == nullptr ? i : pick[i]];
    SEXP text = yyjson_is_obj(c) ? extras_text(c, column_member) : NA_STRING;
    SET_STRING_ELT(texts, i, text);
    any = any || text != NA_STRING;
  }
  if (!any) {
    Rf_unprotect(1);
    return described;
  }
  R_xlen_t n = Rf_xlength(described);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n + 1));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n + 1));
  SEXP old_names = Rf_getAttrib(described, R_NamesSymbol);
  for (R_xlen_t k = 0; k < n; ++k) {
    SET_VECTOR_ELT(out, k, VECTOR_ELT(described, k));
    SET_STRING_ELT(names, k, STRING_ELT(old_names, k));
  }
  SET_VECTOR_ELT(out, n, texts);
  SET_STRING_ELT(names, n, Rf_mkChar("extensions"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(3);
  return out;
}

SEXP build_list(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick, SEXP data,
                bool extensions);

}  // namespace

SEXP get_meta_string(yyjson_val* object, const char* key) {
  if (key == nullptr) return R_NilValue;
  yyjson_val* value = yyjson_obj_get(object, key);
  if (!yyjson_is_str(value)) return R_NilValue;
  return Rf_ScalarString(utf8_string(yyjson_get_str(value), yyjson_get_len(value)));
}

SEXP build_dataset_list(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, SEXP data) {
  return build_list(root, columns, ncols, nullptr, data, false);
}

SEXP build_dataset_list_of(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick, SEXP data) {
  return build_list(root, columns, ncols, pick, data, true);
}

namespace {

SEXP build_list(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick, SEXP data,
                bool extensions) {
  Rf_protect(data);
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, n_list + (extensions ? 1 : 0)));
  for (int k = 0; k < n_meta_keys; ++k) SET_VECTOR_ELT(list, k, get_meta_string(root, meta_keys[k]));

  yyjson_val* source = yyjson_obj_get(root, "sourceSystem");
  if (yyjson_is_obj(source)) {
    SEXP system = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(system, 0, get_meta_string(source, "name"));
    SET_VECTOR_ELT(system, 1, get_meta_string(source, "version"));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("name"));
    SET_STRING_ELT(names, 1, Rf_mkChar("version"));
    Rf_setAttrib(system, R_NamesSymbol, names);
    SET_VECTOR_ELT(list, 11, system);
    Rf_unprotect(2);
  }

  yyjson_val* records = yyjson_obj_get(root, "records");
  if (yyjson_is_num(records)) {
    double x = yyjson_get_num(records);
    SET_VECTOR_ELT(list, 12, (x >= -int_max && x <= int_max) ? Rf_ScalarInteger(static_cast<int>(x))
                                                               : Rf_ScalarReal(x));
  }

  SET_VECTOR_ELT(list, 13, column_metadata(columns, ncols, pick));
  SET_VECTOR_ELT(list, 14, data);

  SEXP names = Rf_protect(Rf_allocVector(STRSXP, Rf_xlength(list)));
  for (int k = 0; k < n_list; ++k) {
    SET_STRING_ELT(names, k, Rf_mkChar(k < n_meta_keys ? meta_keys[k] : list_tail[k - n_meta_keys]));
  }
  if (extensions) {
    SET_STRING_ELT(names, n_list, Rf_mkChar("extensions"));
    SEXP top = Rf_protect(extras_text(root, top_member, "sourceSystem", source_member));
    if (top != NA_STRING) SET_VECTOR_ELT(list, n_list, Rf_ScalarString(top));
    Rf_unprotect(1);
    SET_VECTOR_ELT(list, 13, with_column_extras(VECTOR_ELT(list, 13), columns, ncols, pick));
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(3);
  return list;
}

}  // namespace

}  // namespace bv

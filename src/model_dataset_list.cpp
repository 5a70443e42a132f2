// The dataset list every reader returns.
#include "model_dataset_list.h"
#include "model_columns.h"

#include <cmath>
#include <vector>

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

const char* const list_names[] = {
    "datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID", "dbLastModifiedDateTime",
    "originator", "studyOID", "metaDataVersionOID", "metaDataRef", "itemGroupOID", "name", "label",
    "sourceSystem", "records", "columns", "data"};
const int n_list = 15;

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
    std::vector<yyjson_val*> all;
    yyjson_arr_foreach(columns, idx, max, column) {
      all.push_back(column);
      for (int a = 0; a < n_column_attributes; ++a) supplied[a] = supplied[a] || has_attribute(column, a);
    }
    for (R_xlen_t i = 0; i < ncols; ++i) fill_column(all[static_cast<std::size_t>(pick[i])], i, vectors, supplied);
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

}  // namespace

SEXP get_meta_string(yyjson_val* object, const char* key) {
  if (key == nullptr) return R_NilValue;
  yyjson_val* value = yyjson_obj_get(object, key);
  if (!yyjson_is_str(value)) return R_NilValue;
  return Rf_ScalarString(utf8_string(yyjson_get_str(value), yyjson_get_len(value)));
}

SEXP build_dataset_list(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, SEXP data) {
  return build_dataset_list_of(root, columns, ncols, nullptr, data);
}

SEXP build_dataset_list_of(yyjson_val* root, yyjson_val* columns, R_xlen_t ncols, const R_xlen_t* pick, SEXP data) {
  Rf_protect(data);
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, n_list));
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

  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n_list));
  for (int k = 0; k < n_list; ++k) SET_STRING_ELT(names, k, Rf_mkChar(list_names[k]));
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(3);
  return list;
}

}  // namespace bv

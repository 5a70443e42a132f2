// The Dataset-JSON reader and the dataset list every reader returns.
#include "reader.h"
#include "huge_pages.h"

#include <sys/stat.h>

#include <cmath>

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

SEXP column_metadata(yyjson_val* columns, R_xlen_t ncols) {
  SEXP vectors[n_column_attributes];
  bool supplied[n_column_attributes] = {};
  for (int a = 0; a < n_column_attributes; ++a) {
    vectors[a] = Rf_allocVector(column_attributes[a].integer ? INTSXP : STRSXP, ncols);
    Rf_protect(vectors[a]);
  }
  R_xlen_t i = 0;
  size_t idx, max;
  yyjson_val* column;
  yyjson_arr_foreach(columns, idx, max, column) {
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
    ++i;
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

  SET_VECTOR_ELT(list, 13, column_metadata(columns, ncols));
  SET_VECTOR_ELT(list, 14, data);

  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n_list));
  for (int k = 0; k < n_list; ++k) SET_STRING_ELT(names, k, Rf_mkChar(list_names[k]));
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(3);
  return list;
}

namespace {

// Checks the document's shape, fills the columns and builds the dataset list; releases the document
// before any error reaches R and before the warnings are raised.
SEXP dataset_from_doc(bv::doc_ptr doc, warning_list& out) {
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) bv::fail("Dataset JSON must be a JSON object at the top level");
  yyjson_val* columns = yyjson_obj_get(root, "columns");
  if (!yyjson_is_arr(columns)) bv::fail("`columns` is missing or not an array");
  yyjson_val* rows = yyjson_obj_get(root, "rows");
  if (!yyjson_is_arr(rows)) bv::fail("`rows` is missing or not an array");
  R_xlen_t ncols = static_cast<R_xlen_t>(yyjson_arr_size(columns));
  if (ncols == 0) bv::fail("`columns` is empty");
  R_xlen_t nrows = static_cast<R_xlen_t>(yyjson_arr_size(rows));

  PROTECT_INDEX slot;
  R_ProtectWithIndex(R_NilValue, &slot);
  read_warnings warnings{};
  SEXP result = R_NilValue;
  bv::unwind_protect([&] {
    auto* kinds = reinterpret_cast<column_kind*>(R_alloc(ncols, sizeof(column_kind)));
    SEXP data = Rf_protect(make_column_vectors(columns, ncols, nrows, kinds));
    column_table table = make_column_table(data, ncols, kinds);
    R_xlen_t k = 0;
    size_t idx, max;
    yyjson_val* row;
    yyjson_arr_foreach(rows, idx, max, row) {
      if (!yyjson_is_arr(row)) {
        bv::fail("Row %lld is not an array; Dataset JSON rows must be arrays of values",
                 static_cast<long long>(k + 1));
      }
      store_row(row, table, kinds, ncols, k, &warnings);
      ++k;
    }
    result = build_dataset_list(root, columns, ncols, data);
    R_Reprotect(result, slot);
    Rf_unprotect(1);
  });
  doc.reset();
  emit_read_warnings(warnings, out);
  Rf_unprotect(1);
  return result;
}

}  // namespace

}  // namespace bv

extern "C" SEXP C_read_dsjson_file(SEXP path) {
  return bv::boundary([&](bv::warning_list& warnings) {
    const char* file = R_CHAR(bv::string_arg(path, "path"));
    // yyjson sizes a file by seeking to its end, where a directory claims an enormous size: it would ask
    // for that much memory and report the refusal as the parse error.
    struct stat info;
    if (stat(file, &info) == 0 && S_ISDIR(info.st_mode)) {
      bv::fail("Failed to parse '%s': %s (at byte %lu)", file, "is a directory", 0UL);
    }
    yyjson_read_err err;
    bv::doc_ptr doc(yyjson_read_file(file, 0, bv::huge_page_alc(), &err));
    if (!doc) bv::fail("Failed to parse '%s': %s (at byte %lu)", file, err.msg, static_cast<unsigned long>(err.pos));
    return bv::dataset_from_doc(std::move(doc), warnings);
  });
}

extern "C" SEXP C_read_dsjson_str(SEXP text) {
  return bv::boundary([&](bv::warning_list& warnings) {
    SEXP s = bv::string_arg(text, "text");
    yyjson_read_err err;
    bv::doc_ptr doc(yyjson_read_opts(const_cast<char*>(R_CHAR(s)), static_cast<size_t>(LENGTH(s)), 0,
                                     bv::huge_page_alc(), &err));
    if (!doc) bv::fail("Failed to parse JSON: %s (at byte %lu)", err.msg, static_cast<unsigned long>(err.pos));
    return bv::dataset_from_doc(std::move(doc), warnings);
  });
}

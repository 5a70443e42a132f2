// The Dataset-JSON reader.
#include "reader.h"
#include "base_messages.h"
#include "base_huge_pages.h"

#include <sys/stat.h>

namespace bv {

namespace {

// Checks the document's shape, fills the columns and builds the dataset list; releases the document
// before any error reaches R and before the warnings are raised.
SEXP dataset_from_doc(bv::doc_ptr doc, warning_list& out) {
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) bv::fail(bv::msg::json_not_object);
  yyjson_val* columns = yyjson_obj_get(root, "columns");
  if (!yyjson_is_arr(columns)) bv::fail(bv::msg::json_no_columns);
  yyjson_val* rows = yyjson_obj_get(root, "rows");
  if (!yyjson_is_arr(rows)) bv::fail(bv::msg::json_no_rows);
  R_xlen_t ncols = static_cast<R_xlen_t>(yyjson_arr_size(columns));
  if (ncols == 0) bv::fail(bv::msg::columns_empty);
  R_xlen_t nrows = static_cast<R_xlen_t>(yyjson_arr_size(rows));

  PROTECT_INDEX slot;
  R_ProtectWithIndex(R_NilValue, &slot);
  read_warnings warnings{};
  SEXP result = R_NilValue;
  bv::unwind_protect([&] {
    auto* kinds = reinterpret_cast<column_kind*>(R_alloc(ncols, sizeof(column_kind)));
    SEXP data = Rf_protect(make_column_vectors(columns, ncols, nrows, kinds));
    column_table table = make_column_table(data, ncols);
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

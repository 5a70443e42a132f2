// The output document builder: R objects of one dataset into one yyjson mutable document.
#include "writer.h"
#include "model_values.h"
#include "model_doc_header.h"
#include "base_huge_pages.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

// The inputs are checked before anything is built, then the document is started from the metadata,
// and the cells follow row by row, each read through the source of its column. That source also
// remembers the column's last string, so a run of equal values is converted once. Rows and cells
// are allocated in the document that the caller holds through doc.
yyjson_mut_val* make_decimal_string(yyjson_mut_doc* doc, double v) {
  char text[64];
  int length = format_decimal(v, text);
  // The text sits in a local array, so it is copied into the document.
  return checked(yyjson_mut_strncpy(doc, text, static_cast<size_t>(length)));
}

yyjson_mut_val* make_cell_string(yyjson_mut_doc* doc, column_source& col, SEXP s) {
  if (s == NA_STRING) return checked(yyjson_mut_null(doc));
  // R caches its strings, so the same pointer means the same text. yyjson_mut_strn stores the
  // pointer without a copy, so the remembered bytes must live as long as the document.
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

}  // namespace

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
    // The extra element keeps the request above zero when there are no columns.
    auto* sources = reinterpret_cast<column_source*>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(column_source)));
    for (R_xlen_t j = 0; j < ncols; ++j) sources[j] = source_of(VECTOR_ELT(data, j), flags[j]);

    rows = checked(yyjson_mut_arr(d));
    for (R_xlen_t r = 0; r < nrows; ++r) {
      yyjson_mut_val* row = checked(yyjson_mut_arr(d));
      for (R_xlen_t j = 0; j < ncols; ++j) append(row, make_cell(d, sources[j], r));
      append(rows, row);
    }
    // In any other mode rows stays outside root and is handed over only through out_rows.
    if (mode == ROWS_ATTACHED) add_member(d, root, "rows", rows);
  });
  *out_root = root;
  *out_rows = rows;
}

}  // namespace bv

// The NDJSON shape probe: how many columns the metadata line declares and how many values each data
// line holds, without converting anything. Bad content is marked in the result, never an error.
#include "reader.h"

namespace bv {

namespace {

// Parses one element, or gives nothing for NA or text that is not JSON. The element is fetched by the
// caller before the parse, so no R call can leave while a document is alive.
yyjson_doc* parse_element(SEXP element) {
  if (element == NA_STRING) return nullptr;
  return yyjson_read_opts(const_cast<char*>(R_CHAR(element)), static_cast<size_t>(LENGTH(element)), 0,
                          nullptr, nullptr);
}

}  // namespace

}  // namespace bv

extern "C" SEXP C_ndjson_shape(SEXP lines) {
  return bv::boundary([&] {
    if (TYPEOF(lines) != STRSXP) bv::fail("`lines` must be a character vector");
    R_xlen_t n = Rf_xlength(lines);
    SEXP lengths = Rf_protect(Rf_allocVector(INTSXP, n > 0 ? n - 1 : 0));
    int ncol = NA_INTEGER;
    bv::doc_ptr doc;
    if (n > 0) {
      doc.reset(bv::parse_element(STRING_ELT(lines, 0)));
      yyjson_val* columns = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "columns");
      if (yyjson_is_arr(columns)) ncol = static_cast<int>(yyjson_arr_size(columns));
      doc.reset();
    }
    int* out = INTEGER(lengths);
    for (R_xlen_t i = 1; i < n; ++i) {
      doc.reset(bv::parse_element(STRING_ELT(lines, i)));
      int count = NA_INTEGER;
      if (doc) {
        yyjson_val* root = yyjson_doc_get_root(doc.get());
        count = yyjson_is_arr(root) ? static_cast<int>(yyjson_arr_size(root)) : -1;
      }
      doc.reset();
      out[i - 1] = count;
    }

    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(ncol));
    SET_VECTOR_ELT(result, 1, lengths);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("ncol"));
    SET_STRING_ELT(names, 1, Rf_mkChar("lengths"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(3);
    return result;
  });
}

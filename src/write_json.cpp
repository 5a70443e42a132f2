// The Dataset-JSON writer: the whole document serialised in one piece, compact or pretty.
#include "writer.h"
#include "base_messages.h"
#include "base_huge_pages.h"

#include <climits>

extern "C" SEXP C_write_dsjson(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP pretty, SEXP path) {
  return bv::boundary([&] {
    if (TYPEOF(pretty) != LGLSXP || Rf_xlength(pretty) < 1) bv::fail(bv::msg::pretty_not_flag);
    // NA counts as pretty: only FALSE asks for the compact form.
    yyjson_write_flag flags = LOGICAL(pretty)[0] != 0 ? YYJSON_WRITE_PRETTY : 0;
    const char* file_name = bv::output_path(path);

    bv::mut_doc_ptr doc;
    yyjson_mut_val* root = nullptr;
    yyjson_mut_val* rows = nullptr;
    build_dataset_doc(meta, columns, data, decimal, bv::ROWS_ATTACHED, doc, &root, &rows);

    yyjson_write_err err;
    if (file_name != nullptr) {
      // yyjson serialises into memory before it opens the file, so a refused value leaves it untouched.
      bool written = yyjson_mut_write_file(file_name, doc.get(), flags, bv::huge_page_alc(), &err);
      doc.reset();
      if (!written) bv::fail(bv::msg::file_write_failed, file_name, err.msg != nullptr ? err.msg : "unknown error");
      return R_NilValue;
    }

    size_t length = 0;
    bv::big_text_ptr text(yyjson_mut_write_opts(doc.get(), flags, bv::huge_page_alc(), &length, &err));
    doc.reset();
    if (!text) bv::fail(bv::msg::serialize_failed, err.msg != nullptr ? err.msg : "unknown error");
    if (length > static_cast<size_t>(INT_MAX)) {
      bv::fail("The JSON text is too large for one R string (%zu bytes, more than %d); write it to a file instead",
               length, INT_MAX);
    }
    SEXP result = R_NilValue;
    bv::unwind_protect([&] {
      result = Rf_ScalarString(Rf_mkCharLenCE(text.get(), static_cast<int>(length), CE_UTF8));
    });
    return result;
  });
}

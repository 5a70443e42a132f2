// The Dataset-JSON Compressed writer: the NDJSON lines fed one by one through a single zlib stream.
#include "writer.h"
#include "base_messages.h"

#include <cstring>


extern "C" SEXP C_write_dsjc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP level, SEXP path) {
  return bv::boundary([&] {
    if (TYPEOF(level) != INTSXP || Rf_xlength(level) < 1) bv::fail(bv::msg::level_not_integer);
    int compression = INTEGER(level)[0];
    const char* file_name = bv::output_path(path);

    bv::mut_doc_ptr doc;
    yyjson_mut_val* root = nullptr;
    yyjson_mut_val* rows = nullptr;
    // The document is built before any output is opened, so input that the builder refuses does
    // not touch the file. Detached rows are kept out of `root`, which lets the root be written as
    // a line of its own.
    build_dataset_doc(meta, columns, data, decimal, bv::ROWS_DETACHED, doc, &root, &rows);

    bv::file_ptr file;
    bv::byte_buf_owner out;
    // Exactly one of the two targets is set: the file, or the memory buffer that becomes the raw
    // vector.
    bv::output_sink sink{nullptr, nullptr};
    if (file_name != nullptr) {
      file = bv::open_output(file_name);
      sink.file = file.get();
    } else {
      sink.buffer = &out.buf;
    }
    const char* failed = file ? bv::msg::dsjc_write_failed
                              : bv::msg::dsjc_build_failed;

    bv::deflate_owner z;
    if (deflateInit2(&z.stream, compression, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      bv::fail(bv::msg::deflate_init_failed);
    }
    // Set only after a successful init, and cleared before the explicit deflateEnd below, so the
    // flag is never true for a stream that has been ended.
    z.active = true;

    bv::deflate_feeder feeder(&z.stream, &sink, failed, compression);
    auto feed = [&](const char* bytes, std::uint64_t count, int flush) { feeder.feed(bytes, count, flush); };
    bv::line_pool lines;
    auto feed_value = [&](yyjson_mut_val* value) {
      size_t length = 0;
      yyjson_write_err err;
      const char* text = bv::write_line(&lines, value, &length, &err);
      if (text == nullptr) bv::fail(failed, err.msg != nullptr ? err.msg : "unknown error");
      feed(text, length, Z_NO_FLUSH);
    };

    feed_value(root);
    if (yyjson_mut_is_arr(rows)) {
      size_t idx, max;
      yyjson_mut_val* row;
      yyjson_mut_arr_foreach(rows, idx, max, row) {
        // The newline goes before each row, and the last one carries Z_FINISH, which completes the
        // stream. Two rows give root, newline, row, newline, row, newline; no rows give the root
        // and one newline.
        feed("\n", 1, Z_NO_FLUSH);
        feed_value(row);
      }
    }
    feed("\n", 1, Z_FINISH);
    z.active = false;
    deflateEnd(&z.stream);
    // The tree is no longer needed, so it is freed before R allocates the result; `root` and
    // `rows` are invalid from here on.
    doc.reset();

    if (file) {
      if (!bv::close_file(file)) bv::fail(bv::msg::dsjc_write_failed, "write error");
      return R_NilValue;
    }
    SEXP result = R_NilValue;
    // An R allocation error is a long jump, which would skip the destructors of the C++ objects
    // here, so the call goes through unwind_protect.
    bv::unwind_protect([&] {
      result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(out.buf.length));
      if (out.buf.length != 0) std::memcpy(RAW(result), out.buf.storage, out.buf.length);
    });
    return result;
  });
}

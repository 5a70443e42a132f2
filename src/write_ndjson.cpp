// The Dataset-NDJSON writer.
#include "writer.h"

#include <climits>
#include <cstring>

namespace bv {

// The returned text belongs to the pool, either in its block or in `fallback`. The next call
// reuses both, so the caller must be done with one line before asking for another. A null result
// means both attempts failed, with the reason in `err`.
const char* write_line(line_pool* pool, yyjson_mut_val* value, size_t* length, yyjson_write_err* err) {
  pool->fallback.reset();
  yyjson_alc alc;
  // Setting up the allocator afresh for each line starts again at the beginning of the block, so
  // nothing from earlier lines has to be freed.
  if (pool->block != nullptr && yyjson_alc_pool_init(&alc, pool->block, line_pool::line_pool_size)) {
    const char* text = yyjson_mut_val_write_opts(value, 0, &alc, length, err);
    if (text != nullptr) return text;
  }
  // Out of pool room, or a value yyjson refuses: the default allocator gives the text or the message.
  pool->fallback.reset(yyjson_mut_val_write_opts(value, 0, nullptr, length, err));
  return pool->fallback.get();
}

namespace {

// Past this many bytes the text no longer fits one R string.
const std::uint64_t max_r_string = static_cast<std::uint64_t>(INT_MAX);

}  // namespace

}  // namespace bv

extern "C" SEXP C_write_dsndjson(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP path) {
  return bv::boundary([&] {
    const char* file_name = bv::output_path(path);
    bv::mut_doc_ptr doc;
    yyjson_mut_val* root = nullptr;
    yyjson_mut_val* rows = nullptr;
    // Comes before open_output, so that a dataset the builder refuses leaves an existing file
    // alone.
    build_dataset_doc(meta, columns, data, decimal, bv::ROWS_DETACHED, doc, &root, &rows);

    bv::file_ptr file;
    if (file_name != nullptr) file = bv::open_output(file_name);
    const char* failed = file ? "Failed to write Dataset NDJSON: %s" : "Failed to serialize Dataset NDJSON: %s";
    bv::byte_buf_owner out;
    bv::byte_buf* buf = &out.buf;
    bv::line_pool lines;

    auto append_value = [&](yyjson_mut_val* value) {
      size_t length = 0;
      yyjson_write_err err;
      const char* text = bv::write_line(&lines, value, &length, &err);
      if (text == nullptr) bv::fail(failed, err.msg != nullptr ? err.msg : "unknown error");
      bv::byte_buf_append(buf, text, length);
      // Only text returned to R is limited. Checking after each value stops an oversized result
      // early and keeps the cast of the length to int below in range: 2147483647 bytes pass, one
      // more fails.
      if (!file && buf->length > bv::max_r_string) {
        bv::fail("The Dataset NDJSON text is too large for one R string (more than %llu bytes); "
                 "write it to a file instead", static_cast<unsigned long long>(bv::max_r_string));
      }
    };
    auto write_buffer = [&] {
      if (std::fwrite(buf->storage, 1, buf->length, file.get()) != buf->length) {
        bv::fail("Failed to write Dataset NDJSON: %s", "write error");
      }
      // Emptying the buffer by its length alone keeps the storage for the next rows.
      buf->length = 0;
    };

    append_value(root);
    if (yyjson_mut_is_arr(rows)) {
      size_t idx, max;
      yyjson_mut_val* row;
      yyjson_mut_arr_foreach(rows, idx, max, row) {
        bv::byte_buf_append(buf, "\n", 1);
        append_value(row);
        // Writes once at least 8388608 bytes (8 MiB) have gathered. The test comes after a
        // complete row, so the buffer can exceed that by the rest of a line.
        if (file && buf->length > 0x7FFFFF) write_buffer();
      }
    }

    if (file) {
      // The file ends with a newline but the returned string does not: one row gives root,
      // newline, row, newline in a file, and root, newline, row in memory.
      bv::byte_buf_append(buf, "\n", 1);
      write_buffer();
      // fclose flushes the last bytes: a failure there means the file is incomplete.
      if (!bv::close_file(file)) bv::fail("Failed to write Dataset NDJSON: %s", "write error");
      return R_NilValue;
    }
    // The buffer holds its own copy of the text, so the tree can go before R makes another copy
    // for the string.
    doc.reset();
    SEXP result = R_NilValue;
    bv::unwind_protect([&] {
      result = Rf_ScalarString(Rf_mkCharLenCE(reinterpret_cast<const char*>(buf->storage),
                                              static_cast<int>(buf->length), CE_UTF8));
    });
    return result;
  });
}

# The native library's routines as R functions: the only place in R/ that calls .Call. Each takes R
# values (paths as R strings: they are passed in the session's encoding here) and returns what the
# library gives; the callers check user input first.

# What a path names, without opening it (opening a FIFO blocks until a writer comes): "file",
# "directory", "fifo", "socket", "device", "missing" or "other".
native_file_kind <- function(path) .Call(C_file_kind, enc2native(path))

# A reading cursor over `value` (a path, a string or a raw vector, by `kind`: "path", "text", "raw")
# in `encoding` ("json", "ndjson", "dsjc"), positioned after the metadata. `col_select` NULL or column
# names; `skip` data rows passed over; `int64` makes integer64 of integers R's integer cannot hold;
# `keep_going` records damaged lines as problems instead of stopping; `row_lines` records the physical
# line of every row.
native_cursor_open <- function(kind, value, encoding, col_select = NULL, skip = 0, int64 = FALSE,
                               keep_going = FALSE, row_lines = FALSE) {
  if (kind == "path") value <- enc2native(value)
  .Call(C_engine_open, kind, value, encoding, col_select, as.double(skip), isTRUE(int64),
        isTRUE(keep_going), isTRUE(row_lines))
}

# The next n rows (Inf for all) of a cursor: list(dataset, report). `progress` is NULL or a function
# of (bytes consumed, input size).
native_cursor_rows <- function(cursor, n = Inf, progress = NULL) {
  .Call(C_engine_rows, cursor, as.double(n), progress)
}

native_cursor_close <- function(cursor) invisible(.Call(C_engine_close, cursor))

# Sets each column's metadata attributes (label first) from the table `columns`, in place: only for
# vectors the read just made, which nothing else holds.
native_label_columns <- function(data, columns) invisible(.Call(C_label_columns, data, columns))

# The JSON value of a document or of the metadata line of NDJSON content, every value with its JSON
# type (see src/json_tree.cpp). `kind` "path", "text" or "raw"; `what` "document", "ndjson" or
# "dsjc"; the rows of a document are only typed, and nothing deeper than `depth` is converted.
native_json_tree <- function(value, kind, what, depth = 4L) {
  if (kind == "path") value <- enc2native(value)
  .Call(C_json_tree, value, kind, what, TRUE, as.integer(depth))
}

# The streaming writer: `meta`, `columns`, `data` and `decimal` as write_inputs() makes them, to
# `path` (in the session's encoding), or returned as text or compressed bytes when `path` is NULL.
native_write_dataset <- function(meta, columns, data, decimal, encoding, pretty = FALSE,
                                 compression = "zlib", level = 9L, path = NULL) {
  if (!is.null(path)) path <- enc2native(path)
  .Call(C_write_dataset, meta, columns, data, decimal, encoding, pretty, compression, level, path)
}

# The longest value of a character vector in characters, 0 when all are NA.
native_max_chars <- function(x) .Call(C_max_chars, x)

# SIGXFSZ ignored (`hold` TRUE) or one hold released (FALSE), around writes other libraries do, so
# that a file-size limit is their error rather than a signal that ends R. The holds left.
native_hold_file_size_signal <- function(hold) .Call(C_hold_file_size_signal, hold)

# Bytes (a raw vector) written to the standard output descriptor itself.
native_write_standard_output <- function(bytes) invisible(.Call(C_write_standard_output, bytes))

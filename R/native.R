# The native library's routines as R functions: the only place in R/ that calls .Call. Each takes R
# values (paths as R strings: they are passed in the session's encoding here) and returns what the
# library gives; the callers check user input first.

# What a path names, without opening it (opening a FIFO blocks until a writer comes): "file",
# "directory", "fifo", "socket", "device", "missing" or "other".
native_file_kind <- function(path) .Call(C_file_kind, enc2native(path))

# What a source holds, from its first bytes: "dsjc" (compressed in any framing), "ndjson" or "json".
# `kind` "path", "text" or "raw".
native_source_encoding <- function(kind, value) {
  if (kind == "path") value <- enc2native(value)
  .Call(C_source_encoding, kind, value)
}

# A reading cursor over `value` (a path, a string or a raw vector, by `kind`: "path", "text", "raw")
# in `encoding` ("json", "ndjson", "dsjc"; NULL to find it from the content), positioned after the
# metadata. `col_select` NULL or column names; `skip` data rows passed over; `int64` makes integer64
# of integers R's integer cannot hold; `keep_going` records damaged lines as problems instead of
# stopping; `row_lines` records the physical line of every row; `decimal_text` reads decimal columns
# as their text; `bare` leaves the column vectors without attributes, and gives them alone (no
# names, no metadata) after the first call.
# The library takes the flags by name.
native_cursor_open <- function(kind, value, encoding, col_select = NULL, skip = 0, int64 = FALSE,
                               keep_going = FALSE, row_lines = FALSE, decimal_text = FALSE, bare = FALSE) {
  if (kind == "path") value <- enc2native(value)
  options <- c("int64", "keep_going", "row_lines", "decimal_text", "bare")[
    c(isTRUE(int64), isTRUE(keep_going), isTRUE(row_lines), isTRUE(decimal_text), isTRUE(bare))]
  .Call(C_engine_open, kind, value, encoding, col_select, as.double(skip), options)
}

# The next n rows (Inf for all) of a cursor: list(dataset, report). `progress` is NULL or a function
# of (bytes consumed, input size).
native_cursor_rows <- function(cursor, n = Inf, progress = NULL) {
  .Call(C_engine_rows, cursor, as.double(n), progress)
}

# Sets the threads an open cursor reads with (before its first rows); `batch` NULL, or the bytes of
# lines its worker threads take at a time.
native_cursor_threads <- function(cursor, threads, batch = NULL) {
  invisible(.Call(C_engine_threads, cursor, as.double(threads), if (!is.null(batch)) as.double(batch)))
}

native_cursor_close <- function(cursor) invisible(.Call(C_engine_close, cursor))

# Sets how the columns `names` of an open cursor are stored, before its first rows: `kinds` per name
# "text" (a decimal column keeps its cells' text), "int64" (an integer column is read as
# integer64) or "cell" (a number column keeps each value's JSON text). Returns the names whose
# dataType the kind does not apply to.
native_cursor_column_kinds <- function(cursor, names, kinds) {
  .Call(C_engine_column_kinds, cursor, enc2utf8(as.character(names)), as.character(kinds))
}

# Whether each string of `x` is a decimal as the standard spells it (sign, digits, one point, an
# exponent; NA for NA): the rule the engine reads decimals by.
native_standard_decimals <- function(x) .Call(C_standard_decimals, as.character(x))

# The JSON value of a document or of the metadata line of NDJSON content, every value with its JSON
# type (see src/engine_json_tree.cpp). `kind` "path", "text" or "raw"; `what` "document", "ndjson" or
# "dsjc"; the rows of a document are only typed, and nothing deeper than `depth` is converted.
native_json_tree <- function(value, kind, what, depth = 4L) {
  if (kind == "path") value <- enc2native(value)
  .Call(C_json_tree, value, kind, what, TRUE, as.integer(depth))
}

# The streaming writer: `meta`, `columns`, `data` and `kinds` as write_inputs() makes them, to `path`
# (in the session's encoding), or returned as text or compressed bytes when `path` is NULL. `kinds`
# says how each data column is written, as describe_column() decided it: "decimal" (decimal
# strings), "whole" (whole values held as doubles written as integers), "date", "datetime" or "time"
# (ISO 8601 text of numbers in the layout of their "iso8601" attribute, see iso_cells()), "cell"
# (strings that are each a JSON value's text, written as they are) or "auto" (as its R type says). `threads` format (and deflate) the rows in blocks; the option
# brenvolt.write_block_rows sets the rows of a block (tests make them small, so that small frames
# cross block edges). `progress` is NULL or a function of (rows written, rows), called between blocks.
native_write_dataset <- function(meta, columns, data, kinds, encoding, pretty = FALSE,
                                 compression = "zlib", level = 9L, path = NULL, threads = 1L, progress = NULL) {
  if (!is.null(path)) path <- enc2native(path)
  .Call(C_write_dataset, meta, columns, data, kinds, encoding, pretty, compression, level, path, threads,
        write_block_rows(), progress)
}

write_block_rows <- function() getOption("brenvolt.write_block_rows", 0L)

# NULL when a column's values `x` hold no infinity, else the message that refuses the column `name`
# (the streaming writer refuses it with the same words).
native_infinite_column <- function(x, name) .Call(C_infinite_column, x, enc2utf8(name))

# The longest value of a character vector in characters, 0 when all are NA.
native_max_chars <- function(x) .Call(C_max_chars, x)

# The positions of the values of `x` longer than `limit` characters, counted as native_max_chars() counts.
native_longer_than <- function(x, limit) .Call(C_longer_than, x, as.numeric(limit))

# SIGXFSZ ignored (`hold` TRUE) or one hold released (FALSE), around writes other libraries do, so
# that a file-size limit is their error rather than a signal that ends R. The holds left.
native_hold_file_size_signal <- function(hold) .Call(C_hold_file_size_signal, hold)

# Bytes (a raw vector) written to the standard output descriptor itself.
native_write_standard_output <- function(bytes) invisible(.Call(C_write_standard_output, bytes))

# The chunked writer: opened on `meta`, `columns` and the zero-row `data` of write_inputs() (the
# records are set at the close), writing to the temporary `path`, which the caller removes on
# failure; `label` names the target in messages. Rows appended by native_writer_rows(); native_writer_close() finishes the file and
# returns the rows written; native_writer_discard() lets go of an unfinished one. `progress` as
# native_write_dataset() takes it, counting the chunk's rows.
native_writer_open <- function(meta, columns, data, kinds, encoding, pretty, compression, level, path,
                               label, threads = 1L) {
  .Call(C_writer_open, meta, columns, data, kinds, encoding, pretty, compression, level, enc2native(path),
        label, threads, write_block_rows())
}

native_writer_rows <- function(writer, meta, columns, data, kinds, progress = NULL) {
  invisible(.Call(C_writer_rows, writer, meta, columns, data, kinds, progress))
}

native_writer_close <- function(writer) .Call(C_writer_close, writer)

native_writer_discard <- function(writer) invisible(.Call(C_writer_discard, writer))

# Durable replacement (see R/atomic.R). A new file created exclusively at `path`: a handle (its
# descriptor in attr(, "fd")), NULL
# when the name is taken, or the system's reason why it cannot be created.
native_atomic_create <- function(path) .Call(C_atomic_create, enc2native(path))

# The temporary file of `handle` (at `path`) synced, with the owner, group and mode of `like` (NULL
# for a new file), and closed: NULL, or the system's reason.
native_atomic_finish <- function(handle, path, like = NULL) {
  if (!is.null(like)) like <- enc2native(like)
  .Call(C_atomic_finish, handle, enc2native(path), like)
}

native_atomic_close <- function(handle) invisible(.Call(C_atomic_close, handle))

# Whether the temporary file at `path` is held by the write that made it (in any process): TRUE,
# FALSE, or NA when that cannot be told.
native_atomic_held <- function(path) .Call(C_atomic_held, enc2native(path))

# A folder synced, so that a rename in it is on disk: NULL, or the system's reason.
native_sync_directory <- function(dir) .Call(C_sync_directory, enc2native(dir))

# The cores this process may run on (its CPU affinity), at least 1.
native_available_cores <- function() .Call(C_available_cores)
# The most threads a call may ask for, as the native library states it.
native_most_threads <- function() .Call(C_most_threads)

# ISO 8601 text of `type` ("date", "datetime", "time") read value by value: list(value, unit, digits,
# zone), NA where the text has another shape, the value alone NA where it names no real day or time.
native_iso_values <- function(x, type) .Call(C_iso_values, as.character(x), type)

# A column of ISO 8601 text read as `type`, and whether it converts exactly: list(value, first, bad,
# other, lost, unit, digits, zone); see src/dates_r.cpp.
native_iso_column <- function(x, type) .Call(C_iso_column, x, type)

# The unit and digits that write the seconds `x` as they are: from the recorded `unit` and `digits`,
# or (`unit` NULL) none recorded.
native_iso_layout <- function(x, unit, digits) .Call(C_iso_layout, as.double(x), unit, digits)

# The ISO 8601 text of days (`type` "date") or seconds ("datetime", "time") in the `unit` and
# `digits` given; a datetime in the zone `offset` seconds east of UTC, written `zone` (NULL: each
# value's own offset, as "+hh:mm").
native_iso_format <- function(x, type, unit = "second", digits = 0L, zone = "", offset = 0) {
  .Call(C_iso_format, as.double(x), type, unit, as.integer(digits), zone, as.double(offset))
}

# Reading through the native engine: a cursor over a source, its rows as the dataset list, and that
# list as a data frame.

# A native cursor over a source, positioned after its metadata. Close it with engine_close(). Integer
# columns R's integer cannot hold are read whole: as integer64 when bit64 is installed, else as double.
# `decimals = "character"` keeps the text of every decimal cell; `col_types` (checked) reads decimal
# columns asked for as "character" as their text and integer columns asked for as "integer64" as
# integer64 from their first row; its other types are the R side's (apply_col_types()). `cells` reads
# every number column not in `col_types` as the text of its JSON values (see number_cells()). `threads`
# (from thread_count()) above 1 parses the lines of NDJSON and compressed content on worker threads;
# option brenvolt.read_batch (bytes) sets how much text they take at a time, for tests of batch edges.
# `bare` leaves the columns without attributes and makes every call after the first give them alone,
# unnamed (`data` and the extras).
engine_open <- function(src, col_select = NULL, skip = 0, keep_going = FALSE, row_lines = FALSE,
                        decimals = "double", col_types = NULL, threads = 1L, cells = FALSE, bare = FALSE) {
  with_source_errors(src, {
    cursor <- native_cursor_open(src$kind, src$value, src$encoding, col_select, skip, bit64_installed(),
                                 keep_going, row_lines, decimal_text = identical(decimals, "character"),
                                 bare = bare)
    if (threads > 1L) native_cursor_threads(cursor, threads, getOption("brenvolt.read_batch"))
    native_kinds <- c(character = "text", integer64 = "int64")[col_types]
    if (any(!is.na(native_kinds))) {
      native_cursor_column_kinds(cursor, names(col_types)[!is.na(native_kinds)], native_kinds[!is.na(native_kinds)])
    }
    if (cells) {
      # the columns are known once the metadata is read: a read of no rows gives them
      read <- native_cursor_rows(cursor, 0)$dataset$columns$name
      cells <- setdiff(read, names(col_types))
      native_cursor_column_kinds(cursor, cells, rep("cell", length(cells)))
    }
    cursor
  })
}

engine_close <- function(cursor) native_cursor_close(cursor)

# The next n rows of a cursor as the dataset list of the specified readers, plus `problems` (a data
# frame), `row_lines`, `framing`, `problem_counts` (exact counts per kind), `widened` (columns
# declared integer read as double, with their counts of fractions and overflows), `done` and
# `rows_seen` (data rows met so far, skipped ones included), `read_as` ("json" for a document, also a
# compressed one) and `blank_lines` (blank lines of NDJSON met so far: the first ones and their count).
engine_next <- function(cursor, src, n = Inf, progress = NULL) {
  out <- with_source_errors(src, native_cursor_rows(cursor, n, progress))
  ds <- out$dataset
  report <- out$report
  if (isTRUE(report$int64)) requireNamespace("bit64", quietly = TRUE)
  found <- report$problems
  ds$problems <- structure(found, class = "data.frame", row.names = .set_row_names(length(found$row)))
  ds$row_lines <- report$row_lines
  ds["framing"] <- list(report$framing)
  ds$problem_counts <- report$counts
  ds$widened <- list(fractions = report$fractions, overflows = report$overflows)
  ds$done <- report$done
  ds$rows_seen <- report$rows_seen
  ds$consumed <- report$consumed
  # what the content was read as: "json" also for a compressed whole document
  ds$read_as <- report$encoding
  ds$blank_lines <- list(lines = report$blank_lines, count = report$blank_count)
  ds
}

# The whole read of a source through the engine: the dataset list with the extras of engine_next().
engine_read <- function(src, col_select = NULL, skip = 0, n_max = Inf, keep_going = FALSE,
                        row_lines = FALSE, progress = NULL, decimals = "double", col_types = NULL,
                        threads = 1L) {
  cursor <- engine_open(src, col_select, skip, keep_going, row_lines, decimals, col_types, threads)
  on.exit(engine_close(cursor))
  engine_next(cursor, src, n_max, progress)
}

# The dataset list with no rows: for NDJSON and compressed content only the first line is read.
engine_metadata <- function(src) engine_read(src, n_max = 0)

engine_extras <- c("problems", "row_lines", "framing", "problem_counts", "widened", "done", "rows_seen",
                   "consumed", "read_as", "blank_lines", "cells")

# Whether bit64 can be loaded, without loading it: a read loads it only when it made an integer64 column.
bit64_installed <- function() {
  # looked up once per session: system.file() costs more than a small read
  if (is.null(the$bit64)) the$bit64 <- nzchar(system.file(package = "bit64"))
  the$bit64
}

# Runs a read, turning any error into one that names the source; warnings pass through.
with_source_errors <- function(src, expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "brenvolt_error")) stop(e)
    abort_read(conditionMessage(e), src$label)
  })
}

# Turns the library's dataset list into a data frame, its columns already carrying their metadata as
# attributes (label first, the convention of haven and RStudio); the dataset metadata becomes the
# "dataset_json" attribute.
dataset_to_frame <- function(ds, dates = TRUE, col_types = NULL) {
  data <- ds$data
  ds$data <- NULL
  # the columns come labelled from the read (set from R, each would be copied)
  if (isTRUE(dates)) data <- convert_date_columns(data, skip = names(col_types))
  frame <- structure(data, class = "data.frame",
                     row.names = .set_row_names(if (length(data)) length(data[[1L]]) else 0L))
  # the column descriptions are kept with the frame too: subsetting rows drops a column's own
  # attributes, and writing finds them here by name
  attr(frame, "dataset_json") <- c(ds[setdiff(names(ds), "columns")], list(columns = ds$columns))
  as_dataset_frame(frame)
}

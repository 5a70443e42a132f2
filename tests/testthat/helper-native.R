# Every test calls the package's native routines through this file: by name with call_entry(), and
# the routines whose arguments may still change through the wrappers below, so that a change of
# their arguments is made here only.
call_entry <- function(routine, ...) .Call(get(routine, envir = asNamespace("brenvolt")), ...)

# The three document writers, with defaults that keep the test cases short.
write_json_call <- function(meta = list(), columns = list(), data = list(), decimal = logical(length(data)),
                            pretty = FALSE, path = NULL) {
  call_entry("C_write_dsjson", meta, columns, data, decimal, pretty, path)
}

write_ndjson_call <- function(meta = list(), columns = list(), data = list(), decimal = logical(length(data)),
                              path = NULL) {
  call_entry("C_write_dsndjson", meta, columns, data, decimal, path)
}

write_dsjc_call <- function(meta = list(), columns = list(), data = list(), decimal = logical(length(data)),
                            level = -1L, path = NULL) {
  call_entry("C_write_dsjc", meta, columns, data, decimal, level, path)
}

# The streaming writer on the writers' four inputs in a list, each column written as the document
# writers write it (`ds$kinds`, when given, says so instead): decimal columns as decimal strings,
# columns declared integer as integers.
stream_call <- function(ds, encoding, pretty = FALSE, compression = "zlib", level = -1L, path = NULL,
                        threads = 1L, block_rows = 0L) {
  kinds <- ds$kinds
  if (is.null(kinds)) {
    declared <- vapply(seq_along(ds$data), function(j) {
      j <= length(ds$columns) && identical(ds$columns[[j]][["dataType", exact = TRUE]], "integer")
    }, NA)
    kinds <- rep("auto", length(ds$data))
    kinds[declared] <- "whole"
    kinds[ds$decimal %in% TRUE] <- "decimal"
  }
  call_entry("C_write_dataset", ds$meta, ds$columns, ds$data, kinds, encoding, pretty, compression, level, path,
             threads, block_rows, NULL)
}

# A reading cursor of the engine over a source of the given kind ("path", "text" or "raw").
# `whole_json` parses a .json document whole before its rows are read, as the tests' reference.
engine_open_call <- function(kind, value, encoding, col_select = NULL, skip = 0, int64 = FALSE,
                             keep_going = FALSE, row_lines = FALSE, whole_json = FALSE) {
  options <- c("int64", "keep_going", "row_lines", "whole_json")[c(int64, keep_going, row_lines, whole_json)]
  call_entry("C_engine_open", kind, value, encoding, col_select, skip, options)
}

engine_rows_call <- function(cursor, n = Inf, progress = NULL) call_entry("C_engine_rows", cursor, n, progress)

engine_close_call <- function(cursor) call_entry("C_engine_close", cursor)

# The JSON tree of a document, an NDJSON metadata line or compressed content, from a "text", "raw" or
# "path" source.
json_tree_call <- function(input, from = "text", what = "document", skip_rows = TRUE, depth = 8L) {
  call_entry("C_json_tree", input, from, what, skip_rows, depth)
}

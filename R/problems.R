#' Problems met while reading
#'
#' Every data problem [read_dataset_json()] or [read_dataset_json_chunked()] met is recorded where
#' it was found, as vroom's `problems()` does: values that did not fit their column, decimals that
#' did not parse, integers R's integer could not hold, rows with fewer or more values than columns,
#' numbers or booleans met in a character column, and a row count that differs from `records`.
#' The read warns once per kind of problem, naming the file and the count; numbers and booleans
#' met in a character column are kept as text and recorded here without a warning. This
#' gives the details.
#'
#' @param x A data frame returned by [read_dataset_json()] (or a chunk given to the callback of
#'   [read_dataset_json_chunked()]).
#' @return A data frame with one row per problem (at most 10,000 per read; the warnings give the
#'   exact counts): `row` (the data row in the file, 1-based, `NA` when the problem is the file's),
#'   `line` (the physical line of the file, counting every line, for NDJSON and compressed files),
#'   `column` (the column's name, `NA` for the row as a whole), `kind` (one of `"type_mismatch"`,
#'   `"bad_decimal"`, `"int_overflow"`, `"short_row"`, `"int_fraction"`, `"extra_values"`,
#'   `"records_mismatch"`, `"not_json"`, `"not_array"`, `"number_in_string"`, `"bool_in_string"`)
#'   and `text` (the value or line as it stands in the file, cut to about 60 bytes).
#' @examples
#' text <- paste0(
#'   '{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1",',
#'   '"itemGroupOID":"IG.X","records":2,"name":"X","label":"x",',
#'   '"columns":[{"itemOID":"IT.N","name":"N","label":"n","dataType":"integer"}]}\n',
#'   '[1]\n["two"]\n')
#' x <- suppressWarnings(read_dataset_json(text = text))
#' problems(x)
#' @export
problems <- function(x) {
  found <- attr(x, "problems", exact = TRUE)
  if (is.null(found)) found <- empty_problems()
  found
}

# The problems of a read that met none.
empty_problems <- function() {
  data.frame(row = double(), line = double(), column = character(), kind = character(),
             text = character(), stringsAsFactors = FALSE)
}

# One warning per kind of problem a read met, naming the file.
read_warning_messages <- function(ds) {
  n <- ds$problem_counts
  if (is.null(n)) return(character())
  columns <- function(counts) paste(names(counts), collapse = ", ")
  msgs <- c(
    type_mismatch = sprintf("%.0f value(s) did not match the declared column dataType and were set to NA",
                            n[["type_mismatch"]]),
    bad_decimal = sprintf("%.0f decimal value(s) could not be parsed as numbers", n[["bad_decimal"]]),
    int_overflow = sprintf("%.0f integer value(s) exceeded R's integer range; column(s) %s were read as double%s",
                           n[["int_overflow"]], columns(ds$widened$overflows),
                           if (bit64_installed()) ""
                           else " (install bit64 to read them as integer64)"),
    short_row = sprintf("%.0f row(s) had fewer values than there are columns", n[["short_row"]]),
    int_fraction = sprintf("%.0f value(s) of integer column(s) %s had a fractional part; the column(s) were read as double",
                           n[["int_fraction"]], columns(ds$widened$fractions)),
    extra_values = sprintf("%.0f row(s) had more values than there are columns; the extra values were dropped",
                           n[["extra_values"]]),
    records_mismatch = records_message(ds),
    not_json = sprintf("%.0f line(s) were not valid JSON and were skipped", n[["not_json"]]),
    not_array = sprintf("%.0f line(s) were not arrays of values and were skipped", n[["not_array"]]))
  msgs[names(msgs) %in% names(n)[n > 0]]
}

records_message <- function(ds) {
  sprintf("the file has %.0f row(s) but its `records` says %.0f", ds$rows_seen, as.numeric(ds$records %||% NA))
}

raise_read_warnings <- function(ds, label) {
  for (msg in read_warning_messages(ds)) {
    warning(brenvolt_condition("brenvolt_read_warning", sprintf("'%s': %s. See problems().", label, msg),
                               "warning"))
  }
}

# The data frame of an engine read, with its problems kept for problems().
frame_with_problems <- function(ds, dates) {
  found <- ds$problems
  frame <- dataset_to_frame(ds[setdiff(names(ds), engine_extras)], dates = dates)
  if (!is.null(found) && nrow(found)) attr(frame, "problems") <- found
  frame
}

#' Problems met while reading
#'
#' Every data problem [read_dataset_json()] or [read_dataset_json_chunked()] met is recorded where
#' it was found, as vroom's `problems()` does: values that did not fit their column, decimals that
#' did not parse or were empty strings, integers R's integer could not hold, rows with fewer or more values than columns,
#' numbers or booleans met in a character column, and a row count that differs from `records`.
#' The read warns once per kind of problem, naming the file and the count (decimal problems once per
#' column, with the first values); numbers and booleans met in a character column are kept as their
#' text, with one warning per kind. This gives the details.
#'
#' @param x A data frame returned by [read_dataset_json()] (or a chunk given to the callback of
#'   [read_dataset_json_chunked()]).
#' @return A data frame with one row per problem (at most 10,000 per read; the warnings give the
#'   exact counts): `row` (the data row in the file, 1-based, `NA` when the problem is the file's),
#'   `line` (the physical line of the file, counting every line; for a `.json` document, the line its row
#'   starts on),
#'   `column` (the column's name, `NA` for the row as a whole), `kind` (one of `"type_mismatch"`,
#'   `"bad_decimal"`, `"int_overflow"`, `"short_row"`, `"int_fraction"`, `"extra_values"`,
#'   `"records_mismatch"`, `"not_json"`, `"not_array"`, `"number_in_string"`, `"bool_in_string"`,
#'   `"inexact_decimal"`: a decimal with more digits than a double gives back, `"empty_decimal"`: an
#'   empty string in a decimal column, read as `NA`)
#'   and `text` (the value or line as it stands in the file, cut to about 60 bytes).
#'
#' @section With readr or vroom attached:
#' readr and vroom export a `problems()` of their own, which masks this one when either is
#' attached after brenvolt. readr's still gives a data frame read here its problems (as a tibble,
#' or readr's empty tibble when the read met none). `dataset_problems()` is this function under a
#' name nothing masks, so code that may run beside readr or vroom can call it (or
#' `brenvolt::problems()`).
#' @examples
#' text <- paste0(
#'   '{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1",',
#'   '"itemGroupOID":"IG.X","records":2,"name":"X","label":"x",',
#'   '"columns":[{"itemOID":"IT.N","name":"N","label":"n","dataType":"integer"}]}\n',
#'   '[1]\n["two"]\n')
#' x <- suppressWarnings(read_dataset_json(text = text))
#' problems(x)
#' dataset_problems(x)   # the same, under a name readr's and vroom's problems() do not mask
#' @export
problems <- function(x) {
  found <- attr(x, "problems", exact = TRUE)
  if (is.null(found)) return(empty_problems())
  class(found) <- "data.frame"
  found
}

#' @rdname problems
#' @export
dataset_problems <- function(x) problems(x)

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
    type_mismatch = sprintf("%.0f value(s) did not match the declared column dataType and were %s",
                            n[["type_mismatch"]],
                            # a conversion keeps number columns' values as the file spells them
                            if (isTRUE(ds$cells)) "kept as they are in number columns, set to NA in others" else "set to NA"),
    int_overflow = overflow_message(ds, n[["int_overflow"]]),
    short_row = sprintf("%.0f row(s) had fewer values than there are columns", n[["short_row"]]),
    int_fraction = sprintf("%.0f value(s) of integer column(s) %s had a fractional part; the column(s) were read as double",
                           n[["int_fraction"]], columns(ds$widened$fractions)),
    extra_values = sprintf("%.0f row(s) had more values than there are columns; the extra values were dropped",
                           n[["extra_values"]]),
    records_mismatch = records_message(ds),
    not_json = sprintf("%.0f line(s) were not valid JSON and were skipped", n[["not_json"]]),
    not_array = sprintf("%.0f line(s) were not arrays of values and were skipped", n[["not_array"]]))
  msgs <- msgs[names(msgs) %in% names(n)[n > 0]]
  c(msgs,
    per_column_messages(ds, "bad_decimal", "%s decimal value(s) are not plain decimals and were set to NA"),
    per_column_messages(ds, "empty_decimal", paste(
      "%s decimal value(s) are empty strings and were set to NA;",
      "`decimals = \"character\"` keeps them as \"\""), values = FALSE),
    per_column_messages(ds, "inexact_decimal", paste(
      "%s decimal value(s) have more digits than a double holds and were rounded;",
      "`decimals = \"character\"` keeps their text")),
    text_messages(ds, "number_in_string", "JSON number(s)"),
    text_messages(ds, "bool_in_string", "JSON boolean(s)"))
}

# One message for the JSON numbers or booleans met in text columns, naming the columns.
text_messages <- function(ds, kind, what) {
  total <- ds$problem_counts[kind]
  if (is.na(total) || total == 0) return(character())
  columns <- unique(ds$problems$column[ds$problems$kind == kind])
  sprintf("%.0f %s in text column(s) %s were read as their text", total, what, paste(columns, collapse = ", "))
}

# One message per column that met problems of `kind`: its name, the count (`fmt` takes it) and,
# with `values`, the first values. Counts past the problems kept per read are given as a least number.
per_column_messages <- function(ds, kind, fmt, values = TRUE) {
  total <- ds$problem_counts[kind]
  if (is.na(total) || total == 0) return(character())
  found <- ds$problems[ds$problems$kind == kind, , drop = FALSE]
  if (!nrow(found)) return(character())
  kept_all <- nrow(found) == total
  by_column <- split(found$text, factor(found$column, levels = unique(found$column)))
  vapply(names(by_column), function(name) {
    texts <- by_column[[name]]
    count <- if (kept_all) format(length(texts)) else paste("at least", length(texts))
    shown <- if (values) sprintf(" (%s)", paste(utils::head(unique(texts), 3L), collapse = ", ")) else ""
    sprintf("column %s: %s%s", name, sprintf(fmt, count), shown)
  }, "")
}

# Integers R's integer cannot hold: with bit64 a column of 64-bit values is integer64 exactly, and
# only a value past 64 bits makes it double; integer64's NA (-2^63) is the one value it cannot hold.
overflow_message <- function(ds, count) {
  over <- names(ds$widened$overflows)
  int64 <- over[vapply(ds$data[over], inherits, NA, "integer64")]
  double <- setdiff(over, int64)
  parts <- c(
    if (length(double)) sprintf("column(s) %s were read as double%s", paste(double, collapse = ", "),
                                if (bit64_installed()) " (a value exceeds 64 bits; doubles hold integers exactly only up to 2^53)"
                                else " (install bit64 to read them as integer64)"),
    if (length(int64)) sprintf("column(s) %s hold -9223372036854775808, which is integer64's NA, read as NA",
                               paste(int64, collapse = ", ")))
  sprintf("%.0f integer value(s) exceeded R's integer range; %s", count, paste(parts, collapse = "; "))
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

# The data frame of an engine read, with its problems kept for problems(). They are kept classed as
# a tibble: readr's problems(), which masks ours when readr is attached later, returns such an
# attribute as it is (and refuses a plain data frame); ours gives it back as a plain data frame.
frame_with_problems <- function(ds, dates, col_types = NULL) {
  found <- ds$problems
  frame <- dataset_to_frame(ds[setdiff(names(ds), engine_extras)], dates = dates, col_types = col_types)
  if (!is.null(found) && nrow(found)) {
    class(found) <- c("tbl_df", "tbl", "data.frame")
    attr(frame, "problems") <- found
  }
  frame
}

#' Read a Dataset-JSON file
#'
#' Reads a CDISC Dataset-JSON 1.1 dataset in any of its three encodings into a data frame:
#' Dataset-JSON (`.json`), Dataset-NDJSON (`.ndjson`) or Dataset-JSON Compressed (`.dsjc`).
#'
#' The encoding comes from the file extension (in any case). A file with another extension is
#' recognised by its content: a zlib header means compressed, otherwise the text is NDJSON when its
#' second line starts a row array and JSON when it does not. Compressed files wrapped in a gzip
#' header (as the published CDISC examples are), and zlib streams behind the 8-byte prefix
#' `1F 8B 08 00 00 00 00 00`, are read as well.
#'
#' Columns are typed from their `dataType`: character for `string`, `URI`, `decimal` without a
#' `targetDataType` and the date and time types; integer, double (also `decimal` with
#' `targetDataType` `"decimal"`) and logical otherwise. With `dates = TRUE`, columns of `dataType`
#' `date`, `datetime` or `time` whose `targetDataType` is `"integer"` become `Date`, `POSIXct`
#' (UTC) and time of day (seconds since midnight: class `c("hms", "difftime")` when the hms package
#' is installed, else `c("brenvolt_time", "difftime")`), where every value converts exactly: full
#' dates from year 0000 to 9999; date-times to the hour, minute or second, with a fraction POSIXct
#' holds and a zone suffix (`Z`, `+hh`, `+hh:mm`) or none; times of day likewise, without a zone;
#' all values of a column in one form. Any other column (a partial date such as `"2024-07"`, forms
#' that differ from row to row, an empty string) stays text, with a message naming it and an example
#' value: nothing is lost. The layout of the values (unit, fraction digits, zone suffix) is
#' remembered, so that [write_dataset_json()] writes them back as they were.
#'
#' Values that do not fit their column become `NA` and are reported as warnings, once per kind of
#' problem and read, naming the file; [problems()] gives each one with its row, physical line,
#' column and text. A column declared `integer` that holds fractions (CDISC's ADADAS sample has
#' 2,158) or values beyond R's integer range is read as double, exactly, with a warning; integers
#' beyond that range come back as `bit64::integer64` when bit64 is installed. A file whose row
#' count differs from its `records` gives a warning naming both numbers.
#'
#' Compressed content is inflated natively in all three framings (bare zlib, gzip with one or more
#' members, the 8-byte prefix); content cut short, damaged or followed by other bytes is refused.
#' Errors name the file that failed, give the physical line and show its text, and have class
#' `brenvolt_read_error`. Paths that are not regular files (a FIFO, a device) are refused.
#'
#' A long read of an NDJSON or compressed file shows a progress bar (cli) in interactive sessions
#' once it has taken about two seconds; `options(brenvolt.progress = FALSE)` turns it off.
#'
#' @param file A path, or a raw vector holding compressed content (zlib or gzip).
#' @param encoding `NULL` (the default) to detect it, or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @param dates Convert date, datetime and time columns with `targetDataType` `"integer"` to R
#'   date and time classes? `FALSE` keeps their ISO 8601 text.
#' @param text Literal Dataset-JSON or Dataset-NDJSON text, read instead of `file`.
#' @param col_select `NULL` for every column, or the names of the columns to read, in the order
#'   wanted. The other columns are passed over without making R vectors of them.
#' @param skip Number of data rows to pass over before reading.
#' @param n_max Largest number of rows to read (`Inf` for all). NDJSON and compressed files stop
#'   reading once the rows are read; `n_max = 0` reads the metadata only.
#' @return A data frame with one column per Dataset-JSON column. Each column carries its `label`
#'   and its other metadata (`itemOID`, `dataType`, `targetDataType`, `length`, `displayFormat`,
#'   `keySequence`) as attributes; the dataset-level metadata is returned by
#'   [dataset_metadata()].
#' @seealso [write_dataset_json()], [read_dataset_json_chunked()] for files larger than memory,
#'   [validate_dataset_json()].
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' adlb <- read_dataset_json(path)
#' attr(adlb$AVAL, "label")
#' dataset_metadata(adlb)$records
#' str(adlb[c("ADT", "ADTM", "ATM")])
#'
#' # literal text works too
#' ndjson <- write_dataset_json(adlb[1:2, ], encoding = "ndjson")
#' read_dataset_json(text = ndjson)
#' @export
read_dataset_json <- function(file, encoding = NULL, dates = TRUE, text = NULL, col_select = NULL,
                              skip = 0, n_max = Inf) {
  col_select <- check_col_select(col_select)
  skip <- check_count(skip, "skip")
  n_max <- check_count(n_max, "n_max", infinite = TRUE)
  src <- dataset_source(file, text, encoding)
  progress <- read_progress(src)
  on.exit(close_progress(progress))
  ds <- engine_read(src, col_select = col_select, skip = skip, n_max = n_max, progress = progress)
  raise_read_warnings(ds, src$label)
  frame_with_problems(ds, dates)
}

#' Problems met while reading
#'
#' Every data problem [read_dataset_json()] or [read_dataset_json_chunked()] met is recorded where
#' it was found, as vroom's `problems()` does: values that did not fit their column, decimals that
#' did not parse, integers R's integer could not hold, rows with fewer or more values than columns,
#' numbers or booleans met in a character column, and a row count that differs from `records`.
#' The read warns once per kind of problem; this gives the details.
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

empty_problems <- function() {
  data.frame(row = double(), line = double(), column = character(), kind = character(),
             text = character(), stringsAsFactors = FALSE)
}

# Checks of the reading options: a count is a single whole number >= min (and Inf when allowed).
check_count <- function(x, what, infinite = FALSE, min = 0, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x >= min && x <= max &&
    (is.finite(x) && x == floor(x) || (infinite && identical(as.numeric(x), Inf)))
  if (!ok) {
    range <- if (is.finite(max)) sprintf("between %s and %s", format(min), format(max, big.mark = ""))
             else sprintf("%s or more", format(min))
    abort_usage(sprintf("`%s` must be a whole number %s%s.", what, range, if (infinite) ", or Inf" else ""))
  }
  as.numeric(x)
}

check_col_select <- function(col_select) {
  if (is.null(col_select)) return(NULL)
  if (!is.character(col_select) || !length(col_select) || anyNA(col_select)) {
    abort_usage("`col_select` must be NULL or a character vector of column names.")
  }
  unique(enc2utf8(col_select))
}

# ---- the reading engine ----------------------------------------------------------------------

# A native cursor over a source, positioned after its metadata. Close it with engine_close().
engine_open <- function(src, col_select = NULL, skip = 0, lossless = TRUE, keep_going = FALSE,
                        row_lines = FALSE) {
  int64 <- isTRUE(lossless) && bit64_installed()
  value <- if (src$kind == "path") enc2native(src$value) else src$value
  with_source_errors(src, .Call(C_engine_open, src$kind, value, src$encoding, col_select,
                                as.double(skip), int64, isTRUE(keep_going), isTRUE(row_lines)))
}

engine_close <- function(cursor) invisible(.Call(C_engine_close, cursor))

# The next n rows of a cursor as the dataset list of the specified readers, plus `problems` (a data
# frame), `row_lines`, `framing`, `problem_counts` (exact counts per kind), `widened` (columns
# declared integer read as double, with their counts of fractions and overflows), `done` and
# `rows_seen` (data rows met so far, skipped ones included).
engine_next <- function(cursor, src, n = Inf, col_select = NULL, lossless = TRUE, progress = NULL) {
  out <- with_source_errors(src, .Call(C_engine_rows, cursor, as.double(n), progress))
  ds <- out$dataset
  report <- out$report
  if (!is.null(col_select)) {
    at <- match(names(ds$data), ds$columns$name)
    ds$columns <- lapply(ds$columns, `[`, at)
  }
  if (!isTRUE(lossless)) ds$data <- truncate_widened(ds$data, report)
  if (any(vapply(ds$data, inherits, TRUE, "integer64"))) requireNamespace("bit64", quietly = TRUE)
  found <- report$problems
  ds$problems <- structure(found, class = "data.frame", row.names = .set_row_names(length(found$row)))
  ds$row_lines <- report$row_lines
  ds["framing"] <- list(report$framing)
  ds$problem_counts <- report$counts
  ds$widened <- list(fractions = report$fractions, overflows = report$overflows)
  ds$done <- report$done
  ds$rows_seen <- report$rows_seen
  ds$consumed <- report$consumed
  ds
}

# A progress bar for a long read, as readr and vroom show one: only in interactive sessions, only
# once the read has taken about two seconds (cli's own delay), never with
# options(brenvolt.progress = FALSE). Returns NULL or a function of (bytes consumed, input size)
# that draws the bar; close it with close_progress().
read_progress <- function(src) {
  if (!isTRUE(getOption("brenvolt.progress", TRUE)) || !interactive() || src$encoding == "json" ||
      !requireNamespace("cli", quietly = TRUE)) {
    return(NULL)
  }
  bar <- NULL
  # cli ties a bar to an environment and ends it when that is collected: this one lives as long as
  # the reporter does
  home <- environment()
  update <- function(done, total) {
    if (is.null(bar)) {
      bar <<- cli::cli_progress_bar(sprintf("Reading %s", basename(src$label)), total = total,
                                    .auto_close = FALSE, .envir = home)
    }
    cli::cli_progress_update(id = bar, set = done, .envir = home)
  }
  structure(update, close = function() if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = home))
}

close_progress <- function(progress) if (!is.null(progress)) attr(progress, "close")()

# Whether bit64 can be loaded, without loading it: a read loads it only when it made an integer64 column.
bit64_installed <- function() {
  # looked up once per session: system.file() costs more than a small read
  if (is.null(the$bit64)) the$bit64 <- nzchar(system.file(package = "bit64"))
  the$bit64
}

# What the specified readers make of integer columns: fractions truncated, overflows NA.
truncate_widened <- function(data, report) {
  for (name in intersect(union(names(report$fractions), names(report$overflows)), names(data))) {
    x <- as.double(data[[name]])
    x[abs(x) > .Machine$integer.max] <- NA
    data[[name]] <- as.integer(trunc(x))
  }
  data
}

# The whole read of a source through the engine: the dataset list with the extras of engine_next().
engine_read <- function(src, col_select = NULL, skip = 0, n_max = Inf, lossless = TRUE,
                        keep_going = FALSE, row_lines = FALSE, progress = NULL) {
  cursor <- engine_open(src, col_select, skip, lossless, keep_going, row_lines)
  on.exit(engine_close(cursor))
  engine_next(cursor, src, n_max, col_select, lossless, progress)
}

# The dataset list with no rows: for NDJSON and compressed content only the first line is read.
engine_metadata <- function(src) engine_read(src, n_max = 0)

engine_extras <- c("problems", "row_lines", "framing", "problem_counts", "widened", "done", "rows_seen",
                   "consumed")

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

# Where a dataset comes from and how it is encoded: a path, literal text or bytes, and one of
# json / ndjson / dsjc. How compressed content is framed is found by the library as it reads.
dataset_source <- function(file, text, encoding, what = "read") {
  encoding <- check_encoding(encoding)
  if (!is.null(text)) {
    if (!missing(file)) abort_usage("Give either `file` or `text`, not both.")
    if (!is.character(text) || length(text) < 1L || anyNA(text)) {
      abort_usage("`text` must be a character string.")
    }
    # the library takes the bytes as UTF-8; only text marked latin1 needs converting
    latin1 <- Encoding(text) == "latin1"
    text[latin1] <- enc2utf8(text[latin1])
    text <- paste(text, collapse = "\n")
    enc <- encoding %||% sniff_text(substr(text, 1L, 1048576L))
    if (enc == "dsjc") abort_usage("Compressed content must be given as a raw vector in `file`.")
    return(list(kind = "text", value = text, encoding = enc, label = "<text>"))
  }
  if (missing(file)) abort_usage(sprintf("Give `file` (a path) or `text` to %s.", what))
  if (is.raw(file)) {
    wrap <- sniff_wrap(file[seq_len(min(length(file), 16L))])
    if (is.null(encoding) && wrap == "none") {
      # raw bytes holding plain text
      return(dataset_source(text = rawToChar(file), encoding = encoding))
    }
    return(list(kind = "raw", value = file, encoding = encoding %||% "dsjc",
                label = "<raw vector>"))
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_usage("`file` must be a single path (or a raw vector of compressed content).")
  }
  path <- path.expand(file)
  kind <- .Call(C_file_kind, enc2native(path))
  if (kind == "missing") abort_read(sprintf("'%s' does not exist.", file), file)
  if (kind == "directory") abort_read(sprintf("'%s' is a directory.", file), file)
  # opening a FIFO without a writer blocks for ever, and a device may never end
  if (kind != "file") {
    abort_read(sprintf("'%s' is not a regular file (it is a %s); copy it to a file first.", file, kind), file)
  }
  head <- read_head(path, if (is.null(encoding) && is.null(encoding_from_extension(path))) 1048576L else 16L)
  enc <- encoding %||% encoding_from_extension(path) %||% sniff_bytes(head)
  list(kind = "path", value = path, encoding = enc, label = file)
}

check_encoding <- function(encoding) {
  if (is.null(encoding)) return(NULL)
  if (!is.character(encoding) || length(encoding) != 1L ||
      !(tolower(encoding) %in% c("json", "ndjson", "dsjc"))) {
    abort_usage("`encoding` must be NULL or one of \"json\", \"ndjson\", \"dsjc\".")
  }
  tolower(encoding)
}

encoding_from_extension <- function(path) {
  ext <- tolower(tools::file_ext(path))
  if (ext %in% c("json", "ndjson", "dsjc")) ext else NULL
}

read_head <- function(path, n) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  readBin(con, "raw", n)
}

# zlib's two header bytes: deflate method, a window of at most 32 KiB, and a check multiple of 31.
is_zlib_header <- function(b) {
  length(b) >= 2L && bitwAnd(as.integer(b[1L]), 0x0FL) == 8L &&
    bitwShiftR(as.integer(b[1L]), 4L) <= 7L &&
    (as.integer(b[1L]) * 256L + as.integer(b[2L])) %% 31L == 0L
}

gzip_prefix <- as.raw(c(0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0))

# How compressed bytes are wrapped. The prefixed variant puts eight gzip-like bytes before a zlib
# stream; a real gzip header has XFL and OS bytes there, which never form a zlib header.
sniff_wrap <- function(b) {
  if (length(b) >= 10L && identical(b[1:8], gzip_prefix) && is_zlib_header(b[9:10])) return("prefix")
  if (length(b) >= 3L && b[1L] == as.raw(0x1f) && b[2L] == as.raw(0x8b)) return("gzip")
  if (is_zlib_header(b)) return("zlib")
  "none"
}

sniff_bytes <- function(b) {
  if (sniff_wrap(b[seq_len(min(length(b), 16L))]) != "none") return("dsjc")
  sniff_text(rawToChar(b[b != as.raw(0)]))
}

# NDJSON when the line after the first non-blank one starts a row array (or when the only line is a
# complete object without rows, which a JSON document cannot be); JSON otherwise, pretty or compact.
sniff_text <- function(text) {
  text <- sub("^\xef\xbb\xbf", "", text, useBytes = TRUE)
  lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
  lines <- lines[!grepl("^[ \t\r]*$", lines, useBytes = TRUE)]
  if (length(lines) >= 2L) {
    return(if (grepl("^[ \t]*\\[", lines[[2L]], useBytes = TRUE)) "ndjson" else "json")
  }
  if (length(lines) == 1L && grepl("^[ \t]*\\{.*\\}[ \t\r]*$", lines[[1L]], useBytes = TRUE) &&
      !grepl("\"rows\"[ \t]*:", lines[[1L]], useBytes = TRUE)) {
    return("ndjson")
  }
  "json"
}

# Runs a read, turning any error into one that names the source; warnings pass through.
with_source_errors <- function(src, expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "brenvolt_error")) stop(e)
    abort_read(conditionMessage(e), src$label)
  })
}


`%||%` <- function(a, b) if (is.null(a)) b else a


# Turns the library's dataset list into a data frame: column metadata as attributes on each column
# (label first, the convention of haven and RStudio), dataset metadata as the "dataset_json"
# attribute.
dataset_to_frame <- function(ds, dates = TRUE) {
  data <- ds$data
  ds$data <- NULL
  # in place: the columns were just made by the read (from R, each would be copied)
  .Call(C_label_columns, data, ds$columns[intersect(column_attributes, names(ds$columns))])
  if (isTRUE(dates)) data <- convert_date_columns(data)
  frame <- structure(data, class = "data.frame",
                     row.names = .set_row_names(if (length(data)) length(data[[1L]]) else 0L))
  # the column descriptions are kept with the frame too: subsetting rows drops a column's own
  # attributes, and writing finds them here by name
  attr(frame, "dataset_json") <- c(ds[setdiff(names(ds), "columns")], list(columns = ds$columns))
  frame
}

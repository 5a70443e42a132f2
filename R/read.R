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
#' Values that do not fit their column become `NA` and are reported as warnings, once per read.
#' Errors name the file that failed and have class `brenvolt_read_error`.
#'
#' @param file A path, or a raw vector holding compressed content (zlib or gzip).
#' @param encoding `NULL` (the default) to detect it, or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @param dates Convert date, datetime and time columns with `targetDataType` `"integer"` to R
#'   date and time classes? `FALSE` keeps their ISO 8601 text.
#' @param text Literal Dataset-JSON or Dataset-NDJSON text, read instead of `file`.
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
read_dataset_json <- function(file, encoding = NULL, dates = TRUE, text = NULL) {
  src <- dataset_source(file, text, encoding)
  ds <- with_source_errors(src, read_source(src))
  dataset_to_frame(ds, dates = dates)
}

# Where a dataset comes from and how it is encoded: a path, literal text or bytes, and one of
# json / ndjson / dsjc, with the wrapping of compressed content (zlib, gzip, prefix).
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
    return(list(kind = "text", value = text, encoding = enc, wrap = "none", label = "<text>"))
  }
  if (missing(file)) abort_usage(sprintf("Give `file` (a path) or `text` to %s.", what))
  if (is.raw(file)) {
    wrap <- sniff_wrap(file[seq_len(min(length(file), 16L))])
    if (is.null(encoding) && wrap == "none") {
      # raw bytes holding plain text
      return(dataset_source(text = rawToChar(file), encoding = encoding))
    }
    return(list(kind = "raw", value = file, encoding = encoding %||% "dsjc", wrap = wrap,
                label = "<raw vector>"))
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_usage("`file` must be a single path (or a raw vector of compressed content).")
  }
  path <- path.expand(file)
  if (!file.exists(path)) abort_read(sprintf("'%s' does not exist.", file), file)
  if (dir.exists(path)) abort_read(sprintf("'%s' is a directory.", file), file)
  head <- read_head(path, 1048576L)
  enc <- encoding %||% encoding_from_extension(path) %||% sniff_bytes(head)
  wrap <- if (enc == "dsjc") sniff_wrap(head[seq_len(min(length(head), 16L))]) else "none"
  list(kind = "path", value = path, encoding = enc, wrap = wrap, label = file)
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

# The library call for a source; gzip-wrapped content goes through R's own gzip support.
read_source <- function(src) {
  switch(src$kind,
    text = if (src$encoding == "json") .Call(C_read_dsjson_str, src$value)
           else .Call(C_read_dsndjson_str, src$value),
    raw = read_compressed_raw(src$value, src$wrap),
    path = switch(src$encoding,
      json = .Call(C_read_dsjson_file, enc2native(src$value)),
      ndjson = .Call(C_read_dsndjson_file, enc2native(src$value)),
      dsjc = switch(src$wrap,
        gzip = .Call(C_read_dsndjson_str, inflate_gzip_file(src$value)),
        prefix = read_compressed_raw(readBin(src$value, "raw", file.size(src$value)), "prefix"),
        .Call(C_read_dsjc_file, enc2native(src$value)))))
}

read_compressed_raw <- function(bytes, wrap) {
  switch(wrap,
    gzip = .Call(C_read_dsndjson_str, inflate_gzip_raw(bytes)),
    prefix = .Call(C_read_dsjc_raw, bytes[-(1:8)]),
    .Call(C_read_dsjc_raw, bytes))
}

# Inflates gzip content straight into one string: one copy of the NDJSON text, as the NDJSON reader
# itself holds. The size comes from the gzip trailer (modulo 2^32), and reading goes on past it.
inflate_gzip_file <- function(path) {
  inflate_gzip(gzfile(path, "rb"), gzip_file_trailer(path), file.size(path))
}

gzip_file_trailer <- function(path) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  seek(con, max(file.size(path) - 4, 0))
  readBin(con, "raw", 4L)
}

# R's gzip connection stops quietly where the input ends, so content cut short would read as fewer
# rows; the trailer holds the inflated size (modulo 2^32).
check_inflated_size <- function(inflated, trailer) {
  isize <- if (length(trailer) == 4L) sum(as.numeric(trailer) * 256^(0:3)) else -1
  if (inflated %% 4294967296 != isize) {
    stop(sprintf("the gzip content is cut short or damaged: it inflates to %.0f bytes, its trailer says %.0f",
                 inflated, isize), call. = FALSE)
  }
}

# The same check for a file that is then read as a stream: one inflating pass that keeps nothing.
check_gzip_file <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  inflated <- 0
  repeat {
    piece <- readBin(con, "raw", 8388608L)
    if (!length(piece)) break
    inflated <- inflated + length(piece)
  }
  check_inflated_size(inflated, gzip_file_trailer(path))
}

inflate_gzip_raw <- function(bytes) {
  inflate_gzip(gzcon(rawConnection(bytes)), utils::tail(bytes, 4L), length(bytes))
}

inflate_gzip <- function(con, trailer, compressed_size) {
  on.exit(close(con))
  isize <- if (length(trailer) == 4L) sum(as.numeric(trailer) * 256^(0:3)) else -1
  # A file cut short ends in other bytes than its trailer, which may claim any size: trust it for the
  # first read (readChar allocates all of it) only as far as deflate can expand (1032:1).
  plausible <- isize >= 1 && isize <= min(.Machine$integer.max, 1032 * compressed_size + 1024)
  text <- readChar(con, if (plausible) isize else 1048576L, useBytes = TRUE)
  more <- readChar(con, 1048576L, useBytes = TRUE)
  while (length(more) && nzchar(more)) {
    if (nchar(text, "bytes") + nchar(more, "bytes") > .Machine$integer.max) {
      stop("the inflated content is larger than one R string can hold; ",
           "use read_dataset_json_chunked()", call. = FALSE)
    }
    text <- paste0(text, more)
    more <- readChar(con, 1048576L, useBytes = TRUE)
  }
  if (!length(text)) text <- ""
  check_inflated_size(nchar(text, "bytes"), trailer)
  text
}

# Runs a read, turning any error into one that names the source; warnings pass through.
with_source_errors <- function(src, expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "brenvolt_error")) stop(e)
    abort_read(conditionMessage(e), src$label)
  })
}

abort_read <- function(message, file) {
  stop(structure(class = c("brenvolt_read_error", "brenvolt_error", "error", "condition"),
                 list(message = sprintf("Failed to read '%s': %s", file, message), call = NULL,
                      file = file)))
}

abort_usage <- function(message) {
  stop(structure(class = c("brenvolt_usage_error", "brenvolt_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

column_attributes <- c("itemOID", "name", "label", "dataType", "targetDataType", "length",
                       "displayFormat", "keySequence")

# Turns the library's dataset list into a data frame: column metadata as attributes on each column
# (label first, the convention of haven and RStudio), dataset metadata as the "dataset_json"
# attribute.
dataset_to_frame <- function(ds, dates = TRUE) {
  data <- ds$data
  ds$data <- NULL  # so that setting attributes below modifies the columns in place, not copies
  cols <- ds$columns
  for (j in seq_along(data)) {
    for (a in c("label", setdiff(column_attributes, c("name", "label")))) {
      value <- cols[[a]][[j]]
      if (!is.null(value) && !is.na(value)) attr(data[[j]], a) <- value
    }
  }
  if (isTRUE(dates)) data <- convert_date_columns(data)
  frame <- structure(data, class = "data.frame",
                     row.names = .set_row_names(if (length(data)) length(data[[1L]]) else 0L))
  # the column descriptions are kept with the frame too: subsetting rows drops a column's own
  # attributes, and writing finds them here by name
  attr(frame, "dataset_json") <- c(ds[setdiff(names(ds), "columns")], list(columns = ds$columns))
  frame
}

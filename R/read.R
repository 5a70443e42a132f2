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
#' beyond that range come back as `bit64::integer64` when bit64 is installed: every value a signed
#' 64-bit integer holds comes back exactly, but -9223372036854775808, which is integer64's `NA`
#' (read as `NA`, with a warning); only a value past 64 bits makes the column double, with a
#' warning saying so. JSON numbers and booleans in a text column are given as their text, as the
#' file has it (`0.1`, `1.50`), with one warning per kind. A file whose row count differs from its
#' `records` gives a warning naming both numbers.
#'
#' Compressed content is inflated natively in all three framings (bare zlib, gzip with one or more
#' members, the 8-byte prefix); content cut short, damaged or followed by other bytes is refused.
#' A compressed whole Dataset-JSON document (a gzipped `.json` file such as `ae.json.gz`, or a
#' `.dsjc` file holding a document rather than NDJSON) is read as the document it is. Content that
#' contradicts `encoding` is refused, never read as a frame without its rows: a document read with
#' `encoding = "ndjson"` (its first line holds `rows`), NDJSON read with `encoding = "json"`.
#' Content that is not UTF-8 (UTF-16, say) and NUL bytes are refused the same way, from a file, a
#' raw vector or `text` alike.
#' Errors name the file that failed, give the physical line and show its text (at most about 60
#' bytes, control bytes and bytes that are not UTF-8 written as escapes such as `\xff`), and have
#' class `brenvolt_read_error`. Paths that are not regular files (a FIFO, a device) are refused.
#'
#' A long read of an NDJSON or compressed file shows a progress bar (cli) once it has taken about
#' two seconds: in interactive sessions, or
#' wherever `options(brenvolt.progress = TRUE)` asks for it (a script, a log), on standard error
#' (the console in an interactive session); `options(brenvolt.progress = FALSE)` turns it off.
#'
#' @param file A path (`"-"` or `"/dev/stdin"` for standard input, read once), a raw vector
#'   holding the content's bytes (compressed in any framing, or not; the bytes go to the reader
#'   as they are), or the address of a dataset on a Dataset-JSON API server
#'   (`"http://host:8000/studies/S1/datasets/IG.AE"`, see [serve_dataset_json()]): it is fetched in
#'   pages of `getOption("brenvolt.page_size", 100000)` rows, so that no more than a page is
#'   held as text, with `skip` and `n_max` sent as the page's offset and limit and `col_select` as
#'   its `columns`. The result is the data frame and metadata a read of the file gives.
#' @param encoding `NULL` (the default) to detect it, or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @param dates Convert date, datetime and time columns with `targetDataType` `"integer"` to R
#'   date and time classes? `FALSE` keeps their ISO 8601 text.
#' @param text Literal Dataset-JSON or Dataset-NDJSON text, read instead of `file`.
#' @param col_select `NULL` for every column, or the names of the columns to read, in the order
#'   wanted. The other columns are passed over without making R vectors of them.
#' @param skip Number of data rows to pass over before reading.
#' @param n_max Largest number of rows to read (`Inf` for all). NDJSON and compressed files stop
#'   reading once the rows are read; `n_max = 0` reads the metadata only.
#' @param decimals How columns of `dataType` `"decimal"` with `targetDataType` `"decimal"` are
#'   read: `"double"` (the default) as numbers, or `"character"` as the text of every cell, exactly
#'   as the file has it (written back verbatim). A double gives back about 15 significant digits:
#'   a decimal with more (`"0.1234567890123456789"`) is rounded, with one warning per column and
#'   count. Trailing zeros are not kept (`"4.50"` is 4.5, written back as `"4.5"`): read as
#'   `"character"` to keep them. Decimal text that is not a plain decimal (`"1e999"`, `"inf"`,
#'   `"nan"`, `"0x1A"`, `"1.5abc"`) becomes `NA`, with a warning per column and a [problems()]
#'   record, never an infinity or another number.
#' @param col_types `NULL`, or a named character vector giving chosen columns an R type, as readr's
#'   `col_types` does: `"character"`, `"double"`, `"integer"`, `"integer64"` (bit64), `"logical"`,
#'   `"Date"`, `"POSIXct"` or `"time"`, for example `c(AGE = "double", USUBJID = "character")`.
#'   Other columns are typed from their `dataType`. A decimal column read as `"character"` keeps
#'   its text; an integer column read as `"integer64"` is read as 64-bit integers from its first
#'   value. Every conversion is exact: a value the type cannot hold is an error naming the column.
#' @param threads Number of threads that parse the rows of NDJSON and compressed files (the
#'   main thread included), or `NULL` for `getOption("brenvolt.threads")`, else one. With more
#'   than one, rows are parsed ahead on worker threads while the main thread makes R's vectors of
#'   the rows before them; on the machines measured so far this has not been faster (the main
#'   thread's work dominates), hence the default of one. The result is the same whatever the
#'   number: values, warnings, [problems()] and errors. A number above the cores available is
#'   capped at them, with a message.
#' @param api_key For an address: the server's key, or `NULL` for the environment variable
#'   `BRENVOLT_API_KEY`.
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
#' # decimals as their exact text; chosen columns in other R types
#' str(read_dataset_json(path, decimals = "character")$AVALC)
#' typed <- read_dataset_json(path, col_types = c(AVISITN = "double", ADT = "character"))
#' str(typed[c("AVISITN", "ADT")])
#'
#' # literal text works too
#' ndjson <- write_dataset_json(adlb[1:2, ], encoding = "ndjson")
#' read_dataset_json(text = ndjson)
#' @export
read_dataset_json <- function(file, encoding = NULL, dates = TRUE, text = NULL, col_select = NULL,
                              skip = 0, n_max = Inf, decimals = c("double", "character"), col_types = NULL,
                              threads = NULL, api_key = NULL) {
  col_select <- check_col_select(col_select)
  decimals <- check_decimals(decimals)
  col_types <- check_col_types(col_types)
  skip <- check_count(skip, "skip")
  n_max <- check_count(n_max, "n_max", infinite = TRUE)
  threads <- thread_count(threads, fallback = 1L)
  if (is.null(text) && !missing(file) && is_api_url(file)) {
    return(read_dataset_json_api(file, api_key, dates, col_select, skip, n_max, decimals, col_types, threads))
  }
  src <- dataset_source(file, text, encoding)
  progress <- read_progress(src)
  on.exit(close_progress(progress))
  ds <- engine_read(src, col_select = col_select, skip = skip, n_max = n_max, progress = progress,
                    decimals = decimals, col_types = col_types, threads = threads)
  raise_read_warnings(ds, src$label)
  apply_col_types(frame_with_problems(ds, dates, col_types), col_types, src$label)
}

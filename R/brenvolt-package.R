#' brenvolt: read and write CDISC Dataset-JSON 1.1
#'
#' Reads and writes clinical datasets in the three encodings of CDISC Dataset-JSON 1.1:
#' Dataset-JSON (`.json`), Dataset-NDJSON (`.ndjson`) and Dataset-JSON Compressed (`.dsjc`).
#'
#' * [read_dataset_json()] and [write_dataset_json()] move data frames in and out, keeping every
#'   piece of metadata across a round trip; [dataset_metadata()] and [column_metadata()] show it.
#' * [read_dataset_json_chunked()] reads files larger than memory, a chunk of rows at a time.
#' * [validate_dataset_json()] lists every problem of a file or a data frame.
#' * [xpt_to_dataset_json()] and [dataset_json_to_xpt()] convert from and to SAS transport files.
#' * A command line front, `brenvolt`, is installed in the package's `bin` folder:
#'   `system.file("bin", "brenvolt", package = "brenvolt")`.
#'
#' Long work (reads of NDJSON and compressed files, writes, conversions, validation of several
#' files, and the command line's `convert` and `validate` with `--progress`) shows a cli progress
#' bar once it has taken about two seconds, redrawn a few times a second at most. Option
#' `brenvolt.progress` decides: unset, bars are shown in interactive sessions only, never in a
#' script's output or a log; `TRUE` shows them anywhere (on standard error outside an interactive
#' session); `FALSE` shows none.
#'
#' @keywords internal
#' @useDynLib brenvolt, .registration = TRUE
"_PACKAGE"

# What the package looks up once per session.
the <- new.env(parent = emptyenv())

`%||%` <- function(a, b) if (is.null(a)) b else a

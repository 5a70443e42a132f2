#' Read a large Dataset-JSON file in chunks of rows
#'
#' Reads the rows of a Dataset-NDJSON file, of a Dataset-JSON Compressed file (in any framing:
#' zlib, gzip or the 8-byte prefix) or of a Dataset-JSON file, `chunk_size` rows at a time, and
#' calls `callback` with each chunk as a data frame (typed, with its metadata, exactly as
#' [read_dataset_json()] returns it). NDJSON and compressed files are streamed: memory is bounded by
#' the chunk (plus a buffer and the inflate window), whatever the size of the file. A Dataset-JSON
#' file holds its rows in one document, which is parsed whole and then handed out in chunks.
#'
#' Warnings are raised per chunk; [problems()] of a chunk gives its problems. A row count that
#' differs from `records` is reported with the last chunk. Errors name the file and give the
#' physical line number and its text.
#'
#' @param file A path.
#' @param callback A function of two arguments: the chunk (a data frame) and the number of its
#'   first row in the file (1 for the first chunk). Returning `FALSE` stops the reading early.
#'   Other return values are collected.
#' @param chunk_size Number of rows per chunk, a whole number from 1 to 2147483647.
#' @inheritParams read_dataset_json
#' @return The list of the values `callback` returned (`NULL` values and a final `FALSE` left
#'   out), invisibly.
#' @examples
#' path <- system.file("extdata", "adlb_sample.ndjson", package = "brenvolt")
#' # the mean of AVAL by parameter, ten rows at a time
#' parts <- read_dataset_json_chunked(path, function(x, pos) {
#'   aggregate(AVAL ~ PARAMCD, data = x, FUN = sum)
#' }, chunk_size = 10)
#' length(parts)
#' @export
read_dataset_json_chunked <- function(file, callback, chunk_size = 10000L, encoding = NULL,
                                      dates = TRUE, col_select = NULL, skip = 0, n_max = Inf) {
  if (!is.function(callback)) abort_usage("`callback` must be a function.")
  chunk_size <- check_count(chunk_size, "chunk_size", min = 1, max = .Machine$integer.max)
  col_select <- check_col_select(col_select)
  skip <- check_count(skip, "skip")
  n_max <- check_count(n_max, "n_max", infinite = TRUE)
  src <- dataset_source(file, NULL, encoding)
  if (src$kind != "path") abort_usage("`file` must be a path.")
  cursor <- engine_open(src, col_select, skip)
  on.exit(engine_close(cursor))
  results <- list()
  pos <- skip + 1
  left <- n_max
  repeat {
    ds <- engine_next(cursor, src, min(chunk_size, left), col_select)
    raise_read_warnings(ds, src$label)
    n <- length(ds$data[[1L]])
    if (n == 0 && pos > skip + 1) break
    value <- callback(frame_with_problems(ds, dates), if (pos <= .Machine$integer.max) as.integer(pos) else pos)
    if (identical(value, FALSE)) break
    if (!is.null(value)) results[[length(results) + 1L]] <- value
    value <- NULL
    pos <- pos + n
    left <- left - n
    cells <- n * length(ds$data)
    if (isTRUE(ds$done) || left <= 0) break
    ds <- NULL
    # R collects the old chunk only when it next runs short, after the new one is made: the peak
    # would hold two chunks. A collection between large chunks keeps it at one.
    if (cells >= 1e6) invisible(gc(verbose = FALSE))
  }
  invisible(results)
}

#' Read a large Dataset-NDJSON or compressed file in chunks of rows
#'
#' Reads the rows of a Dataset-NDJSON file, or of a Dataset-JSON Compressed file, `chunk_size`
#' rows at a time, and calls `callback` with each chunk as a data frame (typed, with its metadata,
#' exactly as [read_dataset_json()] returns it). Memory use is bounded by the chunk size for NDJSON
#' files and for gzip-wrapped compressed files (the form of the published CDISC examples), which
#' are streamed through R's gzip connection. Base R has no streaming reader for bare zlib
#' streams, so a zlib-wrapped compressed file is first inflated in memory and then handed out in
#' chunks. Dataset-JSON (`.json`) files hold their rows in one document and are refused: read
#' them with [read_dataset_json()].
#'
#' The library's warnings are raised per chunk. Errors name the file and give line numbers of
#' the whole file.
#'
#' @param file A path.
#' @param callback A function of two arguments: the chunk (a data frame) and the number of its
#'   first row in the file (1 for the first chunk). Returning `FALSE` stops the reading early.
#'   Other return values are collected.
#' @param chunk_size Number of rows per chunk.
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
                                      dates = TRUE) {
  if (!is.function(callback)) abort_usage("`callback` must be a function.")
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || is.na(chunk_size) || chunk_size < 1) {
    abort_usage("`chunk_size` must be a positive whole number.")
  }
  chunk_size <- as.integer(chunk_size)
  src <- dataset_source(file, NULL, encoding)
  if (src$kind != "path") abort_usage("`file` must be a path.")
  if (src$encoding == "json") {
    abort_usage(sprintf(paste("'%s' is Dataset-JSON, whose rows form one document; read it with",
                              "read_dataset_json(), or convert it to NDJSON."), src$label))
  }
  con <- with_source_errors(src, open_lines(src))
  on.exit(close(con))
  results <- list()
  lines_seen <- 0L
  next_line <- function(n) {
    # non-blank lines only, numbered among the non-blank lines as the library numbers them
    out <- character()
    nums <- integer()
    while (length(out) < n) {
      got <- readLines(con, n = n - length(out), warn = FALSE)
      if (!length(got)) break
      keep <- !grepl("^[ \t\r]*$", got, useBytes = TRUE)
      out <- c(out, got[keep])
      nums <- c(nums, lines_seen + seq_len(sum(keep)))
      lines_seen <<- lines_seen + sum(keep)
    }
    list(lines = out, numbers = nums)
  }
  meta <- next_line(1L)
  if (!length(meta$lines)) abort_read("Dataset NDJSON file is empty", src$label)
  meta_line <- meta$lines
  # the metadata line alone checks it and gives a chunk with no rows when the file has none
  empty <- with_source_errors(src, .Call(C_read_dsndjson_str, meta_line))
  pos <- 1L
  repeat {
    chunk <- next_line(chunk_size)
    if (!length(chunk$lines) && pos > 1L) break
    ds <- if (!length(chunk$lines)) empty else
      with_chunk_errors(src, chunk$numbers, .Call(C_read_dsndjson_str, paste(c(meta_line, chunk$lines), collapse = "\n")))
    value <- callback(dataset_to_frame(ds, dates = dates), pos)
    if (identical(value, FALSE)) break
    if (!is.null(value)) results[[length(results) + 1L]] <- value
    pos <- pos + length(chunk$lines)
    if (length(chunk$lines) < chunk_size) break
  }
  invisible(results)
}

# A line connection over the NDJSON text of a source.
open_lines <- function(src) {
  if (src$encoding == "ndjson") return(file(src$value, "r"))
  switch(src$wrap,
    gzip = {
      check_gzip_file(src$value)
      gzfile(src$value, "r")
    },
    zlib = , prefix = {
      bytes <- readBin(src$value, "raw", file.size(src$value))
      if (src$wrap == "prefix") bytes <- bytes[-(1:8)]
      con <- rawConnection(memDecompress(bytes, "gzip"))
      con
    },
    stop("the content is not compressed", call. = FALSE))
}

# Line numbers in the library's messages count from the chunk's own metadata line; give the
# file's.
with_chunk_errors <- function(src, numbers, expr) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    m <- regmatches(msg, regexec("line ([0-9]+)", msg))[[1L]]
    if (length(m) == 2L) {
      k <- as.integer(m[[2L]]) - 1L
      if (k >= 1L && k <= length(numbers)) {
        msg <- sub("line [0-9]+", paste("line", numbers[[k]]), msg)
      }
    }
    abort_read(msg, src$label)
  })
}

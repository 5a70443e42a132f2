# Writes in parallel: the rows are formatted (and, for .dsjc, deflated) in blocks by several threads.
# Small blocks (`block_rows`, or the option brenvolt.write_block_rows) put block edges in small frames;
# 7 threads is more than the machine's cores and more than some frames' blocks.

thread_counts <- c(1L, 2L, 3L, 7L)
# counts beyond this machine's cores too: results must not depend on them
withr::local_options(brenvolt.threads_beyond_cores = TRUE)

test_that(".json and .ndjson are the same bytes at every thread count and block size", {
  # rows: none, one, either side of a block edge (5 rows a block), many blocks
  for (n in c(0L, 1L, 4L, 5L, 6L, 61L)) {
    ds <- random_dataset(n, n + 100L)
    for (form in list(list("json", FALSE), list("json", TRUE), list("ndjson", FALSE))) {
      one <- stream_call(ds, form[[1]], pretty = form[[2]])
      for (threads in thread_counts) {
        expect_identical(stream_call(ds, form[[1]], pretty = form[[2]], threads = threads, block_rows = 5L), one,
                         info = paste(form[[1]], form[[2]], "rows", n, "threads", threads))
      }
    }
  }
})

test_that("every column type is written alike through the R functions at every thread count", {
  skip_if_not_installed("bit64")
  n <- 23L
  set.seed(3)
  x <- data.frame(
    S = sample(c("a\"b", "\u00e9\u6771", "tab\t", NA, "plain"), n, TRUE),
    F = factor(sample(c("lo", "hi", NA), n, TRUE)),
    I = sample(c(-5L, 0L, NA, .Machine$integer.max), n, TRUE),
    D = sample(c(NA, NaN, -0, 1e300, 1 / 3, 2^60), n, TRUE),
    L = sample(c(TRUE, FALSE, NA), n, TRUE),
    DT = as.Date("2024-02-28") + sample(c(0:3, NA), n, TRUE),
    TM = as.POSIXct("2024-01-01 10:00:00", tz = "UTC") + sample(c(0, 59, 3600, NA), n, TRUE),
    stringsAsFactors = FALSE
  )
  x$N <- bit64::as.integer64(sample(c("9007199254740993", "-1", NA), n, TRUE))
  write <- function(...) {
    write_dataset_json(x, name = "T", decimal = "D", datasetJSONCreationDateTime = "2024-01-01T00:00:00", ...)
  }
  withr::local_options(brenvolt.write_block_rows = 4L)
  dir <- withr::local_tempdir()
  for (encoding in c("json", "ndjson")) {
    one <- write(encoding = encoding, pretty = TRUE, threads = 1L)
    for (threads in thread_counts[-1]) {
      expect_identical(write(encoding = encoding, pretty = TRUE, threads = threads), one, info = encoding)
      path <- file.path(dir, paste0("t", threads, ".", encoding))
      write(file = path, pretty = TRUE, threads = threads)
      expect_identical(readChar(path, file.size(path), useBytes = TRUE),
                       paste0(one, if (encoding == "ndjson") "\n"), info = encoding)
    }
  }
  expect_error(write(encoding = "json", threads = 0), "`threads` must be a whole number", class = "brenvolt_usage_error")
})

test_that(".dsjc is the same stream at every thread count, whole text for zlib and gzip", {
  ds <- random_dataset(61L, 8L)
  text <- paste0(stream_call(ds, "ndjson"), "\n")
  for (compression in c("zlib", "gzip")) {
    for (level in c(0L, 1L, 6L, 9L)) {
      info <- paste(compression, "level", level)
      one <- stream_call(ds, "dsjc", compression = compression, level = level, block_rows = 5L)
      for (threads in thread_counts[-1]) {
        expect_identical(stream_call(ds, "dsjc", compression = compression, level = level, threads = threads,
                                     block_rows = 5L), one, info = info)
      }
      expect_identical(inflate_text(one), text, info = info)
      if (compression == "gzip") {
        con <- gzcon(rawConnection(one))
        expect_identical(paste0(readLines(con, encoding = "UTF-8"), "\n", collapse = ""), text, info = info)
        close(con)
      }
    }
  }
  # the default blocks of a frame too small to have two: the stream with and without threads
  expect_identical(stream_call(ds, "dsjc", threads = 3L), stream_call(ds, "dsjc"))
})

test_that("an infinite value fails the write with the same message at every thread count", {
  n <- 40L
  ds <- list(meta = list(name = "T"), columns = list(list(name = "A"), list(name = "B"), list(name = "C")),
             data = list(as.numeric(seq_len(n)), as.numeric(seq_len(n)), letters[(seq_len(n) - 1L) %% 26L + 1L]),
             decimal = c(FALSE, FALSE, FALSE))
  # B's infinity is in an earlier row than A's, each in a later block than the first
  ds$data[[2]][27] <- Inf
  ds$data[[1]][33] <- -Inf
  expected <- "Column B holds infinite values, which Dataset-JSON cannot represent."
  for (encoding in c("json", "ndjson", "dsjc")) {
    for (threads in thread_counts) {
      expect_error(stream_call(ds, encoding, threads = threads, block_rows = 3L), expected, fixed = TRUE,
                   info = paste(encoding, threads))
    }
  }
})

test_that("the chunked writer writes the same bytes at every thread count", {
  ds <- random_dataset(29L, 21L)
  x <- as.data.frame(lapply(ds$data, function(v) if (is.factor(v)) as.character(v) else v),
                     stringsAsFactors = FALSE)
  names(x) <- vapply(ds$columns, `[[`, "", "name")
  withr::local_options(brenvolt.write_block_rows = 4L)
  dir <- withr::local_tempdir()
  write_in_chunks <- function(encoding, threads) {
    path <- file.path(dir, paste0("c", threads, ".", encoding))
    w <- dataset_json_writer(path, x, name = "C", datasetJSONCreationDateTime = "2024-01-01T00:00:00",
                             threads = threads)
    for (rows in list(1:3, 4:4, integer(), 5:29)) w$write(x[rows, , drop = FALSE])
    w$close()
    readBin(path, "raw", file.size(path))
  }
  for (encoding in c("json", "ndjson", "dsjc")) {
    one <- write_in_chunks(encoding, 1L)
    for (threads in thread_counts[-1]) expect_identical(write_in_chunks(encoding, threads), one, info = encoding)
  }
  # the rows' text (the NDJSON file's first line has `records` padded for its patch)
  rows <- function(text) strsplit(text, "\n", fixed = TRUE)[[1]][-1]
  expect_identical(rows(inflate_text(write_in_chunks("dsjc", 2L))), rows(rawToChar(write_in_chunks("ndjson", 2L))))
  expect_identical(read_dataset_json(file.path(dir, "c2.dsjc"))$STR, read_dataset_json(file.path(dir, "c2.json"))$STR)
})

test_that("every CDISC sample is written alike by several threads in small blocks", {
  root <- testdata_path("cdisc", "v1.1")
  files <- list.files(root, pattern = "\\.json$", recursive = TRUE, full.names = TRUE)
  expect_gte(length(files), 19L)
  for (f in files) {
    ds <- writer_args(suppressWarnings(call_entry("C_read_dsjson_file", f)))
    info <- basename(f)
    expect_identical(stream_call(ds, "json", pretty = TRUE, threads = 3L, block_rows = 7L),
                     stream_call(ds, "json", pretty = TRUE), info = info)
    ndjson <- stream_call(ds, "ndjson", threads = 3L, block_rows = 7L)
    expect_identical(ndjson, stream_call(ds, "ndjson"), info = info)
    expect_identical(inflate_text(stream_call(ds, "dsjc", level = 1L, threads = 3L, block_rows = 7L)),
                     paste0(ndjson, "\n"), info = info)
  }
})

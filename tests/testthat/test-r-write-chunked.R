# The chunked writer and conversions streamed through it.

sample_path <- function(ext = "ndjson") system.file("extdata", paste0("adlb_sample.", ext), package = "brenvolt")

# The sample's AVALC holds an empty decimal, as CDISC's files do: read as a number it is NA, with a
# warning that these tests set aside.
quiet_empty <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("decimal value(s) are empty strings", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
}

sample_data <- function() quiet_empty(read_dataset_json(sample_path(), dates = FALSE))

# a file's data and metadata, but for the time it was made and the problems its read met
read_back <- function(path) {
  x <- quiet_empty(read_dataset_json(path, dates = FALSE))
  attr(x, "problems") <- NULL
  meta <- attr(x, "dataset_json")
  meta$datasetJSONCreationDateTime <- NULL
  attr(x, "dataset_json") <- NULL
  list(data = x, meta = meta)
}

# the files a directory holds, hidden ones (the temporary files) included
files_in <- function(dir) setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), character())

test_that("rows written in chunks read back as a whole write of the same data, in every encoding", {
  whole <- sample_data()
  cases <- data.frame(ext = c("json", "json", "ndjson", "dsjc", "dsjc", "dsjc"),
                      pretty = c(FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
                      compression = c("zlib", "zlib", "zlib", "zlib", "gzip", "zlib"),
                      level = c(9L, 9L, 9L, 9L, 6L, 0L))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    dir <- withr::local_tempdir()
    out <- file.path(dir, paste0("chunked.", case$ext))
    ref <- file.path(dir, paste0("whole.", case$ext))
    w <- dataset_json_writer(out, whole, pretty = case$pretty, compression = case$compression, level = case$level)
    expect_false(file.exists(out))
    quiet_empty(read_dataset_json_chunked(sample_path(), function(chunk, pos) {
      w$write(chunk)
      if (pos == 1L) w$write(chunk[0L, ])  # a chunk without rows adds nothing
    }, chunk_size = 7, dates = FALSE))
    expect_identical(w$close(), 36)
    write_dataset_json(whole, ref, pretty = case$pretty, compression = case$compression, level = case$level)
    expect_identical(read_back(out), read_back(ref), info = paste(case, collapse = " "))
    expect_identical(validate_dataset_json(out)$message, validate_dataset_json(ref)$message)
    expect_setequal(files_in(dir), basename(c(out, ref)))
  }
})

test_that("a writer closed without rows writes records 0 and the columns", {
  whole <- sample_data()
  for (ext in c("json", "ndjson", "dsjc")) {
    out <- withr::local_tempfile(fileext = paste0(".", ext))
    w <- dataset_json_writer(out, whole)
    expect_identical(w$close(), 0)
    back <- read_dataset_json(out, dates = FALSE)
    expect_identical(nrow(back), 0L)
    expect_identical(names(back), names(whole))
    expect_identical(attr(back, "dataset_json")$records, 0L)
  }
})

test_that("the compressed target is one stream a plain zlib or gzip reader takes whole", {
  whole <- sample_data()
  for (framing in c("zlib", "gzip")) {
    out <- withr::local_tempfile(fileext = ".dsjc")
    w <- dataset_json_writer(out, whole, compression = framing)
    w$write(whole[1:20, ])
    w$write(whole[21:36, ])
    w$close()
    text <- if (framing == "gzip") {
      con <- gzfile(out)
      on.exit(close(con), add = TRUE)
      readLines(con, warn = FALSE)
    } else {
      strsplit(rawToChar(memDecompress(readBin(out, "raw", file.size(out)), "gzip")), "\n")[[1L]]
    }
    expect_length(text, 37L)
    # (the count is right-aligned in a field of blanks, patched at the close)
    expect_match(text[[1L]], "\"records\": *36,")
  }
})

test_that("records is set where the header put it, never in a nested member of that name", {
  skip_if_not_installed("jsonlite")
  src <- r_write_file(test_doc("json", rows = c(r_doc_rows, '["c",3,4]'),
                               extra = '"sourceSystem":{"name":"S","version":"1","systemExtensions":{"records":7}},'),
                      ".json")
  # the top-level object of a written file
  top_of <- function(path) {
    bytes <- readBin(path, "raw", file.size(path))
    text <- if (endsWith(path, ".dsjc")) rawToChar(memDecompress(bytes, "gzip")) else rawToChar(bytes)
    jsonlite::parse_json(if (endsWith(path, ".json")) text else strsplit(text, "\n")[[1L]][[1L]])
  }
  cases <- data.frame(ext = c("json", "json", "ndjson", "dsjc", "dsjc"), pretty = c(FALSE, TRUE, FALSE, FALSE, FALSE),
                      compression = c("zlib", "zlib", "zlib", "zlib", "gzip"), cli = c(FALSE, TRUE, TRUE, TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- paste(case, collapse = " ")
    out <- withr::local_tempfile(fileext = paste0(".", case$ext))
    expect_identical(convert_dataset_json(src, out, pretty = case$pretty, compression = case$compression), 3, info = info)
    top <- top_of(out)
    expect_identical(top$records, 3L, info = info)
    expect_identical(top$sourceSystem$systemExtensions$records, 7L, info = info)
    expect_false("error" %in% validate_dataset_json(out)$severity, info = info)
    if (case$cli) {
      cli_out <- withr::local_tempfile(fileext = paste0(".", case$ext))
      options <- if (case$ext == "dsjc") paste0("--compression=", case$compression)
      r <- utils::capture.output(status <- brenvolt:::cli_main(c("convert", src, cli_out, options)), type = "message")
      expect_identical(r, sprintf("brenvolt: %s -> %s: 3 rows, 3 columns", src, cli_out), info = info)
      expect_identical(status, 0L, info = info)
      expect_identical(top_of(cli_out)[c("records", "sourceSystem")], top[c("records", "sourceSystem")], info = info)
    }
  }
})

test_that("a chunk that does not fit the columns is refused and leaves no file", {
  whole <- sample_data()
  longer <- whole[1:2, ]
  longer$USUBJID[[1L]] <- strrep("X", 40)
  infinite <- whole[1:2, ]
  infinite$AVAL[[2L]] <- Inf
  cases <- list(
    list(chunk = whole[, 2:1], error = "A chunk's columns \\(USUBJID, STUDYID\\) are not the writer's"),
    list(chunk = transform(whole, AVISITN = as.character(AVISITN)),
         error = "A chunk does not fit the columns the writer was opened with: AVISITN"),
    list(chunk = longer, error = "A chunk does not fit the columns the writer was opened with: USUBJID"),
    list(chunk = infinite, error = "Column AVAL holds infinite values, which Dataset-JSON cannot represent."),
    list(chunk = list(1), error = "A chunk must be a data frame."))
  for (ext in c("json", "ndjson", "dsjc")) {
    for (case in cases) {
      dir <- withr::local_tempdir()
      out <- file.path(dir, paste0("x.", ext))
      writeLines("kept", out)
      w <- dataset_json_writer(out, whole)
      w$write(whole[1:5, ])
      expect_error(w$write(case$chunk), case$error)
      expect_identical(readLines(out), "kept")
      expect_identical(files_in(dir), basename(out))
      expect_error(w$close(), "The writer of '.*' is closed.")
    }
  }
})

test_that("a writer never closed leaves nothing once collected; discard() at once", {
  whole <- sample_data()
  dir <- withr::local_tempdir()
  for (ext in c("json", "ndjson", "dsjc")) {
    w <- dataset_json_writer(file.path(dir, paste0("gone.", ext)), whole)
    w$write(whole)
    # the temporary file alone, a compressed target's rows included
    expect_length(files_in(dir), 1L)
    rm(w)
    invisible(gc())
    expect_identical(files_in(dir), character())
  }
  w <- dataset_json_writer(file.path(dir, "dropped.dsjc"), whole)
  w$write(whole)
  w$discard()
  expect_identical(files_in(dir), character())
})

test_that("a conversion carries data and metadata from any encoding to any other, filtered or not", {
  whole <- read_back(sample_path())
  for (from in c("json", "ndjson", "dsjc")) {
    for (to in c("json", "ndjson", "dsjc")) {
      out <- withr::local_tempfile(fileext = paste0(".", to))
      expect_identical(quiet_empty(convert_dataset_json(sample_path(from), out, chunk_size = 10)), 36)
      expect_identical(read_back(out), whole, info = paste(from, to))
    }
  }
  out <- withr::local_tempfile(fileext = ".ndjson")
  expect_identical(quiet_empty(convert_dataset_json(sample_path("dsjc"), out, chunk_size = 5,
                                                    filter = function(x) x$PARAMCD == "ALT")), 12)
  kept <- whole$data[whole$data$PARAMCD == "ALT", ]
  rownames(kept) <- NULL
  back <- read_back(out)
  values <- function(d) lapply(d, as.vector)
  expect_identical(values(back$data), values(kept))
  expect_identical(back$meta$columns, whole$meta$columns)
  expect_identical(back$meta$records, 12L)
})

test_that("a failure or an interrupt mid-conversion leaves no target and no temporary file", {
  interrupt <- function() signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
  for (to in c("json", "ndjson", "dsjc")) {
    dir <- withr::local_tempdir()
    out <- file.path(dir, paste0("x.", to))
    seen <- 0
    expect_error(quiet_empty(convert_dataset_json(sample_path(), out, chunk_size = 10, filter = function(x) {
      seen <<- seen + 1
      if (seen == 3) stop("the filter failed")
      rep(TRUE, nrow(x))
    })), "the filter failed")
    expect_identical(files_in(dir), character())
    seen <- 0
    stopped <- tryCatch(quiet_empty(convert_dataset_json(sample_path(), out, chunk_size = 10, filter = function(x) {
      seen <<- seen + 1
      if (seen == 3) interrupt()
      rep(TRUE, nrow(x))
    })), interrupt = function(e) "interrupted")
    expect_identical(stopped, "interrupted")
    expect_identical(files_in(dir), character())
  }
})

test_that("a file five times larger than the memory a child may use converts in chunks", {
  skip_on_cran()
  # the bound is an address-space limit, which AddressSanitizer's own reservations exceed
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE), "address-space limits do not hold under ASan")
  dir <- withr::local_tempdir()
  src <- file.path(dir, "big.ndjson")
  n <- 20000
  chunk <- data.frame(USUBJID = sprintf("STUDY-%06d", seq_len(n)), AVAL = seq_len(n) / 7,
                      PARAM = strrep("Alanine Aminotransferase (U/L) ", 4), SEQ = seq_len(n))
  w <- dataset_json_writer(src, chunk, name = "LB")
  for (k in 1:240) {
    w$write(chunk)
    chunk$SEQ <- chunk$SEQ + n
  }
  w$close()
  limit_kib <- 150000
  expect_gt(file.size(src), 5 * limit_kib * 1024)
  out <- file.path(dir, "big.dsjc")
  r <- run_limited_child(c(
    sprintf("n <- convert_dataset_json(%s, %s, chunk_size = 5000, level = 1L)", deparse(src), deparse(out)),
    "cat('rows:', n, '\\n')"), prefix = sprintf("ulimit -v %d;", limit_kib), seconds = 120)
  expect_identical(r$output, "rows: 4800000 ")
  expect_identical(r$status, 0L)
  last <- read_dataset_json_chunked(out, function(x, pos) x$SEQ, skip = 4800000 - 2)
  expect_identical(lapply(last, as.vector), list(c(4799999L, 4800000L)))
  expect_identical(files_in(dir), c("big.dsjc", "big.ndjson"))
})

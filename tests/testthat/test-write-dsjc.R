# The Dataset-JSON Compressed writer: one zlib stream of the NDJSON file content.

# Adler-32 of a string's bytes, as the four bytes that end a zlib stream.
adler32_bytes <- function(text) {
  bytes <- as.numeric(charToRaw(text))
  a <- 1
  b <- 0
  for (chunk in split(bytes, ceiling(seq_along(bytes) / 4096))) {
    sums <- a + cumsum(chunk)
    b <- (b + sum(sums)) %% 65521
    a <- sums[length(sums)] %% 65521
  }
  value <- b * 65536 + a
  as.raw(c(value %/% 2^24, (value %/% 2^16) %% 256, (value %/% 2^8) %% 256, value %% 256))
}

# Random text compresses badly: enough rows of it give a stream well past 64 KiB.
incompressible <- function(n = 2000L) {
  set.seed(20240301)
  list(meta = list(name = "RND"), columns = list(list(name = "S"), list(name = "N")),
       data = list(vapply(seq_len(n), function(i) paste(sample(c(letters, LETTERS, 0:9), 100, TRUE), collapse = ""), ""),
                   stats::runif(n)),
       decimal = c(FALSE, TRUE))
}

test_that("the inflated stream is exactly the NDJSON file content", {
  cases <- list(
    list(meta = list(name = "T"), columns = list(list(name = "A")), data = list(), decimal = logical()),
    list(meta = list(name = "T"), columns = list(list(name = "A")), data = list(1:2), decimal = FALSE),
    test_dataset(7L)
  )
  dir <- withr::local_tempdir()
  for (case in cases) {
    ndjson <- file.path(dir, "x.ndjson")
    do.call(write_ndjson_call, c(case, path = ndjson))
    content <- file_text(ndjson)
    raw <- do.call(write_dsjc_call, case)
    expect_type(raw, "raw")
    expect_identical(inflate_text(raw), content)
    expect_identical(inflate_text(do.call(write_dsjc_call, c(case, path = list(character(0))))), content)
    # zlib header (deflate, 32 KiB window) and the Adler-32 trailer of the content.
    expect_identical(raw[1], as.raw(0x78))
    expect_identical(raw[length(raw) - 3:0], adler32_bytes(content))
  }
  no_rows <- inflate_text(write_dsjc_call(list(name = "T"), list(list(name = "A")), list()))
  expect_identical(no_rows, '{"name":"T","columns":[{"name":"A"}]}\n')
})

test_that("the compression level is the caller's", {
  ds <- test_dataset(50L)
  content <- paste0(do.call(write_ndjson_call, ds), "\n")
  default <- do.call(write_dsjc_call, c(ds, level = -1L))
  expect_identical(do.call(write_dsjc_call, c(ds, level = 6L)), default)
  for (level in 0:9) {
    expect_identical(inflate_text(do.call(write_dsjc_call, c(ds, level = level))), content, info = level)
  }
  stored <- do.call(write_dsjc_call, c(ds, level = 0L))
  # Level 0: stored blocks (block type 00 in the first block header), larger than the content.
  expect_identical(bitwAnd(as.integer(stored[3]), 6L), 0L)
  expect_gt(length(stored), nchar(content, type = "bytes"))
  expect_lt(length(do.call(write_dsjc_call, c(ds, level = 9L))), length(default) + 1)
})

test_that("levels zlib refuses raise an error and leave an empty file", {
  dir <- withr::local_tempdir()
  for (level in c(10L, -2L, NA_integer_)) {
    expect_error(write_dsjc_call(list(name = "T"), level = level), "Could not initialise zLib compression", fixed = TRUE)
    path <- file.path(dir, paste0("level", level, ".dsjc"))
    expect_error(write_dsjc_call(list(name = "T"), level = level, path = path),
                 "Could not initialise zLib compression", fixed = TRUE)
    expect_identical(file.size(path), 0)
  }
  cases <- list(6, integer(0), NULL, "6", TRUE)
  for (level in cases) {
    expect_error(write_dsjc_call(list(name = "T"), level = level), "`level` must be an integer compression level",
                 fixed = TRUE)
  }
})

test_that("file and raw results agree beyond one 64 KiB chunk, and python's zlib inflates them", {
  ds <- incompressible()
  dir <- withr::local_tempdir()
  dsjc <- file.path(dir, "rnd.dsjc")
  ndjson <- file.path(dir, "rnd.ndjson")
  raw <- do.call(write_dsjc_call, c(ds, level = 9L))
  expect_gt(length(raw), 2 * 65536)
  expect_null(do.call(write_dsjc_call, c(ds, level = 9L, path = dsjc)))
  expect_identical(readBin(dsjc, "raw", file.size(dsjc)), raw)
  do.call(write_ndjson_call, c(ds, path = ndjson))
  expect_identical(inflate_text(raw), file_text(ndjson))

  python <- Sys.which("python3")
  if (!nzchar(python)) skip("python3 is not available")
  script <- paste0("import sys, zlib; a = zlib.decompress(open(sys.argv[1], 'rb').read()); ",
                   "b = open(sys.argv[2], 'rb').read(); print('same' if a == b else 'different %d %d' % (len(a), len(b)))")
  expect_identical(system2(python, c("-c", shQuote(script), shQuote(dsjc), shQuote(ndjson)), stdout = TRUE), "same")
})

test_that("what the writer compresses, the compressed reader reads back", {
  ds <- test_dataset(9L)
  expected <- call_entry("C_read_dsjson_str", do.call(write_json_call, ds))
  expect_identical(call_entry("C_read_dsjc_raw", do.call(write_dsjc_call, ds)), expected)
  path <- file.path(withr::local_tempdir(), "adsl.dsjc")
  do.call(write_dsjc_call, c(ds, level = 9L, path = path))
  expect_identical(call_entry("C_read_dsjc_file", path), expected)

  original <- testdata_path("cdisc", "v1.1", "sdtm", "ae.ndjson")
  real <- call_entry("C_read_dsndjson_file", original)
  expect_identical(call_entry("C_read_dsjc_raw", do.call(write_dsjc_call, writer_args(real))), real)
})

test_that("failures name the destination and the reason", {
  missing <- file.path(withr::local_tempdir(), "no", "such.dsjc")
  expect_error(write_dsjc_call(list(name = "T"), path = missing), sprintf("Could not open '%s' for writing", missing),
               fixed = TRUE)
  expect_false(dir.exists(dirname(missing)))
  expect_error(write_dsjc_call(path = TRUE), "`path` must be NULL or a character string, not logical", fixed = TRUE)
})

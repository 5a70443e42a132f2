# The streaming writer (C_write_dataset) against the document writers: byte for byte the same output
# for the same inputs, in every encoding and layout, to memory and to a file; a .dsjc stream (deflated
# in blocks) holds the same text.


file_bytes <- function(path) readBin(path, "raw", file.size(path))

# Every output of the document writers and of the streaming writer for one dataset, compared.
expect_same_output <- function(ds, levels = c(-1L, 9L), info = NULL) {
  dir <- withr::local_tempdir()
  a <- file.path(dir, "a")
  b <- file.path(dir, "b")
  for (pretty in c(FALSE, TRUE)) {
    expect_identical(stream_call(ds, "json", pretty = pretty),
                     do.call(write_json_call, c(ds, pretty = pretty)), info = info)
    do.call(write_json_call, c(ds, pretty = pretty, path = a))
    expect_null(stream_call(ds, "json", pretty = pretty, path = b))
    expect_identical(file_bytes(b), file_bytes(a), info = info)
  }
  expect_identical(stream_call(ds, "ndjson"), do.call(write_ndjson_call, ds), info = info)
  do.call(write_ndjson_call, c(ds, path = a))
  stream_call(ds, "ndjson", path = b)
  expect_identical(file_bytes(b), file_bytes(a), info = info)
  for (level in levels) {
    expect_identical(inflate_text(stream_call(ds, "dsjc", level = level)),
                     inflate_text(do.call(write_dsjc_call, c(ds, level = level))), info = paste(info, "level", level))
    do.call(write_dsjc_call, c(ds, level = level, path = a))
    stream_call(ds, "dsjc", level = level, path = b)
    expect_identical(inflate_text(file_bytes(b)), inflate_text(file_bytes(a)), info = paste(info, "level", level))
  }
}

test_that("random data frames of every column type are written byte for byte alike", {
  for (case in list(c(0L, 1L), c(1L, 2L), c(2L, 3L), c(37L, 4L), c(400L, 5L))) {
    expect_same_output(random_dataset(case[[1]], case[[2]]), levels = c(-1L, 0L, 1L, 9L),
                       info = paste("rows", case[[1]]))
  }
})

test_that("the edge cases of the builder's rules are written alike", {
  cases <- list(
    empty = list(meta = list(), columns = list(), data = list(), decimal = logical()),
    no_rows = list(meta = list(name = "T"), columns = list(list(name = "A")), data = list(integer()),
                   decimal = FALSE),
    meta_rules = list(meta = list(a = 3, b = 2.5, c = 9e15, d = 8999999999999999, e = NA, f = NULL,
                                  g = character(0), h = list(1, 2), i = list(x = list(1), y = "z"),
                                  j = list(), k = c("first", "second"), l = NA_character_, m = TRUE),
                      columns = list(list(name = "A", length = 8, keySequence = NA_integer_, label = NA_character_,
                                          flag = NA, other = NA_real_)),
                      data = list(c(1.5, 3)), decimal = FALSE),
    other_types = list(meta = list(), columns = list(), data = list(as.complex(1:2), as.raw(1:2), list(1, 2)),
                       decimal = c(TRUE, TRUE, TRUE)),
    flagged_non_doubles = list(meta = list(), columns = list(), data = list(1:3, c("a", "b", "c"), c(TRUE, FALSE, NA)),
                               decimal = c(TRUE, TRUE, TRUE)),
    one_column_no_names = list(meta = list(), columns = list(), data = list(c(NA, 1L, 2L)), decimal = NA),
    long_lines = list(meta = list(name = "L"), columns = list(list(name = "S")),
                      data = list(strrep(c("x", "\u00e9", "\"", "\001"), 300000L)), decimal = FALSE)
  )
  for (nm in names(cases)) expect_same_output(cases[[nm]], info = nm)
})

test_that("outputs past the writers' internal piece sizes are written alike", {
  set.seed(7)
  n <- 30000L
  ds <- list(meta = list(name = "BIG"), columns = list(list(name = "S"), list(name = "D")),
             data = list(vapply(seq_len(n), function(i) paste(sample(letters, 40, TRUE), collapse = ""), ""),
                         stats::runif(n)),
             decimal = c(FALSE, TRUE))
  expect_same_output(ds, levels = c(0L, 6L))
})

test_that("every CDISC sample is written alike in all three encodings", {
  root <- testdata_path("cdisc", "v1.1")
  files <- list.files(root, pattern = "\\.(json|ndjson|dsjc)$", recursive = TRUE, full.names = TRUE)
  expect_gt(length(files), 50L)
  # The .json and .ndjson of a sample read to the same list, and its .dsjc differs only in its
  # creation time and source system, so each sample is written from one of its files: the .json
  # (some samples have no other). Every sample is compared in memory, and two small ones in files too.
  stems <- unique(sub("\\.(json|ndjson|dsjc)$", "", files))
  read <- function(stem) {
    f <- paste0(stem, c(".json", ".ndjson", ".dsjc"))
    f <- f[file.exists(f)][1]
    switch(tools::file_ext(f),
      json = call_entry("C_read_dsjson_file", f),
      ndjson = call_entry("C_read_dsndjson_file", f),
      # CDISC's compressed samples are gzip files, which the fixed reader does not take
      dsjc = call_entry("C_read_dsndjson_str", rawToChar(memDecompress(readBin(f, "raw", file.size(f)), "gzip"))))
  }
  for (stem in stems) {
    ds <- writer_args(suppressWarnings(read(stem)))
    info <- sub(paste0(root, "/"), "", stem, fixed = TRUE)
    for (pretty in c(FALSE, TRUE)) {
      expect_identical(stream_call(ds, "json", pretty = pretty), do.call(write_json_call, c(ds, pretty = pretty)),
                       info = info)
    }
    expect_identical(stream_call(ds, "ndjson"), do.call(write_ndjson_call, ds), info = info)
    expect_identical(inflate_text(stream_call(ds, "dsjc", level = 1L)),
                     inflate_text(do.call(write_dsjc_call, c(ds, level = 1L))), info = info)
  }
  for (stem in file.path(root, c("sdtm/ts", "send/dm"))) {
    expect_same_output(writer_args(suppressWarnings(read(stem))), levels = 1L, info = stem)
  }
})

test_that("gzip framing holds the same deflate stream as zlib framing", {
  ds <- random_dataset(50L, 11L)
  zlib <- stream_call(ds, "dsjc", level = 9L)
  gzip <- stream_call(ds, "dsjc", compression = "gzip", level = 9L)
  expect_identical(gzip[1:3], as.raw(c(0x1f, 0x8b, 0x08)))
  content <- paste0(stream_call(ds, "ndjson"), "\n")
  expect_identical(inflate_text(zlib), content)
  expect_identical(rawToChar(memDecompress(gzip, type = "gzip")), content)
  # one deflate stream: zlib's 2-byte header and 4-byte trailer, gzip's 10-byte header and 8-byte trailer
  expect_identical(gzip[11:(length(gzip) - 8)], zlib[3:(length(zlib) - 4)])
})

test_that("64-bit integers are written as exact JSON integers", {
  skip_if_not_installed("bit64")
  x <- bit64::as.integer64(c("9007199254740993", "-9223372036854775807", "0", NA, "2147483648"))
  ds <- list(meta = list(), columns = list(list(name = "N", dataType = "integer")), data = list(x),
             decimal = FALSE)
  expect_identical(stream_call(ds, "ndjson"),
                   '{"columns":[{"name":"N","dataType":"integer"}]}\n[9007199254740993]\n[-9223372036854775807]\n[0]\n[null]\n[2147483648]')
})

test_that("ill-formed arguments are refused with the document writers' messages", {
  ds <- list(meta = list(), columns = list(), data = list(1:3, 1:2), decimal = c(FALSE, FALSE))
  expected <- tryCatch(do.call(write_json_call, ds), error = conditionMessage)
  expect_error(stream_call(ds, "json"), expected, fixed = TRUE)
  ok <- list(meta = list(), columns = list(), data = list(1:3), decimal = FALSE)
  cases <- list(
    list(args = list(encoding = "xml"), message = "`encoding` must be \"json\", \"ndjson\" or \"dsjc\""),
    list(args = list(encoding = "dsjc", compression = "bzip2"), message = "`compression` must be \"zlib\" or \"gzip\""),
    list(args = list(encoding = "dsjc", level = 12L), message = "Could not initialise zLib compression"),
    list(args = list(encoding = "json", pretty = "yes"), message = "`pretty` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(do.call(stream_call, c(list(ok), case$args)), case$message, fixed = TRUE)
  }
})

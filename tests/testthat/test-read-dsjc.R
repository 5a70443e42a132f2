read_raw <- function(bytes) call_entry("C_read_dsjc_raw", bytes)
read_dsjc_file <- function(path) call_entry("C_read_dsjc_file", path)
read_nd_text <- function(text) call_entry("C_read_dsndjson_str", text)

# R's "gzip" memCompress writes a zlib (RFC 1950) stream, which is what the reader takes.
zlib_stream <- function(text) memCompress(charToRaw(text), "gzip")

dsjc_text <- paste0('{"name":"T","columns":[{"name":"A","dataType":"integer"},{"name":"B"}]}\n',
                    '[1,"x"]\n[2,"y"]\n')

compressed_error <- function(detail) paste0("Could not read Dataset JSON Compressed content: ", detail)

test_that("the test streams are zlib streams", {
  z <- zlib_stream(dsjc_text)
  expect_identical(bitwAnd(as.integer(z[1]), 0x0f), 8L)  # deflate
  expect_identical((as.integer(z[1]) * 256L + as.integer(z[2])) %% 31L, 0L)
  expect_identical(bitwAnd(as.integer(z[2]), 0x20), 0L)  # no preset dictionary
  expect_identical(read_raw(z), read_nd_text(dsjc_text))
})

test_that("broken or foreign compressed content is refused with zlib's reason", {
  z <- zlib_stream(paste(rep(dsjc_text, 20), collapse = ""))
  n <- length(z)
  bad_check <- z
  bad_check[n] <- as.raw(bitwXor(as.integer(z[n]), 1L))
  gz_path <- tempfile(fileext = ".gz")
  on.exit(unlink(gz_path))
  con <- gzfile(gz_path, "wb")
  writeChar(dsjc_text, con, eos = NULL)
  close(con)
  gzip_bytes <- readBin(gz_path, "raw", file.size(gz_path))
  expect_identical(gzip_bytes[1:2], as.raw(c(0x1f, 0x8b)))
  # A header asking for a preset dictionary (FDICT set), then the dictionary id and deflate data.
  with_dict <- c(as.raw(c(0x78, 0xbb, 0, 0, 0, 1)), z[-(1:2)])

  cases <- list(
    list("empty", raw(), "invalid or corrupt compressed data"),
    list("gzip", gzip_bytes, "incorrect header check"),
    list("raw deflate", z[-(1:2)], "incorrect header check"),
    list("Adler-32", bad_check, "incorrect data check"),
    list("dictionary", with_dict, "invalid or corrupt compressed data"),
    list("first byte only", z[1], "compressed stream ended before it was complete"),
    list("header only", z[1:2], "compressed stream ended before it was complete"),
    list("half", z[1:(n %/% 2)], "compressed stream ended before it was complete"),
    list("no check", z[1:(n - 4)], "compressed stream ended before it was complete"),
    list("last byte missing", z[-n], "compressed stream ended before it was complete")
  )
  for (case in cases) {
    expect_error(read_raw(case[[2]]), compressed_error(case[[3]]), fixed = TRUE, info = case[[1]])
  }
})

test_that("the inflated text is read by the NDJSON rules", {
  expect_error(read_raw(memCompress(raw(), "gzip")), "Dataset NDJSON file is empty", fixed = TRUE)
  expect_error(read_raw(zlib_stream("\r\n \n")), "Dataset NDJSON file is empty", fixed = TRUE)
  expect_error(read_raw(zlib_stream('{"columns":[{"name":"A"}]}\n\n{}')),
               "NDJSON line 2 is not an array of values", fixed = TRUE)
  expect_error(read_raw(zlib_stream('{"columns":[{"name":"A"}]}\n["a\\u0000"]')), "embedded nul", fixed = TRUE)
})

test_that("bytes after the end of the stream are ignored", {
  z <- zlib_stream(dsjc_text)
  expected <- read_raw(z)
  expect_identical(read_raw(c(z, charToRaw("trailing garbage"))), expected)
  expect_identical(read_raw(c(z, zlib_stream('{"columns":[{"name":"Other"}]}'))), expected)
})

test_that("content inflating to far more than the first output size is read whole", {
  values <- rep(c(1L, -2L, 3L), 10000)
  rows <- sprintf('[%d,"%s"]', values, strrep("ABCDEFGH", 8))
  text <- paste0(paste(c(sub("\n.*", "", dsjc_text), rows), collapse = "\n"), "\n")
  z <- zlib_stream(text)
  expect_gt(nchar(text, "bytes"), 16 * (4 * length(z) + 1024))
  ds <- read_raw(z)
  expect_identical(ds, read_nd_text(text))
  expect_identical(ds$data$A, values)
})

test_that("a file and its bytes read the same; bad paths and arguments are refused", {
  z <- zlib_stream(dsjc_text)
  path <- tempfile(fileext = ".dsjc")
  on.exit(unlink(path))
  writeBin(z, path)
  expect_identical(read_dsjc_file(path), read_raw(z))

  writeBin(raw(), path)
  expect_error(read_dsjc_file(path), compressed_error("invalid or corrupt compressed data"), fixed = TRUE)
  missing <- file.path(tempdir(), "no-such-dir", "x.dsjc")
  expect_error(read_dsjc_file(missing), sprintf("Could not open '%s'", missing), fixed = TRUE)
  expect_error(read_dsjc_file(tempdir()), sprintf("Could not read '%s'", tempdir()), fixed = TRUE)
  for (arg in list(character(), 1, NULL)) {
    expect_error(read_dsjc_file(arg), "`path` must be a character string", fixed = TRUE)
  }
  for (arg in list(NULL, "78 9c", 1:3, list(z))) {
    expect_error(read_raw(arg), "`bytes` must be a raw vector", fixed = TRUE)
  }
})

test_that("a stream written by Python's zlib reads correctly", {
  python <- Sys.which("python3")
  if (!nzchar(python)) skip("python3 is not available")
  text_path <- tempfile(fileext = ".ndjson")
  path <- tempfile(fileext = ".dsjc")
  on.exit(unlink(c(text_path, path)))
  text <- paste0(sub("\n.*", "", dsjc_text), "\r\n", '[3,"\u00e9t\u00e9"]\r\n[4,null]')
  writeBin(charToRaw(enc2utf8(text)), text_path)
  script <- "import sys, zlib; open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read(), 9))"
  status <- system2(python, c("-c", shQuote(script), shQuote(text_path), shQuote(path)))
  expect_identical(status, 0L)
  ds <- read_dsjc_file(path)
  expect_identical(ds$data, list(A = 3:4, B = c("\u00e9t\u00e9", NA)))
  expect_identical(Encoding(ds$data$B[1]), "UTF-8")
})

test_that("the CDISC .dsjc samples, once unwrapped from gzip, hold the .ndjson data", {
  root <- testdata_path("cdisc", "v1.1")
  for (dir in c("sdtm", "adam", "send")) {
    for (dsjc in list.files(file.path(root, dir), pattern = "\\.dsjc$", full.names = TRUE)) {
      ndjson <- sub("\\.dsjc$", ".ndjson", dsjc)
      if (!file.exists(ndjson)) next
      bytes <- readBin(dsjc, "raw", file.size(dsjc))
      expect_error(read_dsjc_file(dsjc), compressed_error("incorrect header check"), fixed = TRUE)
      inflated <- memDecompress(bytes, "gzip")
      from_dsjc <- suppressWarnings(read_nd_text(rawToChar(inflated)))
      expect_identical(suppressWarnings(read_raw(memCompress(inflated, "gzip"))), from_dsjc,
                       info = basename(dsjc))
      from_ndjson <- suppressWarnings(call_entry("C_read_dsndjson_file", ndjson))
      # Only the creation time and the source system of the metadata line differ.
      same <- setdiff(names(from_ndjson), c("datasetJSONCreationDateTime", "sourceSystem"))
      expect_identical(from_dsjc[same], from_ndjson[same], info = basename(dsjc))
    }
  }
})

test_that("CDISC samples written in each encoding read back as they were", {
  # The streaming writer writes every sample byte for byte as these writers do (test-write-stream.R)
  # and every sample round-trips through it; here a few samples of each standard.
  for (sample in c("sdtm/ae", "sdtm/ts", "adam/adtte", "send/bw")) {
    ndjson <- testdata_path("cdisc", "v1.1", paste0(sample, ".ndjson"))
    original <- suppressWarnings(call_entry("C_read_dsndjson_file", ndjson))
    args <- writer_args(original)
    back <- suppressWarnings(list(
      json = call_entry("C_read_dsjson_str", do.call(write_json_call, args)),
      ndjson = read_nd_text(do.call(write_ndjson_call, args)),
      dsjc = read_raw(do.call(write_dsjc_call, c(args, level = 1L)))
    ))
    for (encoding in names(back)) {
      expect_identical(back[[encoding]], original, info = paste(sample, encoding))
    }
  }
})

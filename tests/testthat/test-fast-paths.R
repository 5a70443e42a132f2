# The readers and writers take shortcuts for the common case (strings a column already made, plain
# decimal strings, decimals of at most 15 digits); these tests hold the shortcuts to the results of
# the general path.

read_nd <- function(lines) call_entry("C_read_dsndjson_str", paste(lines, collapse = "\n"))
read_js <- function(columns, rows) call_entry("C_read_dsjson_str", test_doc("json", rows = rows, columns = columns, meta = ""))

test_that("repeated strings keep their values and encoding marks", {
  cells <- c('"A"', '"\u00c4"', '"A"', '"A"', "1", '"1"', "true", '"true"', "null", '"NA"',
             '"NA"', "null", '""', '""', '"\u00c4"', '"\u00c4x"', '"\u00c4"', "1.5", '"1.5"', '"A"')
  expected <- c("A", "\u00c4", "A", "A", "1", "1", "true", "true", NA, "NA", "NA", NA, "", "",
                "\u00c4", "\u00c4x", "\u00c4", "1.5", "1.5", "A")
  columns <- '[{"name":"S"},{"name":"T","dataType":"string"}]'
  rows <- sprintf("[%s,%s]", cells, rev(cells))
  for (got in list(read_nd(c(sprintf('{"columns":%s}', columns), rows))$data,
                   read_js(columns, rows)$data)) {
    expect_identical(got$S, expected)
    expect_identical(got$T, rev(expected))
    expect_identical(Encoding(got$S), Encoding(expected))
    expect_identical(Encoding(got$T), Encoding(rev(expected)))
  }
})

test_that("many distinct strings in any order all read back", {
  set.seed(7)
  values <- c(sprintf("V%04d", 1:600), sprintf("\u00e9%d", 1:50), strrep("long value ", 1:30))
  picks <- values[c(seq_along(values), sample(length(values), 5000, replace = TRUE))]
  rows <- sprintf('["%s","%s"]', picks, rev(picks))
  ds <- read_nd(c('{"columns":[{"name":"A"},{"name":"B"}]}', rows))
  expect_identical(ds$data$A, picks)
  expect_identical(ds$data$B, rev(picks))
})

test_that("plain and unusual decimal strings give strtod's values and counts", {
  cases <- list(
    # text, value, counted as bad
    list("12.50", 12.5, FALSE), list("-0.004", -0.004, FALSE), list("+.5", 0.5, FALSE),
    list("5.", 5, FALSE), list(".5", 0.5, FALSE), list("007", 7, FALSE),
    list("1.5 \\t", 1.5, FALSE), list(" 1.5", 1.5, FALSE), list("1e3", 1000, FALSE),
    list("0x10", 16, FALSE), list("9007199254740992", 2^53, FALSE),
    list("9007199254740993", 2^53, FALSE), list("0.0000000000000000000001", 1e-22, FALSE),
    list("1.50000000000000000000000", 1.5, FALSE), list("0.30000000000000004", 0.1 + 0.2, FALSE),
    list("1.5.2", 1.5, TRUE), list("1.5\\n", 1.5, TRUE), list("2.5x", 2.5, TRUE),
    list(".", NA_real_, TRUE), list("-", NA_real_, TRUE), list("", NA_real_, FALSE))
  rows <- vapply(cases, function(k) sprintf('["%s"]', k[[1]]), "")
  meta <- '{"columns":[{"name":"X","dataType":"decimal","targetDataType":"decimal"}]}'
  got <- capture_warnings(read_nd(c(meta, rows, '["-0"]', '["-0.00"]')))
  x <- got$value$data$X
  expect_identical(x[seq_along(cases)], vapply(cases, function(k) k[[2]], 0))
  expect_identical(1 / x[length(cases) + 1:2], c(-Inf, -Inf))
  bad <- sum(vapply(cases, function(k) k[[3]], TRUE))
  expect_identical(got$warnings, sprintf("%d decimal value(s) could not be parsed as numbers", bad))
})

test_that("decimals of up to 15 digits and their neighbours are written as the general rounds write them", {
  values <- c(1e-4, 9.99e-5, 999999999999999, 99999999999999.9, 0.000123456789012345,
              123456789012345.6, 2^53, -1.5, 12.5, 1.05, 2.675, -0.004, 40, 0)
  expected <- c("0.0001", "9.99e-05", "999999999999999", "99999999999999.9", "0.000123456789012345",
                "123456789012345.6", "9007199254740992", "-1.5", "12.5", "1.05", "2.675", "-0.004",
                "40", "0")
  text <- call_entry("C_write_dsndjson", list(), list(), list(values), TRUE, NULL)
  expect_identical(strsplit(text, "\n")[[1]][-1], sprintf('["%s"]', expected))
})

test_that("repeated strings, factor labels and re-encoded strings are written whole every time", {
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(Encoding(latin), "latin1")
  x <- c("a", "a", NA, "a", latin, latin, "b", latin, "a")
  f <- factor(c("u", "u", NA, "v", "v", "u", "u", latin, latin))
  text <- call_entry("C_write_dsndjson", list(), list(), list(x, f), c(FALSE, FALSE), NULL)
  expected <- c('["a","u"]', '["a","u"]', "[null,null]", '["a","v"]', '["caf\u00e9","v"]',
                '["caf\u00e9","u"]', '["b","u"]', '["caf\u00e9","caf\u00e9"]', '["a","caf\u00e9"]')
  expect_identical(strsplit(text, "\n")[[1]][-1], enc2utf8(expected))
})

test_that("lines longer than the serialisation pool and refused values take the general path", {
  big <- strrep("x", 3e6)
  text <- call_entry("C_write_dsndjson", list(name = "B"), list(), list(c("a", big, "b")), FALSE, NULL)
  expect_identical(strsplit(text, "\n")[[1]], c('{"name":"B","columns":[]}', '["a"]', paste0('["', big, '"]'), '["b"]'))
  raw <- call_entry("C_write_dsjc", list(name = "B"), list(), list(c("a", big, "b")), FALSE, 1L, NULL)
  expect_identical(rawToChar(memDecompress(raw, type = "gzip")), paste0(text, "\n"))
})

test_that("compressed output is zlib's compression of the whole NDJSON text, however lines are fed", {
  set.seed(11)
  n <- 15000
  data <- list(a = sprintf("S%05d", sample(n)), b = round(runif(n), 3), c = sample(c("x", "y\u00e9", NA), n, TRUE))
  text <- call_entry("C_write_dsndjson", list(name = "Z"), list(), data, logical(3), NULL)
  expect_gt(nchar(text, "bytes"), 256 * 1024)
  raw <- call_entry("C_write_dsjc", list(name = "Z"), list(), data, logical(3), 6L, NULL)
  expect_identical(raw, memCompress(charToRaw(paste0(text, "\n")), "gzip"))
})

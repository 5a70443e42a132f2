shape <- function(lines) call_entry("C_ndjson_shape", lines)

test_that("the result is ncol and lengths, also for no lines or the metadata line alone", {
  expect_identical(shape(character()), list(ncol = NA_integer_, lengths = integer()))
  expect_identical(shape('{"columns":[{},{}]}'), list(ncol = 2L, lengths = integer()))
})

test_that("ncol is the first `columns` member's array length, else NA", {
  cases <- list(
    list('{"columns":[{"name":"A"},{"name":"B"},{"name":"C"}]}', 3L),
    list('{"columns":[]}', 0L),
    list(' {"a":1, "columns":[1]}\r', 1L),
    list(NA_character_, NA_integer_),
    list("", NA_integer_),
    list("{", NA_integer_),
    list('[{"columns":[1]}]', NA_integer_),
    list('{"name":"T"}', NA_integer_),
    list('{"columns":{},"columns":[1,2]}', NA_integer_),
    list('{"columns":[1]} x', NA_integer_)
  )
  for (case in cases) {
    got <- shape(c(case[[1]], "[1,2]"))
    expect_identical(got$ncol, case[[2]], info = case[[1]])
    expect_identical(got$lengths, 2L, info = case[[1]])
  }
})

test_that("each data line is measured on its own", {
  lines <- c('{"columns":[1,2]}',
             "[]", '[1,"a",null]', ' [[1,2],{"a":[3]}] ', "[1,2]\r",
             "{}", "3", '"text"', "null", "true",
             "", "   ", "[1] x", "[1,", NA, "[1][2]")
  expect_identical(shape(lines)$lengths,
                   c(0L, 3L, 2L, 2L, -1L, -1L, -1L, -1L, -1L, NA, NA, NA, NA, NA, NA))
})

test_that("only a character vector is taken", {
  for (arg in list(NULL, 1L, list("[]"), charToRaw("[]"))) {
    expect_error(shape(arg), "`lines` must be a character vector", fixed = TRUE)
  }
})

test_that("the CDISC .ndjson lines measure as many values as columns", {
  path <- testdata_path("cdisc", "v1.1", "sdtm", "dm.ndjson")
  lines <- readLines(path, encoding = "UTF-8")
  got <- shape(lines)
  expect_identical(got$ncol, 26L)
  expect_identical(got$lengths, rep(26L, length(lines) - 1L))
})

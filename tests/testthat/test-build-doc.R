# What the output document holds, observed through the compact Dataset-JSON text.

latin1 <- function(x) `Encoding<-`(x, "latin1")

test_that("the writers are registered for .Call with their argument counts", {
  routines <- getDLLRegisteredRoutines("brenvolt")$.Call
  counts <- vapply(routines[c("C_write_dsjson", "C_write_dsndjson", "C_write_dsjc")], `[[`, 1L, "numParameters")
  expect_identical(unname(counts), c(6L, 5L, 6L))
  expect_error(.Call("C_write_dsjson", list(), list(), list(), logical(), FALSE, NULL, PACKAGE = "brenvolt"))
})

test_that("meta members follow the scalar rules", {
  # value, expected member text (NA: the member is left out)
  cases <- list(
    list(NULL, NA), list(character(0), NA), list(integer(0), NA),
    list(NA, "null"), list(NA_integer_, "null"), list(NA_real_, "null"), list(NaN, "null"),
    list(NA_character_, "null"),
    list(TRUE, "true"), list(FALSE, "false"), list(c(FALSE, TRUE), "false"),
    list(3L, "3"), list(-7L, "-7"), list(3, "3"), list(-3, "-3"), list(0, "0"), list(2.5, "2.5"),
    list(8999999999999999, "8999999999999999"), list(-8999999999999999, "-8999999999999999"),
    list(9e15, "9000000000000000.0"), list(-9e15, "-9000000000000000.0"), list(1e16, "10000000000000000.0"),
    list(c("a", "b"), '"a"'), list("", '""'), list("say \"hi\"\n", '"say \\"hi\\"\\n"'),
    list("\u00e9t\u00e9", '"\u00e9t\u00e9"'), list(latin1("caf\xe9"), '"caf\u00e9"'),
    list(1i, NA), list(as.raw(1), NA), list(sum, NA), list(quote(x), NA),
    list(factor("b", levels = c("a", "b")), "2")
  )
  for (case in cases) {
    expected <- if (is.na(case[[2]])) '{"columns":[],"rows":[]}' else paste0('{"x":', case[[2]], ',"columns":[],"rows":[]}')
    expect_identical(write_json_call(meta = list(x = case[[1]])), expected, info = deparse(case[[1]])[1])
  }
})

test_that("meta lists become objects one level deep, in the caller's order and with repeats", {
  cases <- list(
    list(list(s = list(name = "N", version = "1")), '"s":{"name":"N","version":"1"},'),
    list(list(s = list(1, 2)), ""),
    list(list(s = list()), ""),
    list(list(s = setNames(list(), character())), '"s":{},'),
    list(list(s = list(a = 1, b = list(c = 1), d = NULL, e = NA)), '"s":{"a":1,"e":null},'),
    list(list(a = 1, a = 2, columns = "mine", rows = 0), '"a":1,"a":2,"columns":"mine","rows":0,'),
    list(list(records = 3, name = "DM", datasetJSONVersion = "1.1.0"), '"records":3,"name":"DM","datasetJSONVersion":"1.1.0",')
  )
  for (case in cases) {
    expect_identical(write_json_call(meta = case[[1]]), paste0("{", case[[2]], '"columns":[],"rows":[]}'),
                     info = case[[2]])
  }
  expect_identical(write_json_call(meta = NULL), '{"columns":[],"rows":[]}')
})

test_that("column descriptions keep their order and types and skip empty attributes", {
  columns <- list(
    list(itemOID = "IT.A", name = "A", label = NA_character_, length = NA_integer_, keySequence = NULL,
         displayFormat = character(0), a = NA, b = NA_real_, length = 8, keySequence = 1L, c = list(1),
         d = 1i, e = c("x", "y"), f = 2.5, g = NA_integer_, h = factor(NA)),
    list(),
    setNames(list(), character()),
    list(name = "\u00c4", "na\u00efve" = "v")
  )
  expect_identical(
    write_json_call(columns = columns),
    paste0('{"columns":[{"itemOID":"IT.A","name":"A","a":null,"b":null,"length":8,"keySequence":1,',
           '"e":"x","f":2.5},{},{},{"name":"\u00c4","na\u00efve":"v"}],"rows":[]}'))
})

test_that("cells follow the column's type", {
  # column, decimal flag, expected rows (one value per row)
  cases <- list(
    list(c(TRUE, FALSE, NA), FALSE, c("true", "false", "null")),
    list(c(1L, NA, -2147483647L), FALSE, c("1", "null", "-2147483647")),
    list(c(1L, NA), TRUE, c("1", "null")),
    list(c(1.5, NA, NaN, 3, -0.25, 1e300), FALSE, c("1.5", "null", "null", "3.0", "-0.25", "1e300")),
    list(c(1.5, NA), NA, c("1.5", "null")),
    list(c("a", NA, "", "\u00e9"), FALSE, c('"a"', "null", '""', '"\u00e9"')),
    list(c("a", NA), TRUE, c('"a"', "null")),
    list(latin1(c("\xe9t\xe9", "x")), FALSE, c('"\u00e9t\u00e9"', '"x"')),
    list(factor(c("b", "a", NA), levels = c("a", "b")), TRUE, c('"b"', '"a"', "null")),
    list(structure(c(0L, -1L, 3L, NA, 1L, 2L), levels = c("x", NA), class = "factor"), FALSE,
         c("null", "null", "null", "null", '"x"', "null")),
    list(structure(c(1L, 2L), class = "factor"), FALSE, c("1", "2")),
    list(as.Date(c("2020-01-01", NA)), FALSE, c("18262.0", "null")),
    list(c(1i, NA), FALSE, c("null", "null")),
    list(as.raw(c(1, 2)), FALSE, c("null", "null")),
    list(list(1, "a"), FALSE, c("null", "null"))
  )
  for (case in cases) {
    expected <- paste0('{"columns":[],"rows":[', paste0("[", case[[3]], "]", collapse = ","), "]}")
    expect_identical(write_json_call(data = list(case[[1]]), decimal = case[[2]]), expected,
                     info = paste(deparse(case[[1]]), collapse = ""))
  }
})

test_that("decimal cells are the shortest of precisions 15 to 17 that reads back exactly", {
  skip_if_not_installed("jsonlite")
  values <- c(0.1, 1 / 3, 0.1 + 0.2, 3, 100, 0.00001, 1e15, -0, Inf, -Inf, 123456789.125, -2.5e-300, NA, NaN)
  expected <- c('"0.1"', '"0.3333333333333333"', '"0.30000000000000004"', '"3"', '"100"', '"1e-05"',
                '"1e+15"', '"-0"', '"inf"', '"-inf"', '"123456789.125"', '"-2.5e-300"', "null", "null")
  text <- write_json_call(data = list(values), decimal = TRUE)
  expect_identical(text, paste0('{"columns":[],"rows":[', paste0("[", expected, "]", collapse = ","), "]}"))
  # Every finite value reads back as the same double.
  parsed <- as.numeric(jsonlite::fromJSON(text)$rows[1:12])
  expect_identical(parsed, values[1:12])
})

test_that("rows hold every column in order; longer columns are cut to the first one's length", {
  data <- list(a = 1:2, b = c("x", "y", "z"), c = c(TRUE, FALSE, NA, NA))
  expect_identical(write_json_call(data = data), '{"columns":[],"rows":[[1,"x",true],[2,"y",false]]}')
  expect_identical(write_json_call(data = list(a = integer(), b = 1)), '{"columns":[],"rows":[]}')
  expect_identical(write_json_call(columns = list(list(name = "A")), data = list()),
                   '{"columns":[{"name":"A"}],"rows":[]}')
  # Column descriptions and data columns are not matched against each other.
  expect_identical(write_json_call(columns = list(list(name = "A"), list(name = "B")), data = list(1L)),
                   '{"columns":[{"name":"A"},{"name":"B"}],"rows":[[1]]}')
})

test_that("ill-formed inputs are refused before anything is built", {
  cases <- list(
    list(list(meta = list(1)), "`meta` must be a named list"),
    list(list(meta = c(a = "x")), "`meta` must be a named list"),
    list(list(columns = "A"), "`columns` must be a list of named lists"),
    list(list(columns = list(list("A"))), "Column description 1 in `columns` must be a named list"),
    list(list(columns = list(list(name = "A"), c(name = "B"))), "Column description 2 in `columns` must be a named list"),
    list(list(columns = list(NULL)), "Column description 1 in `columns` must be a named list"),
    list(list(data = 1:3, decimal = rep(FALSE, 3)), "`data` must be a list of column vectors"),
    list(list(data = list(1), decimal = 0), "`decimal` must be a logical vector with one flag per data column, not double"),
    list(list(data = list(1), decimal = NULL), "`decimal` must be a logical vector with one flag per data column, not NULL"),
    list(list(data = list(a = 1, b = 2), decimal = TRUE),
         "`decimal` has no flag for column 2 ('b') of `data`; it needs one per data column"),
    list(list(data = list(1), decimal = logical()),
         "`decimal` has no flag for column 1 ('') of `data`; it needs one per data column"),
    list(list(data = list(), decimal = NA), "`decimal` has 1 flags for 0 data column(s); it needs one per data column"),
    list(list(data = list(1), decimal = c(TRUE, FALSE)),
         "`decimal` has 2 flags for 1 data column(s); it needs one per data column"),
    list(list(data = list(a = 1:3, b = 1:3, c = 1:2), decimal = logical(3)),
         "Column 3 ('c') of `data` has 2 value(s), fewer than the 3 rows of the first column"),
    list(list(data = list(1:3, NULL), decimal = logical(2)),
         "Column 2 ('') of `data` has 0 value(s), fewer than the 3 rows of the first column"),
    list(list(data = list(f = structure(1L, levels = 1, class = "factor")), decimal = FALSE),
         "Column 1 ('f') of `data` is a factor whose levels are not character")
  )
  for (case in cases) {
    args <- list(meta = list(), columns = list(), data = list(), decimal = logical())
    args[names(case[[1]])] <- case[[1]]
    for (writer in list(write_json_call, write_ndjson_call, write_dsjc_call)) {
      expect_error(do.call(writer, args), case[[2]], fixed = TRUE)
    }
  }
})

test_that("an error raised by R while building leaves the call cleanly", {
  bytes <- `Encoding<-`("\xff", "bytes")
  for (writer in list(write_json_call, write_ndjson_call, write_dsjc_call)) {
    expect_error(writer(data = list(c("a", bytes))), "bytes", fixed = TRUE)
    expect_error(writer(meta = list(x = bytes)), "bytes", fixed = TRUE)
  }
  # The session is still usable afterwards.
  expect_identical(write_json_call(data = list("a")), '{"columns":[],"rows":[["a"]]}')
})

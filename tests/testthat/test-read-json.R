read_str <- function(text) call_entry("C_read_dsjson_str", text)

# A document with the given column descriptions and rows (both JSON text) and extra top-level members.
dsjson <- function(columns = '[{"name":"A"}]', rows = "[]", extra = "") {
  test_doc("json", rows = substr(rows, 2L, nchar(rows) - 1L), columns = columns, meta = extra)
}

# Reads and collects the warnings instead of printing them.
read_capture <- function(text) capture_warnings(read_str(text))

test_that("every routine is registered for .Call only and refused by name", {
  routines <- getDLLRegisteredRoutines("brenvolt")$.Call
  expect_true(all(c("C_read_dsjson_file", "C_read_dsjson_str") %in% names(routines)))
  expect_equal(routines$C_read_dsjson_str$numParameters, 1L)
  expect_length(getDLLRegisteredRoutines("brenvolt")$.C, 0)
  expect_error(.Call("C_read_dsjson_str", dsjson(), PACKAGE = "brenvolt"))
})

test_that("the dataset list has its fifteen elements in order, NULL where absent", {
  ds <- read_str(dsjson())
  expect_named(ds, c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                     "dbLastModifiedDateTime", "originator", "studyOID", "metaDataVersionOID",
                     "metaDataRef", "itemGroupOID", "name", "label", "sourceSystem", "records",
                     "columns", "data"))
  expect_true(all(vapply(ds[1:13], is.null, TRUE)))
  expect_identical(ds$columns, list(name = "A"))
  expect_identical(ds$data, list(A = character()))

  full <- read_str(dsjson(extra = paste0(
    '"label":"Ädverse","name":"AE","datasetJSONVersion":1.1,"studyOID":"S","unknown":[1],',
    '"sourceSystem":{"name":"A","version":2},"records":3,"itemGroupOID":"IG.AE"')))
  expect_identical(full$label, "Ädverse")
  expect_identical(Encoding(full$label), "UTF-8")
  expect_identical(full[c("name", "studyOID", "itemGroupOID")], list(name = "AE", studyOID = "S", itemGroupOID = "IG.AE"))
  expect_null(full$datasetJSONVersion)
  expect_identical(full$sourceSystem, list(name = "A", version = NULL))
})

test_that("records and sourceSystem follow their rules", {
  records <- list(
    list("3", 3L), list("3.7", 3L), list("-3.7", -3L), list("1e10", 1e10), list("-2147483648", -2147483648),
    list("2147483647", 2147483647L), list("2147483647.5", 2147483647.5), list('"3"', NULL), list("null", NULL)
  )
  for (case in records) {
    ds <- read_str(dsjson(extra = paste0('"records":', case[[1]])))
    expect_identical(ds$records, case[[2]], info = case[[1]])
  }
  systems <- list(list('"x"', NULL), list("{}", list(name = NULL, version = NULL)),
                  list('{"version":"1","name":"N"}', list(name = "N", version = "1")))
  for (case in systems) {
    ds <- read_str(dsjson(extra = paste0('"sourceSystem":', case[[1]])))
    expect_identical(ds$sourceSystem, case[[2]], info = case[[1]])
  }
})

test_that("the column metadata list holds only the attributes some column supplies", {
  cols <- paste0('[{"name":"A","length":"8","itemOID":"IT.A","keySequence":1},',
                 '{"name":"B","length":8.9,"label":"Bee"},',
                 '{"name":"C","length":3000000000,"dataType":"integer","targetDataType":7}]')
  meta <- read_str(dsjson(cols))$columns
  expect_named(meta, c("itemOID", "name", "label", "dataType", "length", "keySequence"))
  expect_identical(meta$length, c(NA, 8L, NA))
  expect_identical(meta$keySequence, c(1L, NA, NA))
  expect_identical(meta$itemOID, c("IT.A", NA, NA))
  expect_identical(meta$dataType, c(NA, NA, "integer"))
  expect_identical(read_str(dsjson('[{"name":"A","length":"8"}]'))$columns, list(name = "A"))
  expect_identical(read_str(dsjson('[{"name":"A","length":2147483647.5}]'))$columns$length, 2147483647L)
})

test_that("shape errors are raised in their order", {
  cases <- list(
    c("[1]", "Dataset JSON must be a JSON object at the top level"),
    c("42", "Dataset JSON must be a JSON object at the top level"),
    c("{}", "`columns` is missing or not an array"),
    c('{"columns":{}}', "`columns` is missing or not an array"),
    c('{"columns":{},"columns":[{"name":"A"}],"rows":[]}', "`columns` is missing or not an array"),
    c('{"columns":[{"name":"A"}]}', "`rows` is missing or not an array"),
    c('{"columns":[],"rows":{}}', "`rows` is missing or not an array"),
    c('{"columns":[]}', "`rows` is missing or not an array"),
    c('{"columns":[],"rows":[]}', "`columns` is empty"),
    c(dsjson(rows = '[["a"],["b"],{"x":1}]'), "Row 3 is not an array; Dataset JSON rows must be arrays of values"),
    c(dsjson('[{"name":"A"},{"label":"B"}]'), "Column 2 in `columns` has no `name`"),
    c(dsjson('[{"name":"A"},{"name":42}]'), "Column 2 in `columns` has no `name`"),
    c(dsjson('[{"name":"A"},"B"]'), "Column 2 in `columns` has no `name`"),
    c("{\"columns\":[] ,}", "Failed to parse JSON: trailing comma is not allowed (at byte 14)"),
    c("\xef\xbb\xbf{}", "Failed to parse JSON: UTF-8 byte order mark (BOM) is not supported (at byte 0)"),
    c("", "Failed to parse JSON: input length is 0 (at byte 0)")
  )
  for (case in cases) {
    expect_error(read_str(case[[1]]), case[[2]], fixed = TRUE, info = case[[1]])
  }
  expect_no_warning(try(read_str(dsjson(rows = '[[true,1,2],{}]')), silent = TRUE))
})

test_that("a file that cannot be read reports the parser's message", {
  missing <- file.path(tempdir(), "no-such-file.json")
  expect_error(call_entry("C_read_dsjson_file", missing),
               sprintf("Failed to parse '%s': failed to read file (at byte 0)", missing), fixed = TRUE)
  expect_error(call_entry("C_read_dsjson_file", character()), "must be a character string")
  expect_error(call_entry("C_read_dsjson_str", 1), "must be a character string")
})

test_that("cells are converted by column kind and counted when they do not fit", {
  # dataType (JSON), targetDataType, JSON value, expected cell, expected counts:
  # type_mismatch, bad_decimal, int_overflow, truncated
  cases <- list(
    list('"decimal"', NULL, '"1.50"', "1.50", c(0, 0, 0, 0)),
    list('"decimal"', NULL, "1.5", "1.5", c(0, 0, 0, 0)),
    list('"decimal"', '"decimal"', '"1.50"', 1.5, c(0, 0, 0, 0)),
    list('"decimal"', '"decimal"', '"  2.5"', 2.5, c(0, 0, 0, 0)),
    list('"decimal"', '"decimal"', '"2.5 \\t"', 2.5, c(0, 0, 0, 0)),
    list('"decimal"', '"decimal"', '"2.5x"', 2.5, c(0, 1, 0, 0)),
    list('"decimal"', '"decimal"', '"2.5\\n"', 2.5, c(0, 1, 0, 0)),
    list('"decimal"', '"decimal"', '"abc"', NA_real_, c(0, 1, 0, 0)),
    list('"decimal"', '"decimal"', '""', NA_real_, c(0, 0, 0, 0)),
    list('"decimal"', '"decimal"', "2.5", 2.5, c(0, 0, 0, 0)),
    list('"decimal"', '"decimal"', "true", NA_real_, c(1, 0, 0, 0)),
    list('"decimal"', '"decimal"', '"1e400"', Inf, c(0, 0, 0, 0)),
    list('"double"', NULL, '"1.5"', NA_real_, c(1, 0, 0, 0)),
    list('"float"', NULL, "7", 7, c(0, 0, 0, 0)),
    list('"float"', NULL, "-0.0", -0, c(0, 0, 0, 0)),
    list('"double"', NULL, "18446744073709551615", 18446744073709551615, c(0, 0, 0, 0)),
    list('"integer"', NULL, "2147483647", 2147483647L, c(0, 0, 0, 0)),
    list('"integer"', NULL, "-2147483647", -2147483647L, c(0, 0, 0, 0)),
    list('"integer"', NULL, "2147483648", NA_integer_, c(0, 0, 1, 0)),
    list('"integer"', NULL, "-2147483648", NA_integer_, c(0, 0, 1, 0)),
    list('"integer"', NULL, "2147483647.5", NA_integer_, c(0, 0, 1, 0)),
    list('"integer"', NULL, "3.9", 3L, c(0, 0, 0, 1)),
    list('"integer"', NULL, "-3.9", -3L, c(0, 0, 0, 1)),
    list('"integer"', NULL, "3.0", 3L, c(0, 0, 0, 0)),
    list('"integer"', NULL, '"12"', NA_integer_, c(1, 0, 0, 0)),
    list('"integer"', NULL, "true", NA_integer_, c(1, 0, 0, 0)),
    list('"Integer"', NULL, "12", "12", c(0, 0, 0, 0)),
    list('"boolean"', NULL, "true", TRUE, c(0, 0, 0, 0)),
    list('"boolean"', NULL, "false", FALSE, c(0, 0, 0, 0)),
    list('"boolean"', NULL, "0", NA, c(1, 0, 0, 0)),
    list('"boolean"', NULL, "1", NA, c(1, 0, 0, 0)),
    list('"boolean"', NULL, '"true"', NA, c(1, 0, 0, 0)),
    list('"string"', NULL, "true", "true", c(0, 0, 0, 0)),
    list('"string"', NULL, "0.1", "0.10000000000000001", c(0, 0, 0, 0)),
    list('"string"', NULL, "1", "1", c(0, 0, 0, 0)),
    list('"string"', NULL, "1e20", "1e+20", c(0, 0, 0, 0)),
    list('"string"', NULL, "-0.0", "-0", c(0, 0, 0, 0)),
    list('"string"', NULL, '"a\\"b\\u00e9"', "a\"b\u00e9", c(0, 0, 0, 0)),
    list('"string"', NULL, "[1]", NA_character_, c(1, 0, 0, 0)),
    list('"string"', NULL, "{}", NA_character_, c(1, 0, 0, 0)),
    list('"date"', '"integer"', '"2024-01-02"', "2024-01-02", c(0, 0, 0, 0)),
    list("7", NULL, "7", "7", c(0, 0, 0, 0))
  )
  messages <- c("%d value(s) did not match the declared column dataType and were set to NA",
                "%d decimal value(s) could not be parsed as numbers",
                "%d integer value(s) exceeded R's integer range and were set to NA",
                "%d integer value(s) had a fractional part and were truncated")
  kinds <- c("string" = "character")
  for (case in cases) {
    column <- paste0('[{"name":"X","dataType":', case[[1]],
                     if (!is.null(case[[2]])) paste0(',"targetDataType":', case[[2]]), "}]")
    # the same value twice, and null, which never counts
    got <- read_capture(dsjson(column, paste0("[[", case[[3]], "],[", case[[3]], "],[null]]")))
    info <- paste(case[[1]], case[[2]], case[[3]])
    expected <- case[[4]]
    expect_identical(got$value$data$X, c(expected, expected, expected[NA]), info = info)
    counts <- case[[5]] * 2
    expect_identical(got$warnings, sprintf(messages, counts)[counts > 0], info = info)
  }
})

test_that("rows are matched to columns value by value", {
  cols <- '[{"name":"A","dataType":"integer"},{"name":"B"},{"name":"C","dataType":"float"},{"name":"D","dataType":"boolean"},{"name":"E","dataType":"decimal","targetDataType":"decimal"}]'
  rows <- '[[1,"a",1.5],[2,[1,[2]],2.5,true,"1",99,"extra"],[],[3,"c",3.5]]'
  got <- read_capture(dsjson(cols, rows))
  expect_identical(got$value$data, list(A = c(1L, 2L, NA, 3L), B = c("a", NA, NA, "c"), C = c(1.5, 2.5, NA, 3.5),
                                        D = c(NA, TRUE, NA, NA), E = c(NA, 1, NA, NA)))
  expect_identical(got$warnings, c("1 value(s) did not match the declared column dataType and were set to NA",
                                   "3 row(s) had fewer values than there are columns"))
})

test_that("warnings come in their fixed order, once per read", {
  cols <- '[{"name":"I","dataType":"integer"},{"name":"D","dataType":"decimal","targetDataType":"decimal"}]'
  got <- read_capture(dsjson(cols, '[[1.5,"x"],[1e12,true],[2.5],["1","1"]]'))
  expect_identical(got$warnings, c(
    "2 value(s) did not match the declared column dataType and were set to NA",
    "1 decimal value(s) could not be parsed as numbers",
    "1 integer value(s) exceeded R's integer range and were set to NA",
    "1 row(s) had fewer values than there are columns",
    "2 integer value(s) had a fractional part and were truncated"))
  expect_identical(got$value$data$I, c(1L, NA, 2L, NA))
})

test_that("a string R refuses stops the read with R's own error", {
  expect_error(read_str(dsjson(rows = '[["a\\u0000b"]]')), "nul")
  expect_error(read_str(dsjson('[{"name":"A\\u0000"}]')), "nul")
})

test_that("members in any order and unknown members give the same result", {
  a <- '{"name":"AE","columns":[{"name":"X","dataType":"integer","label":"L"}],"rows":[[1]],"records":1}'
  b <- '{"rows":[[1]],"zzz":{"columns":1},"records":1,"columns":[{"label":"L","dataType":"integer","name":"X","q":1}],"name":"AE"}'
  expect_identical(read_str(a), read_str(b))
  # the first of two members counts
  expect_identical(read_str('{"name":"1","name":"2","columns":[{"name":"X"}],"rows":[]}')$name, "1")
  expect_identical(read_str(dsjson('[{"name":"X","dataType":"integer","dataType":"string"}]', "[[1]]"))$data$X, 1L)
})

test_that("an empty rows array gives zero-length vectors and full metadata", {
  got <- read_capture(dsjson('[{"name":"A","dataType":"integer","label":"x"},{"name":"B","dataType":"boolean"}]'))
  expect_identical(got$value$data, list(A = integer(), B = logical()))
  expect_identical(got$value$columns$label, c("x", NA))
  expect_length(got$warnings, 0)
})

test_that("file and text reading agree on the CDISC samples", {
  skip_if_not_installed("jsonlite")
  for (f in c("sdtm/ae.json", "sdtm/lb.json", "adam/adsl.json", "send/bw.json", "i18n/ae.json",
              "extensions/extended_dataset.json")) {
    path <- testdata_path("cdisc", "v1.1", f)
    from_file <- suppressWarnings(call_entry("C_read_dsjson_file", path))
    text <- readChar(path, file.size(path), useBytes = TRUE)
    expect_identical(suppressWarnings(read_str(text)), from_file, info = f)
    json <- jsonlite::fromJSON(path, simplifyVector = FALSE)
    expect_identical(from_file$records, as.integer(json$records), info = f)
    expect_identical(length(from_file$data[[1]]), length(json$rows), info = f)
  }
  jp <- call_entry("C_read_dsjson_file", testdata_path("cdisc", "v1.1", "i18n", "ae.json"))
  expect_true(any(grepl("\u304b\u3086\u307f", jp$data$AETERM)))
})

test_that("fractional values in integer columns of real files are truncated and reported", {
  path <- testdata_path("cdisc", "v1.1", "adam", "adadas.json")
  expect_warning(ds <- call_entry("C_read_dsjson_file", path),
                 "^2158 integer value\\(s\\) had a fractional part and were truncated$")
  expect_type(ds$data$AVAL, "integer")
  expect_warning(call_entry("C_read_dsjson_file", testdata_path("cdisc", "v1.1", "extensions", "extended_dataset.json")),
                 "2 value(s) did not match", fixed = TRUE)
})

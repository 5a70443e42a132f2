col <- function(name, type = "string", extra = "", oid = paste0("IT.T.", name), label = name) {
  paste0('{"itemOID":"', oid, '","name":"', name, '","label":"', label, '","dataType":"', type, '"', extra, '}')
}
cols <- function(...) paste0("[", paste(c(...), collapse = ","), "]")
# Each case: text, severity, where, message (or its start); the finding must be among the results.
expect_findings <- function(cases, exact = FALSE) {
  for (case in cases) {
    v <- validate_dataset_json(text = case[[1]])
    same <- if (exact) v$message == case[[4]] else startsWith(v$message, case[[4]])
    hit <- v$severity == case[[2]] & v$where == case[[3]] & same
    expect_true(any(hit), info = paste(case[[4]], "\n", paste(capture.output(print(v)), collapse = "\n")))
  }
}


test_that("a clean file has no findings, in every encoding and as a data frame", {
  expect_identical(nrow(validate_dataset_json(text = test_doc("json"))), 0L)
  expect_identical(nrow(validate_dataset_json(text = test_doc("ndjson"))), 0L)
  expect_identical(nrow(validate_dataset_json(frame_text(test_doc("ndjson")))), 0L)
  expect_identical(nrow(validate_dataset_json(r_write_file(test_doc("ndjson"), ".ndjson"))), 0L)
  expect_identical(names(validate_dataset_json(text = test_doc("json"))), c("file", "severity", "where", "message"))
  expect_identical(nrow(validate_dataset_json(read_dataset_json(text = test_doc("json")))), 0L)
})

test_that("each broken file gives the finding it must", {
  cases <- list(
    list(sub('"name":"T",', "", test_doc("json")), "error", "top level", "`name` is missing or not a string"),
    list(sub('"label":"Test"', '"label":7', test_doc("json")), "error", "top level", "`label` is missing or not a string"),
    list(sub('"1.1.0"', '"1.0"', test_doc("json")), "error", "top level", "`datasetJSONVersion` is \"1.0\", not 1.1 or 1.1.n"),
    list(sub("2025-01-02T03:04:05", "2025-01-02", test_doc("json")), "error", "top level",
         "`datasetJSONCreationDateTime` is \"2025-01-02\", not an ISO 8601 date-time with seconds"),
    list(test_doc("json", extra = '"dbLastModifiedDateTime":"2025-02-01T00:00:00",'), "warning", "top level",
         "`dbLastModifiedDateTime` is after `datasetJSONCreationDateTime`"),
    list(test_doc("json", records = 5), "error", "top level", "`records` is 5, but there are 2 rows"),
    list(sub('"records":2,', "", test_doc("json")), "error", "top level", "`records` is missing or not a number"),
    list(test_doc("json", extra = '"sourceSystem":{"name":"S"},'), "error", "top level", "`sourceSystem` has no string `version`"),
    list(test_doc("json", extra = '"fileOID":"",'), "error", "top level", "`fileOID` is empty"),
    list(test_doc("json", columns = cols(col("ID"), sub(',"label":"N"', "", col("N", "integer")), col("X", "double"))),
         "error", "columns[2] N", "`label` is missing or not a string"),
    list(test_doc("json", columns = cols(col("ID", "text"), col("N", "integer"), col("X", "double"))),
         "error", "columns[1] ID", "`dataType` \"text\" is not one of"),
    list(test_doc("json", columns = cols(col("ID"), col("N", "integer", ',"targetDataType":"decimal"'), col("X", "double"))),
         "error", "columns[2] N", "`targetDataType` \"decimal\" goes with dataType decimal, not integer"),
    list(test_doc("json", columns = cols(col("ID"), col("N", "integer", ',"targetDataType":"integer"'), col("X", "double"))),
         "error", "columns[2] N", "`targetDataType` \"integer\" goes with dataType date, datetime or time, not integer"),
    list(test_doc("json", columns = cols(col("ID"), col("N", "integer"), col("X", "decimal")), rows = c('["a",1,"1.5"]', '["b",2,"2"]')),
         "warning", "columns[3] X", "dataType decimal without targetDataType"),
    list(test_doc("json", columns = cols(col("ID"), col("N", "integer"), col("ID", "double", oid = "IT.T.X"))),
         "error", "columns", "column name \"ID\" is used by 2 columns (1, 3)"),
    list(test_doc("json", columns = cols(col("ID"), col("N", "integer", oid = "IT.T.ID"), col("X", "double"))),
         "error", "columns", "itemOID \"IT.T.ID\" is used by 2 columns (1, 2)"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"keySequence":1'), col("N", "integer", ',"keySequence":1'), col("X", "double"))),
         "error", "columns", "`keySequence` 1 is used by 2 columns (ID, N)"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"keySequence":0'), col("N", "integer"), col("X", "double"))),
         "error", "columns[1] ID", "`keySequence` is 0, below 1"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"keySequence":2'), col("N", "integer"), col("X", "double"))),
         "warning", "columns", "`keySequence` values 2 are not 1 to 1"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"length":0'), col("N", "integer"), col("X", "double"))),
         "error", "columns[1] ID", "`length` is 0, below 1"),
    list(test_doc("json", rows = c('["a",1,1.5]', '["b","two",2]')), "error", "column N, row 2",
         "1 value(s) are not numbers (dataType integer): \"two\""),
    list(test_doc("json", rows = c('[5,1,1.5]', '[true,2,2]')), "error", "column ID, rows 1, 2",
         "2 value(s) are not strings (dataType string): 5, true"),
    list(test_doc("json", rows = c('["a",1.5,1.5]', '["b",2,2]')), "error", "column N, row 1",
         "1 integer value(s) have a fraction: 1.5"),
    list(test_doc("json", rows = c('["a",3000000000,1.5]', '["b",2,2]')), "error", "column N, row 1",
         "1 integer value(s) are beyond R's 32-bit integer range: 3000000000"),
    list(test_doc("json", rows = c('["a",1,"1.5"]', '["b",2,false]')), "error", "column X, rows 1, 2",
         "2 value(s) are not numbers (dataType double): \"1.5\", false"),
    list(test_doc("json", rows = c('["a",1,1.5]', '["toolong",2,2]')), "warning", "column ID, row 2",
         "1 value(s) are longer than the column's length 4 (longest 7 characters)"),
    # characters, not bytes: three letters of two bytes each fit a length of 4
    list(test_doc("json", rows = c('["\u00e4\u00f6\u00fc",1,1.5]', '["\u00e4\u00f6\u00fc\u00df\u00e9",2,2]')),
         "warning", "column ID, row 2", "1 value(s) are longer than the column's length 4 (longest 5 characters)"),
    list(test_doc("json", rows = c('["a",1,1.5,9]', '["b",2,2]')), "error", "row 1", "row(s) hold more values than the 3 columns"),
    list(test_doc("json", rows = c('["a",[1],1.5]', '["b",2,2]')), "error", "column N, row 1", "1 value(s) are arrays or objects: [1]"),
    list('{"columns": [', "error", "file", "Failed to parse JSON: unexpected end of data (at byte 13)"),
    list(test_doc("ndjson", rows = c('["a",1,1.5]', "", '["b",2,2', '{"x":1}', '["c",3]')), "error", "line 4",
         "not valid JSON: "),
    list(test_doc("ndjson", rows = c('["a",1,1.5]', '{"x":1}')), "error", "line 3", "line(s) are not arrays of values"),
    list(test_doc("ndjson", rows = c('["a",1,1.5]', '["b"]', '["c",3]')), "error", "lines 3, 4",
         "2 line(s) hold fewer values than the 3 columns"),
    list(test_doc("ndjson", rows = c('["a",1,1.5]', '["b",2,2,"x"]')), "error", "line 3",
         "line(s) hold more values than the 3 columns"),
    list(test_doc("ndjson", rows = c('["a",1,1.5]', '["b","x",2]', '["b",2]'), records = 3), "error", "column N, line 3",
         "1 value(s) are not numbers (dataType integer): \"x\"")
  )
  expect_findings(cases)
})

test_that("short rows of a JSON document are located", {
  v <- validate_dataset_json(text = test_doc("json", rows = c('["a",1,1.5]', '["b",2]')))
  expect_identical(v$where, "row 2")
  expect_identical(v$message, "1 row(s) hold fewer values than the 3 columns")
})

test_that("date columns with a numeric target must hold full ISO 8601 values", {
  dcols <- cols(col("ID"), col("D", "date", ',"targetDataType":"integer"'), col("T", "time"))
  v <- validate_dataset_json(text = test_doc("json", columns = dcols, rows = c('["a","2024-02-30","9"]', '["b","2024","x"]')))
  expect_identical(v$where, "column D, rows 1, 2")
  expect_match(v$message, "2 value(s) are not full ISO 8601 dates", fixed = TRUE)
})

test_that("compressed files in gzip framing are clean, behind the prefix read with a warning", {
  gz <- validate_dataset_json(r_write_file(frame_text(test_doc("ndjson"), "gzip"), ".dsjc"))
  expect_identical(nrow(gz), 0L)
  pre <- validate_dataset_json(frame_text(test_doc("ndjson"), "prefix"))
  expect_match(pre$message, "8-byte prefix")
  broken <- validate_dataset_json(r_write_file(c(frame_text(test_doc("ndjson")))[1:40], ".dsjc"))
  expect_identical(broken$where, "file")
  expect_match(broken$message, "the compressed content is cut short")
})

test_that("a string of a data frame that the writer cannot write is named as a write names it", {
  skip_if_not(l10n_info()[["UTF-8"]])
  bad <- data.frame(A = c("ok", rawToChar(as.raw(c(0x63, 0xe9)))))
  v <- validate_dataset_json(bad)
  expect_identical(v$where, "data frame")
  expect_identical(v$message, tryCatch(write_dataset_json(bad, name = "X"), error = conditionMessage))
  expect_match(v$message, "^Failed to write '<output>': Column 'A', row 2, holds the string")
})

test_that("a data frame is checked as it would be written", {
  x <- data.frame(A = c(1, Inf))
  v <- validate_dataset_json(x)
  expect_identical(v$where, "data frame")
  expect_match(v$message, "Column A holds infinite values")
  y <- read_dataset_json(text = test_doc("json"))
  y$ID[2] <- "much too long"
  v <- validate_dataset_json(y)
  expect_identical(v$where, "column ID, row 2")
  expect_match(v$message, "longer than the column's length 4")
})

test_that("exact JSON types, repeated and unknown attributes are checked, at any size and nesting", {
  ext_note <- function(k) {
    sprintf("extension attribute `%s`: not one of the standard's, which readers that do not know it ignore", k)
  }
  cases <- list(
    list(test_doc("json", extra = '"isReferenceData":false,'), "warning", "top level",
         ext_note("isReferenceData")),
    list(test_doc("json", extra = '"fileOID":5,'), "error", "top level", "`fileOID` is a number, not a string"),
    list(test_doc("json", extra = '"originator":null,'), "error", "top level", "`originator` is null, not a string"),
    list(test_doc("json", records = 2.5), "error", "top level", "`records` is 2.5, not a whole number"),
    list(test_doc("json", extra = '"sourceSystem":"S",'), "error", "top level", "`sourceSystem` is a string, not an object"),
    list(test_doc("json", extra = '"sourceSystem":{"name":"S","version":"1","x":2},'), "warning", "top level",
         ext_note("sourceSystem.x")),
    list(test_doc("json", extra = '"name":"U",'), "error", "top level", "attribute `name` appears more than once"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"length":4.5'), col("N", "integer"), col("X", "double"))),
         "error", "columns[1] ID", "`length` is 4.5, not a whole number"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"keySequence":"1"'), col("N", "integer"), col("X", "double"))),
         "error", "columns[1] ID", "`keySequence` is a string, not a whole number"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"codelist":"C1"'), col("N", "integer"), col("X", "double"))),
         "warning", "columns[1] ID", ext_note("codelist")),
    list(test_doc("ndjson", extra = '"isReferenceData":false,'), "warning", "top level",
         ext_note("isReferenceData")),
    list(test_doc("json", records = "2.50"), "error", "top level", "`records` is 2.50, not a whole number"),
    list(test_doc("json", extra = '"sourceSystem":{"name":"S","version":"1","name":"T"},'), "error", "top level",
         "attribute `sourceSystem.name` appears more than once"),
    list(test_doc("json", columns = cols(col("ID", extra = ',"label":"again"'), col("N", "integer"), col("X", "double"))),
         "error", "columns[1] ID", "attribute `label` appears more than once"),
    list(test_doc("json", columns = cols(col("ID"), col("N", "integer"), col("X", "double")), extra = '"studyOID":{"a":[1]},'),
         "error", "top level", "`studyOID` is an object, not a string"),
    list(test_doc("json", columns = '{"a":1}'), "error", "top level", "`columns` is missing or not an array"),
    list(test_doc("json", columns = cols(col("ID"), '"N"', col("X", "double"))), "error", "columns[2]",
         "the column is a string, not an object")
  )
  expect_findings(cases, exact = TRUE)
  # a value nested deeper than any parser's recursion does not hide the other findings
  deep <- paste0(strrep("[", 100000), strrep("]", 100000))
  v <- validate_dataset_json(text = test_doc("json", records = 5, extra = paste0('"originator":', deep, ','),
    columns = cols(col("ID", extra = paste0(',"codelist":', deep)), col("N", "integer"), col("X", "double"))))
  expect_identical(v$message, c("`originator` is an array, not a string", "`records` is 5, but there are 2 rows",
                                ext_note("codelist")))
})

test_that("validation finds the same without jsonlite", {
  # the checks rest on the package's own parser: no call reaches jsonlite
  ns <- asNamespace("brenvolt")
  funs <- Filter(is.function, mget(ls(ns, all.names = TRUE), envir = ns))
  calls <- unlist(lapply(funs, function(f) all.names(body(f))))
  expect_false("jsonlite" %in% calls)
})

test_that("many paths give one result, going on past files that fail", {
  good <- r_write_file(test_doc("json"), ".json")
  bad <- r_write_file(test_doc("json", records = 7), ".json")
  missing_file <- file.path(tempdir(), "no-such-file.json")
  v <- validate_dataset_json(c(good, missing_file, bad, good))
  expect_identical(names(v), c("file", "severity", "where", "message"))
  expect_identical(v$file, c(missing_file, bad))
  expect_identical(v$where, c("file", "top level"))
  expect_match(v$message[[1]], "does not exist")
  expect_identical(v$message[[2]], "`records` is 7, but there are 2 rows")
  expect_identical(nrow(validate_dataset_json(c(good, good))), 0L)
  v <- validate_dataset_json(c(NA, good, "", tempdir()))
  expect_identical(v$file, c(NA, "", tempdir()))
  expect_identical(v$message[1:2], rep("no path: the element is NA or empty", 2))
  expect_match(v$message[[3]], "is a directory")
  expect_error(validate_dataset_json(character()), "`x` must be paths", class = "brenvolt_usage_error")
})

test_that("NUL bytes and CR-only line ends are never reported clean; a byte order mark is read, with a warning", {
  nul <- as.raw(rep(0, 4096))
  refused <- list(
    list(c(charToRaw(test_doc("json")), nul), ".json", "file",
         sprintf("Failed to parse JSON: unexpected content after document (at byte %d, a NUL byte)", nchar(test_doc("json")))),
    list(c(charToRaw(test_doc("ndjson")), as.raw(10), nul), ".ndjson", "line 4", "not valid JSON: \\0\\0"),
    list(c(charToRaw(test_doc("ndjson")), nul, charToRaw("\n")), ".ndjson", "line 3", "not valid JSON: [\"b\",null,2]\\0"),
    list(frame_text(rawToChar(c(charToRaw(test_doc("ndjson")), as.raw(10), as.raw(1)))), ".dsjc", "line 4", "not valid JSON: \\x01"),
    list(charToRaw(gsub("\n", "\r", test_doc("ndjson"))), ".ndjson", "file",
         "Failed to parse the metadata line (line 1): unexpected content after document")
  )
  for (case in refused) {
    path <- r_write_file(case[[1]], case[[2]])
    v <- validate_dataset_json(path)
    hit <- v$severity == "error" & v$where == case[[3]] & startsWith(v$message, case[[4]])
    expect_true(any(hit), info = paste(c(case[[4]], v$where, v$message), collapse = "\n"))
    expect_error(suppressWarnings(read_dataset_json(path)))
  }
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  for (case in list(list(test_doc("json"), ".json"), list(test_doc("ndjson"), ".ndjson"))) {
    path <- r_write_file(c(bom, charToRaw(case[[1]])), case[[2]])
    v <- validate_dataset_json(path)
    expect_identical(v$severity, "warning")
    expect_identical(v$message, "the content starts with a byte order mark, which JSON text must not have")
    expect_identical(nrow(read_dataset_json(path)), 2L)
  }
})

test_that("a check that could not run is reported, not passed over", {
  v <- validate_dataset_json(text = test_doc("json", rows = c('["a",1,1.5]', '"b"', '["c",2,3]'), records = 3))
  expect_identical(v$where, "row 2")
  expect_identical(v$message, "row(s) are not arrays of values")
  v <- validate_dataset_json(text = sub('"rows":\\[', '"rowz":[', test_doc("json")), encoding = "json")
  expect_identical(v$message[[2]], "the rows could not be checked: Failed to read '<text>': `rows` is missing or not an array")
})

test_that("NDJSON findings name physical lines, blank lines counted", {
  dcols <- cols(col("ID", extra = ',"length":2'), col("D", "date", ',"targetDataType":"integer"'), col("N", "integer"))
  rows <- c('["a","2024-01-01",1]', "", '["abc","2024-13",2.5]', "   ", '["b",null,"x"]', '["c","2024-02-01",3000000000]')
  v <- validate_dataset_json(text = test_doc("ndjson", rows = rows, records = 4, columns = dcols))
  expect_identical(v$where, c("file", "column N, line 6", "column ID, line 4", "column D, line 4",
                              "column N, line 4", "column N, line 7"))
  expect_identical(v$message, c(
    "lines 3, 5 blank: every line of NDJSON holds one JSON value",
    "1 value(s) are not numbers (dataType integer): \"x\"",
    "1 value(s) are longer than the column's length 2 (longest 3 characters)",
    "1 value(s) are not full ISO 8601 dates, as targetDataType \"integer\" needs: \"2024-13\"",
    "1 integer value(s) have a fraction: 2.5",
    "1 integer value(s) are beyond R's 32-bit integer range: 3000000000"))
})

test_that("many problems are counted, the first ones located", {
  rows <- rep('["a","x",1]', 10010)
  v <- validate_dataset_json(text = test_doc("ndjson", rows = rows))
  expect_identical(v$where, c("column N, lines 2, 3, 4, 5, 6 and 9995 more", "file"))
  expect_identical(v$message, c("10000 value(s) are not numbers (dataType integer): \"x\", \"x\", \"x\"",
                                "10 more problem(s) of kind `type_mismatch` were counted but not located"))
  bad <- validate_dataset_json(text = test_doc("ndjson", rows = rep("[1,", 25)))
  expect_identical(bad$where, c(paste("line", 2:21), "lines 22, 23, 24, 25, 26"))
  expect_identical(bad$message[c(1, 21)], c("not valid JSON: [1,", "more lines that are not valid JSON"))
})

test_that("compressed content in every framing gives the same findings", {
  text <- test_doc("ndjson", rows = c('["a",1,1.5]', '["b","two",2]'))
  plain <- validate_dataset_json(text = text)
  framings <- list(frame_text(text), frame_text(text, "gzip"), frame_text(text, "prefix"))
  for (bytes in framings) {
    v <- validate_dataset_json(r_write_file(bytes, ".dsjc"))
    v <- v[v$where != "file", ]
    expect_identical(v$where, plain$where)
    expect_identical(v$message, plain$message)
  }
})

test_that("decimal cells that are read as numbers but spelled as the standard does not allow are found", {
  dcols <- cols(col("ID"), col("N", "integer"), col("X", "decimal", ',"targetDataType":"decimal"'))
  odd <- "1 value(s) are not plain decimal numbers (digits with an optional sign, point and exponent, nothing around them): "
  cases <- list(
    list('"2.5"', NULL), list('"-0.004"', NULL), list('"+7"', NULL), list('".5"', NULL), list('"1e-3"', NULL),
    list("null", NULL),
    list('""', "1 value(s) are empty strings, which no decimal is (a missing value is null)"),
    list("2.5", "1 value(s) are not strings (dataType decimal): 2.5"),
    list("-3", "1 value(s) are not strings (dataType decimal): -3"),
    list('"0x1A"', paste0(odd, '"0x1A"')),
    list('"inf"', paste0(odd, '"inf"')),
    list('" 1.5"', paste0(odd, '" 1.5"')),
    list('"1.5 "', paste0(odd, '"1.5 "')),
    list('"1e"', "1 value(s) are not decimal numbers: \"1e\""),
    list('"abc"', "1 value(s) are not decimal numbers: \"abc\"")
  )
  for (case in cases) {
    text <- test_doc("ndjson", columns = dcols, rows = c('["a",1,"1"]', paste0('["b",2,', case[[1L]], "]")))
    v <- validate_dataset_json(text = text)
    if (is.null(case[[2L]])) {
      expect_identical(nrow(v), 0L, info = case[[1L]])
    } else {
      expect_identical(v$where, "column X, line 3", info = case[[1L]])
      expect_identical(v$message, case[[2L]], info = case[[1L]])
    }
    # a read takes these cells as before and records nothing for them
    x <- suppressWarnings(read_dataset_json(text = text))
    expect_false(any(problems(x)$kind %in% c("number_in_decimal", "odd_decimal")), info = case[[1L]])
  }
  # a read takes a JSON number as it is, and no other spelling: those cells are NA, with a warning
  r <- capture_warnings(read_dataset_json(text = test_doc("ndjson", columns = dcols,
                                             rows = c('["a",1,2.5]', '["b",2,"0x1A"]', '["c",3," 1.5"]'))))
  expect_identical(r$warnings, paste0("'<text>': column X: 2 decimal value(s) are not plain decimals and were set ",
                                      "to NA (\"0x1A\", \" 1.5\"). See problems()."))
  expect_identical(as.vector(r$value$X), c(2.5, NA, NA))
  # in a .json document the cell is shown as a number
  v <- validate_dataset_json(text = test_doc("json", columns = dcols, rows = c('["a",1,"1"]', '["b",2,2.5]')))
  expect_identical(v$where, "column X, row 2")
  # empty decimals are a warning (CDISC's own samples have them), in a file and in a frame about to be
  # written (read with decimals = "character", which keeps them)
  text <- test_doc("ndjson", columns = dcols, rows = c('["a",1,"1"]', '["b",2,""]', '["c",3,""]'))
  empty <- "2 value(s) are empty strings, which no decimal is (a missing value is null)"
  v <- validate_dataset_json(text = text)
  expect_identical(list(v$severity, v$where, v$message), list("warning", "column X, lines 3, 4", empty))
  frame <- read_dataset_json(text = text, decimals = "character")
  v <- validate_dataset_json(frame)
  expect_identical(list(v$severity, v$where, v$message), list("warning", "column X, rows 2, 3", empty))
})

test_that("findings do not depend on the chunk size the rows are checked in", {
  in_chunks <- function(text, size) {
    log <- finding_log("<text>")
    validate_source(dataset_source(text = text, encoding = NULL, what = "validate"), log, chunk_size = size)
    log$result()
  }
  dcols <- cols(col("ID", extra = ',"length":2'), col("D", "date", ',"targetDataType":"integer"'), col("N", "integer"),
                col("X", "decimal", ',"targetDataType":"decimal"'))
  rows <- c('["a","2024-01-01",1,"1"]', "", '["abc","2024-13",2.5,"0x1A"]', '{"x":1}', '["b",null,"x","abc"]', "[1,",
            '["c","2024-02-01",3000000000," 1.5"]', '["dddd","2024-1",4.5,"1e"]', '["b"]', '["e","2024-03-01",7,"2"]')
  texts <- list(
    ndjson = test_doc("ndjson", rows = rows, records = 12, columns = dcols),
    json = test_doc("json", rows = rows[nzchar(rows) & rows != "[1,"], columns = dcols),
    many = test_doc("ndjson", rows = c(rep('["a","x",1]', 10010), '["b",2.5,3]', rep("[1,", 25))),
    long = test_doc("ndjson", rows = c(rep('["abc","2024-01-01",1,"1"]', 7), '["a","2024-01-01",2.5,"1"]',
                                       '["abcdef","x",1,"1"]'), columns = dcols)
  )
  for (name in names(texts)) {
    whole <- in_chunks(texts[[name]], 65536L)
    expect_identical(whole, validate_dataset_json(text = texts[[name]]), info = name)
    expect_gt(nrow(whole), 1L)
    # the long one crosses the count of problems the read locates inside a chunk
    sizes <- if (name == "many") c(997L, 4096L) else c(1L, 2L, 3L, 7L)
    for (size in sizes) expect_identical(in_chunks(texts[[name]], size), whole, info = paste(name, size))
  }
})

test_that("validation holds a chunk of rows, not the whole frame", {
  # 6.6 KB of compressed content: two million empty rows under 100 string columns
  columns <- paste0("[", paste(sprintf('{"itemOID":"IT.C%d","name":"C%d","label":"C","dataType":"string"}', 1:100, 1:100),
                               collapse = ","), "]")
  text <- paste0(test_doc("ndjson", rows = character(), records = 2e6, columns = columns), "\n", strrep("[]\n", 2e6))
  path <- r_write_file(frame_text(text), ".dsjc")
  out <- run_limited_child(c(sprintf("v <- validate_dataset_json(%s)", deparse(path)),
                             "stopifnot(identical(v$where, c('lines 2, 3, 4, 5, 6 and 9995 more', 'file')))",
                             "cat(v$message, sep = '\\n')"),
                           prefix = "ulimit -v 1500000;", seconds = 120)
  expect_identical(out$status, 0L, info = paste(out$output, collapse = "\n"))
  expect_identical(out$output, c("10000 line(s) hold fewer values than the 100 columns",
                                 "1990000 more problem(s) of kind `short_row` were counted but not located"))
})

test_that("validation of a wide file holds a chunk of cells, not of rows", {
  # 3,000 string columns (with a length: their values are kept for its check) and 1,500 empty rows:
  # as a chunk of rows, 4.5 million cells at once
  columns <- paste0("[", paste(sprintf('{"itemOID":"IT.C%d","name":"C%d","label":"C","dataType":"string","length":1}',
                                       1:3000, 1:3000), collapse = ","), "]")
  text <- paste0(test_doc("ndjson", rows = character(), records = 1500, columns = columns), "\n",
                 strrep("[]\n", 1500))
  # the cells of each chunk the engine hands out, seen through a stand-in for engine_next()
  held <- numeric()
  ns <- environment(scan_rows)
  real <- ns$engine_next
  unlockBinding("engine_next", ns)
  assign("engine_next", function(cursor, src, n = Inf, progress = NULL) {
    ds <- real(cursor, src, n, progress)
    held <<- c(held, length(ds$data) * length(ds$data[[1L]]))
    ds
  }, envir = ns)
  withr::defer({
    assign("engine_next", real, envir = ns)
    lockBinding("engine_next", ns)
  })
  v <- validate_dataset_json(text = text)
  expect_identical(v$where, "lines 2, 3, 4, 5, 6 and 1495 more")
  expect_identical(v$message, "1500 line(s) hold fewer values than the 3000 columns")
  expect_lte(max(held), chunk_cells)
  expect_identical(sum(held), 1500 * 3000)
})

test_that("cells of columns whose values no check reads are checked by the engine alone, with the same problems", {
  columns <- cols(col("S"), col("D", "double"), col("B", "boolean"), col("N", "integer"))
  rows <- c('["a",1.5,true,1]', '[1,"x",null,2]', '[true,[1],"no",3]', '[{"a":1},2,false,4]', '["b"]',
            '["c",1,true,4,5]', '[null,null,null,null]')
  read_with <- function(text, check) {
    src <- dataset_source(text = text, encoding = NULL, what = "validate")
    cursor <- engine_open(src, keep_going = TRUE, row_lines = TRUE)
    on.exit(engine_close(cursor))
    refused <- if (check) native_cursor_column_kinds(cursor, c("S", "D", "B", "N"), rep("check", 4))
    ds <- engine_next(cursor, src, Inf)
    list(refused = refused, problems = ds$problems, counts = ds$problem_counts, lines = ds$row_lines,
         lengths = lengths(ds$data))
  }
  for (as in c("ndjson", "json")) {
    text <- test_doc(as, rows = rows, columns = columns)
    kept <- read_with(text, FALSE)
    checked <- read_with(text, TRUE)
    expect_gt(nrow(kept$problems), 6L)
    expect_identical(checked$problems, kept$problems, info = as)
    expect_identical(checked$counts, kept$counts, info = as)
    expect_identical(checked$lines, kept$lines, info = as)
    # the integer column is not a kind the engine checks alone: it keeps its values
    expect_identical(checked$refused, "N")
    expect_identical(checked$lengths, c(S = 1L, D = 1L, B = 1L, N = 7L), info = as)
  }
})

# Cell values by JSON kind and column kind: what a read gives, what it tells, and what a write gives back.

value_doc <- function(rows, as = "ndjson") {
  column <- function(name, type, extra = "") {
    sprintf('{"itemOID":"IT.%s","name":"%s","label":"%s","dataType":"%s"%s}', name, name, name, type, extra)
  }
  columns <- paste0("[", paste(column("D", "decimal", ',"targetDataType":"decimal"'), column("S", "string"),
                               column("I", "integer"), sep = ","), "]")
  test_doc(as, rows = rows, columns = columns)
}

# One row per case: the column, the cell as JSON, the R value read, the problem kind recorded
# (NA: none) and the text written back. Decimal cells are read as doubles; string cells keep the
# JSON number or boolean as the file has it.
value_cases <- data.frame(stringsAsFactors = FALSE, rbind(
  c("D", '"2.5"', "2.5", NA, '"2.5"'),
  c("D", '"4.50"', "4.5", NA, '"4.5"'),
  c("D", '"1e-3"', "0.001", NA, '"0.001"'),
  c("D", '"1e999"', NA, "bad_decimal", "null"),
  c("D", '"inf"', NA, "bad_decimal", "null"),
  c("D", '"nan"', NA, "bad_decimal", "null"),
  c("D", '"0x1A"', NA, "bad_decimal", "null"),
  c("D", '""', NA, "empty_decimal", "null"),
  c("D", '"1.5abc"', NA, "bad_decimal", "null"),
  c("D", '"0.1234567890123456789"', "0.12345678901234568", "inexact_decimal", '"0.12345678901234568"'),
  c("D", '"12345678901234567890.5"', "1.2345678901234567e+19", "inexact_decimal", '"1.2345678901234567e+19"'),
  c("D", '"0.12345678901234568"', "0.12345678901234568", NA, '"0.12345678901234568"'),
  c("S", "0.1", "0.1", "number_in_string", '"0.1"'),
  c("S", "1.50", "1.50", "number_in_string", '"1.50"'),
  c("S", "12345678901234567890", "12345678901234567890", "number_in_string", '"12345678901234567890"'),
  c("S", "true", "true", "bool_in_string", '"true"')))
names(value_cases) <- c("column", "json", "value", "kind", "written")

test_that("each JSON value kind in each column kind reads as the file has it, or as NA with a warning", {
  for (i in seq_len(nrow(value_cases))) {
    case <- value_cases[i, ]
    cells <- c(D = '"1"', S = '"a"', I = "1")
    cells[[case$column]] <- case$json
    text <- value_doc(sprintf("[%s]", paste(cells, collapse = ",")))
    r <- capture_warnings(read_dataset_json(text = text))
    got <- r$value[[case$column]]
    if (case$column == "D") {
      expect_identical(as.vector(got), as.numeric(case$value), info = case$json)
    } else {
      expect_identical(as.vector(got), case$value, info = case$json)
    }
    found <- problems(r$value)
    expect_identical(found$kind, if (is.na(case$kind)) character() else case$kind, info = case$json)
    expect_length(r$warnings, if (is.na(case$kind)) 0L else 1L)
    # written back
    out <- write_dataset_json(r$value, encoding = "ndjson")
    last <- strsplit(out, "\n")[[1L]][[2L]]
    expect_match(last, case$written, fixed = TRUE, info = case$json)
  }
})

test_that("a decimal that is not a plain decimal is NA, warned once per column with its count and first values", {
  rows <- sprintf('["%s","a",1]', c("1e999", "inf", "nan", "0x1A", "1.5abc", "2"))
  r <- capture_warnings(read_dataset_json(text = value_doc(rows)))
  expect_identical(as.vector(r$value$D), c(rep(NA_real_, 5), 2))
  expect_identical(r$warnings, paste0("'<text>': column D: 5 decimal value(s) are not plain decimals and were set ",
                                      "to NA (\"1e999\", \"inf\", \"nan\"). See problems()."))
  # the frame can be written
  expect_no_error(write_dataset_json(r$value, encoding = "ndjson"))
})

test_that("empty strings in decimal columns are NA, warned once per column, with a problem per cell", {
  cols <- paste0("[", paste(
    '{"itemOID":"IT.A","name":"A","label":"A","dataType":"decimal","targetDataType":"decimal"}',
    '{"itemOID":"IT.B","name":"B","label":"B","dataType":"decimal","targetDataType":"decimal"}', sep = ","), "]")
  rows <- c('["","1.5"]', '["",""]', '["2",null]', '["",""]')
  for (as in c("json", "ndjson")) {
    text <- test_doc(as, rows = rows, columns = cols)
    r <- capture_warnings(read_dataset_json(text = text))
    expect_identical(as.vector(r$value$A), c(NA, NA, 2, NA))
    expect_identical(as.vector(r$value$B), c(1.5, NA, NA, NA))
    expect_identical(r$warnings, sprintf(paste(
      "'<text>': column %s: %d decimal value(s) are empty strings and were set to NA;",
      "`decimals = \"character\"` keeps them as \"\". See problems()."), c("A", "B"), c(3L, 2L)), info = as)
    found <- problems(r$value)
    expect_identical(found$kind, rep("empty_decimal", 5L))
    expect_identical(found$row, c(1, 2, 2, 4, 4))
    expect_identical(found$column, c("A", "A", "B", "A", "B"))
    # chunk by chunk the same
    path <- r_write_file(text, paste0(".", as))
    chunks <- capture_warnings(read_dataset_json_chunked(path, function(x, pos) nrow(problems(x)), chunk_size = 2))
    expect_identical(unlist(chunks$value), c(3L, 2L), info = as)
    # kept as text, and written back as it was
    x <- expect_silent(read_dataset_json(text = text, decimals = "character"))
    expect_identical(strsplit(write_dataset_json(x, encoding = "ndjson"), "\n")[[1L]][-1L], rows, info = as)
  }
})

test_that("decimals = \"character\" keeps every decimal cell's text and writes it back verbatim", {
  values <- c("0.1234567890123456789", "12345678901234567890.5", "4.50", "-0.004", "1e-3", "+7", "")
  rows <- sprintf('["%s","a",1]', values)
  for (as in c("json", "ndjson")) {
    path <- r_write_file(value_doc(c(rows, '[null,"b",2]'), as), paste0(".", as))
    x <- expect_silent(read_dataset_json(path, decimals = "character"))
    expect_identical(as.vector(x$D), c(values, NA))
    out <- write_dataset_json(x, encoding = "ndjson")
    expect_identical(strsplit(out, "\n")[[1L]][-1L],
                     c(sprintf('["%s","a",1]', values), '[null,"b",2]'), info = as)
    expect_identical(as.vector(read_dataset_json(text = out, decimals = "character")$D), c(values, NA))
    # chunked the same
    got <- read_dataset_json_chunked(path, function(x, pos) x$D, chunk_size = 4, decimals = "character")
    expect_identical(unlist(got), c(values, NA))
  }
  # text that is no plain decimal is kept, and refused on a write
  x <- read_dataset_json(text = value_doc('["0x1A","a",1]'), decimals = "character")
  expect_identical(as.vector(x$D), "0x1A")
  expect_error(write_dataset_json(x, encoding = "ndjson"), "are not decimal numbers")
  expect_error(read_dataset_json(text = value_doc('["1","a",1]'), decimals = "text"),
               "`decimals` must be \"double\" or \"character\".", fixed = TRUE, class = "brenvolt_usage_error")
})

test_that("with bit64 a column of 64-bit values is integer64 exactly; only values past 64 bits make it double", {
  skip_if_not_installed("bit64")
  exact <- c("9007199254740993", "9223372036854775807", "-9223372036854775807", "1")
  x <- expect_silent(read_dataset_json(text = value_doc(sprintf('["1","a",%s]', exact))))
  expect_s3_class(x$I, "integer64")
  expect_identical(as.character(x$I), exact)
  out <- write_dataset_json(x, encoding = "ndjson")
  expect_identical(vapply(strsplit(strsplit(out, "\n")[[1L]][-1L], ","), `[`, "", 3L), paste0(exact, "]"))
  # integer64's NA: the value is NA, told; the other values stay exact
  r <- capture_warnings(read_dataset_json(text = value_doc(sprintf('["1","a",%s]', c(exact, "-9223372036854775808")))))
  expect_identical(as.character(r$value$I), c(exact, NA))
  expect_identical(r$warnings, paste0("'<text>': 1 integer value(s) exceeded R's integer range; column(s) I hold ",
                                      "-9223372036854775808, which is integer64's NA, read as NA. See problems()."))
  # past 64 bits: double, and the warning says why
  r <- capture_warnings(read_dataset_json(text = value_doc(sprintf('["1","a",%s]', c("1", "9223372036854775808")))))
  expect_type(r$value$I, "double")
  expect_match(r$warnings, "column(s) I were read as double (a value exceeds 64 bits", fixed = TRUE)
})

test_that("col_types overrides chosen columns' R types, exactly, in every reader", {
  rows <- c('["2.50","x",1,"2024-01-02"]', '["3","y",2,"2024-01-03"]')
  cols <- paste0("[", paste(
    '{"itemOID":"IT.D","name":"D","label":"D","dataType":"decimal","targetDataType":"decimal"}',
    '{"itemOID":"IT.S","name":"S","label":"S","dataType":"string"}',
    '{"itemOID":"IT.I","name":"I","label":"I","dataType":"integer"}',
    '{"itemOID":"IT.T","name":"T","label":"T","dataType":"date","targetDataType":"integer"}', sep = ","), "]")
  path <- r_write_file(test_doc("ndjson", rows = rows, columns = cols), ".ndjson")
  cases <- list(
    list(c(D = "character"), "D", c("2.50", "3")),
    list(c(I = "double"), "I", c(1, 2)),
    list(c(I = "character"), "I", c("1", "2")),
    list(c(D = "double", I = "integer"), "I", 1:2),
    list(c(T = "character"), "T", c("2024-01-02", "2024-01-03")),
    list(c(T = "Date"), "T", as.Date(c("2024-01-02", "2024-01-03"))))
  if (requireNamespace("bit64", quietly = TRUE)) {
    cases <- c(cases, list(list(c(I = "integer64"), "I", bit64::as.integer64(1:2))))
  }
  for (case in cases) {
    x <- read_dataset_json(path, col_types = case[[1L]])
    got <- x[[case[[2L]]]]
    expect_identical(class(got), class(case[[3L]]), info = names(case[[1L]]))
    expect_identical(as.vector(got), as.vector(case[[3L]]), info = names(case[[1L]]))
    expect_identical(attr(got, "label"), case[[2L]])  # the metadata stays
    chunks <- read_dataset_json_chunked(path, function(x, pos) x[[case[[2L]]]], chunk_size = 1,
                                        col_types = case[[1L]])
    expect_identical(vapply(chunks, function(v) class(v)[[1L]], ""), rep(class(case[[3L]])[[1L]], 2L))
  }
  # a value the type cannot hold, an unknown type or column: clear errors
  expect_error(read_dataset_json(path, col_types = c(S = "double")),
               "column S cannot be read as \"double\": \"x\" is not a decimal number.", fixed = TRUE,
               class = "brenvolt_read_error")
  expect_error(read_dataset_json(path, col_types = c(D = "integer")),
               "column D cannot be read as \"integer\": \"2.5\" is no whole number R's integer holds.", fixed = TRUE)
  expect_error(read_dataset_json(path, col_types = c(I = "numeric")),
               "`col_types` gives column I the type \"numeric\"; the types are", fixed = TRUE,
               class = "brenvolt_usage_error")
  expect_error(read_dataset_json(path, col_types = c(Q = "double")),
               "`col_types` names column(s) the read does not have: Q.", fixed = TRUE, class = "brenvolt_usage_error")
  expect_error(read_dataset_json(path, col_types = "double"), "`col_types` must be NULL or a named character vector",
               class = "brenvolt_usage_error")
})

test_that("chunks keep their classes: an all-null first chunk fixes nothing, a class change names col_types", {
  cols <- paste0("[", paste(
    '{"itemOID":"IT.I","name":"I","label":"I","dataType":"integer"}',
    '{"itemOID":"IT.T","name":"T","label":"T","dataType":"date","targetDataType":"integer"}', sep = ","), "]")
  path <- r_write_file(test_doc("ndjson", rows = c("[1,null]", "[2,null]", '[3,"2024-01-02"]', '[4,"2024-01-03"]'),
                                columns = cols), ".ndjson")
  got <- read_dataset_json_chunked(path, function(x, pos) x$T, chunk_size = 2)
  expect_identical(vapply(got, function(v) class(v)[[1L]], ""), c("Date", "Date"))
  expect_identical(as.character(do.call(c, got)), c(NA, NA, "2024-01-02", "2024-01-03"))
  skip_if_not_installed("bit64")
  path <- r_write_file(test_doc("ndjson", rows = c("[1,null]", "[2,null]", "[3,null]", "[9007199254740993,null]"),
                                columns = cols), ".ndjson")
  err <- expect_error(read_dataset_json_chunked(path, function(x, pos) x$I, chunk_size = 2),
                      class = "brenvolt_read_error")
  expect_match(conditionMessage(err), "column I of the chunk from row 3 holds a value, which the column's class in earlier chunks (integer) cannot hold; read it with `col_types = c(I = \"integer64\")`.", fixed = TRUE)
  got <- read_dataset_json_chunked(path, function(x, pos) x$I, chunk_size = 2, col_types = c(I = "integer64"))
  expect_identical(unlist(lapply(got, as.character)), c("1", "2", "3", "9007199254740993"))
})

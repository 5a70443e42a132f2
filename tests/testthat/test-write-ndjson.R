# The Dataset-NDJSON writer and its byte buffer.

meta_line <- '{"name":"T","columns":[{"name":"A"},{"name":"B"}]}'

test_that("lines are the metadata object and one array per row; only files end with a line feed", {
  columns <- list(list(name = "A"), list(name = "B"))
  # data, expected text
  cases <- list(
    list(list(), meta_line),
    list(list(integer(), character()), meta_line),
    list(list(1L, "x"), paste0(meta_line, '\n[1,"x"]')),
    list(list(c(1L, NA), c("x", "\u00e9")), paste0(meta_line, '\n[1,"x"]\n[null,"\u00e9"]'))
  )
  dir <- withr::local_tempdir()
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = "")
    text <- write_ndjson_call(list(name = "T"), columns, case[[1]])
    expect_identical(text, case[[2]], info = label)
    expect_identical(write_ndjson_call(list(name = "T"), columns, case[[1]], path = character(0)), case[[2]])
    path <- file.path(dir, "out.ndjson")
    expect_null(write_ndjson_call(list(name = "T"), columns, case[[1]], path = c(path, "ignored")))
    expect_identical(file_text(path), paste0(case[[2]], "\n"), info = label)
  }
  expect_false(file.exists("ignored"))
})

test_that("the metadata line carries no rows member and decimals are strings", {
  text <- write_ndjson_call(list(records = 2, rows = "mine"), list(list(name = "D")), list(c(0.1, NA)), TRUE)
  expect_identical(text, '{"records":2,"rows":"mine","columns":[{"name":"D"}]}\n["0.1"]\n[null]')
})

test_that("what the writer writes, the NDJSON reader reads back", {
  ds <- test_dataset(6L)
  text <- do.call(write_ndjson_call, ds)
  from_json <- call_entry("C_read_dsjson_str", do.call(write_json_call, ds))
  expect_identical(call_entry("C_read_dsndjson_str", text), from_json)
  path <- file.path(withr::local_tempdir(), "adsl.ndjson")
  do.call(write_ndjson_call, c(ds, path = path))
  expect_identical(call_entry("C_read_dsndjson_file", path), from_json)
  expect_identical(from_json$data$ARM, as.character(ds$data$ARM))
  expect_identical(from_json$data$WEIGHTBL, ds$data$WEIGHTBL)
})

test_that("a real NDJSON dataset written again reads back the same", {
  skip_if_not_installed("jsonlite")
  original <- testdata_path("cdisc", "v1.1", "sdtm", "vs.ndjson")
  ds <- call_entry("C_read_dsndjson_file", original)
  text <- do.call(write_ndjson_call, writer_args(ds))
  expect_identical(call_entry("C_read_dsndjson_str", text), ds)
  # Same rows as the original lines, which only differ by their spacing (the lines parsed as one array).
  rows <- function(lines) jsonlite::fromJSON(paste0("[", paste(lines, collapse = ","), "]"), simplifyVector = FALSE)
  ours <- rows(strsplit(text, "\n", fixed = TRUE)[[1]][-1])
  theirs <- rows(readLines(original, encoding = "UTF-8")[-1])
  expect_length(ours, length(ds$data[[1]]))
  expect_identical(all.equal(ours, theirs), TRUE)  # waldo takes seconds on 2,000 rows
})

test_that("the metadata line validates against the official schema", {
  # The published NDJSON schema has references that do not resolve; the Dataset-JSON schema describes
  # the same metadata object, with `rows` optional.
  schema <- testdata_path("schema", "v1.1", "dataset.schema.json")
  python <- python_with_jsonschema()
  path <- file.path(withr::local_tempdir(), "adsl.ndjson")
  do.call(write_ndjson_call, c(test_dataset(4L), path = path))
  result <- system2(python, c(validator_script(), shQuote(schema), shQuote(path)), stdout = TRUE, stderr = TRUE)
  expect_identical(result, "valid")
})

test_that("a file written in several pieces equals the whole text", {
  # About 17 MB of rows of uneven length, so that the buffer is flushed twice mid-way.
  n <- 5000L
  strings <- strrep(c("a", "\u00e9", "bc"), 1000L + (seq_len(n) * 7L) %% 3001L)
  data <- list(seq_len(n), strings, seq_len(n) / 7)
  path <- file.path(withr::local_tempdir(), "big.ndjson")
  text <- write_ndjson_call(list(name = "BIG"), list(), data)
  expect_gt(nchar(text, type = "bytes"), 2 * 8388608)
  expect_null(write_ndjson_call(list(name = "BIG"), list(), data, path = path))
  expect_identical(file.size(path), nchar(text, type = "bytes") + 1)
  expect_true(identical(file_text(path), paste0(text, "\n")))
})

test_that("failures name the destination and the reason", {
  dir <- withr::local_tempdir()
  expect_error(write_ndjson_call(list(name = "T"), path = dir), sprintf("Could not open '%s' for writing", dir), fixed = TRUE)
  missing <- file.path(dir, "no", "such.ndjson")
  expect_error(write_ndjson_call(list(name = "T"), path = missing),
               sprintf("Could not open '%s' for writing", missing), fixed = TRUE)
  expect_false(dir.exists(dirname(missing)))
  expect_error(write_ndjson_call(list(name = "T"), path = ""), "Could not open '' for writing", fixed = TRUE)

  expect_error(write_ndjson_call(path = 1L), "`path` must be NULL or a character string, not integer", fixed = TRUE)
})

# The Dataset-JSON writer: layouts, destinations, messages, round trips and the official schema.

small <- list(meta = list(name = "DM", records = 2L),
              columns = list(list(name = "A", dataType = "integer")),
              data = list(A = c(1L, NA)))

pretty_text <- paste(
  "{", '    "name": "DM",', '    "records": 2,', '    "columns": [', "        {",
  '            "name": "A",', '            "dataType": "integer"', "        }", "    ],",
  '    "rows": [', "        [", "            1", "        ],", "        [", "            null", "        ]",
  "    ]", "}", sep = "\n")
compact_text <- '{"name":"DM","records":2,"columns":[{"name":"A","dataType":"integer"}],"rows":[[1],[null]]}'

test_that("compact and pretty layouts are byte exact, without a final line feed", {
  cases <- list(list(FALSE, compact_text), list(TRUE, pretty_text), list(NA, pretty_text),
                list(c(FALSE, TRUE), compact_text))
  for (case in cases) {
    text <- write_json_call(small$meta, small$columns, small$data, pretty = case[[1]])
    expect_identical(text, case[[2]], info = deparse(case[[1]]))
    expect_identical(Encoding(text), "unknown")  # ASCII text carries no mark
  }
  empty <- list(list(FALSE, '{"name":"DM","columns":[],"rows":[]}'),
                list(TRUE, '{\n    "name": "DM",\n    "columns": [],\n    "rows": []\n}'))
  for (case in empty) {
    expect_identical(write_json_call(list(name = "DM"), pretty = case[[1]]), case[[2]])
  }
})

test_that("non-ASCII text is written as UTF-8 and marked so", {
  text <- write_json_call(list(label = "\u00c4rger"), data = list(c("\u65e5\u672c", "x")))
  expect_identical(text, '{"label":"\u00c4rger","columns":[],"rows":[["\u65e5\u672c"],["x"]]}')
  expect_identical(Encoding(text), "UTF-8")
})

test_that("path chooses between returning the text and writing the file", {
  dir <- withr::local_tempdir()
  for (pretty in c(FALSE, TRUE)) {
    expected <- if (pretty) pretty_text else compact_text
    expect_identical(write_json_call(small$meta, small$columns, small$data, pretty = pretty, path = NULL), expected)
    expect_identical(write_json_call(small$meta, small$columns, small$data, pretty = pretty, path = character(0)), expected)
    path <- file.path(dir, if (pretty) "pretty.json" else "compact.json")
    other <- file.path(dir, "other.json")
    expect_null(write_json_call(small$meta, small$columns, small$data, pretty = pretty, path = c(path, other)))
    expect_identical(file_text(path), expected)
    expect_false(file.exists(other))
  }
  # An existing file is replaced, not appended to.
  path <- file.path(dir, "again.json")
  writeLines(strrep("x", 500), path)
  write_json_call(small$meta, small$columns, small$data, path = path)
  expect_identical(file_text(path), compact_text)
})

test_that("paths that cannot be written give the path and yyjson's reason", {
  missing <- file.path(withr::local_tempdir(), "no", "such", "dir", "out.json")
  expect_error(write_json_call(small$meta, path = missing),
               sprintf("Failed to write '%s': failed to open file", missing), fixed = TRUE)
  expect_false(dir.exists(dirname(missing)))
  expect_error(write_json_call(small$meta, path = ""), "Failed to write '': input path is invalid", fixed = TRUE)
  expect_error(write_json_call(small$meta, path = withr::local_tempdir()), "failed to open file", fixed = TRUE)
})

test_that("wrong argument types are refused with a clear message", {
  cases <- list(
    list(list(pretty = "yes"), "`pretty` must be TRUE or FALSE"),
    list(list(pretty = logical()), "`pretty` must be TRUE or FALSE"),
    list(list(pretty = 1L), "`pretty` must be TRUE or FALSE"),
    list(list(path = 1), "`path` must be NULL or a character string, not double"),
    list(list(path = list("a.json")), "`path` must be NULL or a character string, not list"),
    list(list(path = NA_character_), "`path` must not be NA")
  )
  for (case in cases) expect_error(do.call(write_json_call, case[[1]]), case[[2]], fixed = TRUE)
})

test_that("what the writer writes, the reader reads back", {
  # data column, column description, decimal flag, value the reader gives back
  cases <- list(
    list(c("a", NA, "", "\u00e9\u65e5", "quote \" and \\"), list(dataType = "string"), FALSE, NULL),
    list(c(1L, NA, -2147483647L, 2147483647L), list(dataType = "integer"), FALSE, NULL),
    list(c(0.1, NA, 1 / 3, 0.1 + 0.2, 1e15, -2.5e-300, 123456.789), list(dataType = "decimal", targetDataType = "decimal"), TRUE, NULL),
    list(c(1.5, NA, 3, 1e300, 2^-1074, -0.1), list(dataType = "double"), FALSE, NULL),
    list(c(2.25, NA), list(dataType = "float"), FALSE, NULL),
    list(c(TRUE, NA, FALSE), list(dataType = "boolean"), FALSE, NULL),
    list(factor(c("y", NA, "x")), list(dataType = "string"), FALSE, c("y", NA, "x")),
    list(c("2020-01-01", NA), list(dataType = "date"), FALSE, NULL)
  )
  for (case in cases) {
    n <- length(case[[1]])
    columns <- list(c(list(itemOID = "IT.V", name = "V", label = "Value"), case[[2]], list(length = 20L, keySequence = 1)))
    text <- write_json_call(list(records = n, name = "T"), columns, list(case[[1]]), case[[3]])
    ds <- call_entry("C_read_dsjson_str", text)
    expected <- if (is.null(case[[4]])) case[[1]] else case[[4]]
    expect_identical(ds$data, list(V = expected), info = case[[2]]$dataType)
    expect_identical(ds$records, n)
    expect_identical(ds$columns[c("itemOID", "name", "label", "dataType", "length", "keySequence")],
                     list(itemOID = "IT.V", name = "V", label = "Value", dataType = case[[2]]$dataType,
                          length = 20L, keySequence = 1L))
    expect_identical(ds$columns$targetDataType, case[[2]]$targetDataType)
  }
})

test_that("a real dataset written again keeps its metadata and every row", {
  skip_if_not_installed("jsonlite")
  original <- testdata_path("cdisc", "v1.1", "sdtm", "cm.json")
  ds <- call_entry("C_read_dsjson_file", original)
  args <- writer_args(ds)
  text <- do.call(write_json_call, args)
  again <- call_entry("C_read_dsjson_str", text)
  expect_identical(again, ds)
  ours <- jsonlite::fromJSON(text, simplifyVector = FALSE)
  theirs <- jsonlite::fromJSON(original, simplifyVector = FALSE)
  expect_equal(ours$rows, theirs$rows)
  expect_equal(ours$columns, theirs$columns)
})

test_that("a realistic dataset validates against the official Dataset-JSON schema", {
  skip_if_not_installed("jsonlite")
  schema <- testdata_path("schema", "v1.1", "dataset.schema.json")
  python <- python_with_jsonschema()
  ds <- test_dataset(8L)
  dir <- withr::local_tempdir()
  json <- file.path(dir, "adsl.json")
  do.call(write_json_call, c(ds, pretty = TRUE, path = json))
  result <- system2(python, c(validator_script(), shQuote(schema), shQuote(json)), stdout = TRUE, stderr = TRUE)
  expect_identical(result, "valid")
  # Each row holds one value per column, of the column's JSON type.
  rows <- jsonlite::fromJSON(json, simplifyVector = FALSE)$rows
  expect_length(rows, 8L)
  expect_true(all(lengths(rows) == 7L))
  expect_identical(rows[[2]], list("01-701-0002", 62L, "50.666666666666664", NULL, NULL, 19002L, "Xanomeline \u00e4"))
})

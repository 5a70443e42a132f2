read_nd <- function(text) call_entry("C_read_dsndjson_str", text)
read_nd_file <- function(path) call_entry("C_read_dsndjson_file", path)

nd_meta <- paste0('{"name":"T","records":2,"columns":[',
                  '{"itemOID":"IT.A","name":"A","dataType":"integer"},',
                  '{"itemOID":"IT.B","name":"B","dataType":"string"}]}')
nd_rows <- c('[1,"x"]', '[2,"y"]')

# Reads and collects the warnings instead of printing them.
read_nd_capture <- function(text) capture_warnings(read_nd(text))

test_that("empty and blank-only input is refused as empty", {
  for (text in c("", "\n", "\n\n\n", "\r\n", "\r", " ", "\t \t", " \t\r\n\t\n  \r\n", "  \r")) {
    expect_error(read_nd(text), "Dataset NDJSON file is empty", fixed = TRUE, info = deparse(text))
  }
})

test_that("line ends and blank lines do not change what is read", {
  base <- read_nd(paste(c(nd_meta, nd_rows), collapse = "\n"))
  expect_identical(base$data, list(A = 1:2, B = c("x", "y")))
  expect_identical(base$name, "T")
  variants <- list(
    final_lf = paste0(paste(c(nd_meta, nd_rows), collapse = "\n"), "\n"),
    crlf = paste0(paste(c(nd_meta, nd_rows), collapse = "\r\n"), "\r\n"),
    final_cr = paste0(paste(c(nd_meta, nd_rows), collapse = "\r\n"), "\r"),
    blanks = paste0("\n \t\n\r\n", nd_meta, "\n\n", nd_rows[1], "\n  \r\n\t\n", nd_rows[2], "\n\n \n"),
    indented = paste0("  ", nd_meta, "\t\n \t", nd_rows[1], " \n", nd_rows[2], "\t\r\n")
  )
  for (name in names(variants)) expect_identical(read_nd(variants[[name]]), base, info = name)
})

test_that("metadata-only text gives zero-length columns and no warning", {
  for (text in c(nd_meta, paste0(nd_meta, "\n"), paste0("\n", nd_meta, "\r\n\n  \n"))) {
    got <- read_nd_capture(text)
    expect_identical(got$warnings, character())
    expect_identical(got$value$data, list(A = integer(), B = character()))
    expect_identical(got$value$records, 2L)
    expect_identical(got$value$columns$itemOID, c("IT.A", "IT.B"))
  }
})

test_that("the row count is the number of non-blank lines less one", {
  set.seed(7)
  values <- sample(100L)
  rows <- sprintf('[%d,"r%d"]', values, values)
  blanks <- sample(c("", " ", "\t", "\r"), length(rows), replace = TRUE)
  text <- paste0(nd_meta, "\n", paste0(rows, "\n", blanks, collapse = "\n"))
  ds <- read_nd(text)
  expect_identical(ds$data$A, values)
  expect_identical(ds$data$B, paste0("r", values))
})

test_that("each shape failure has its message and line number", {
  m <- '{"columns":[{"name":"A"}]}'
  cases <- list(
    list('{"columns":', "Failed to parse the metadata line: unexpected end of data (at byte 11)"),
    list("\r\r\n", "Failed to parse the metadata line: input data is empty (at byte 0)"),
    list("  [1]", "The first NDJSON line must be a JSON object of dataset metadata"),
    list('"text"', "The first NDJSON line must be a JSON object of dataset metadata"),
    list("12", "The first NDJSON line must be a JSON object of dataset metadata"),
    list('{"name":"T"}', "`columns` is missing from the metadata line or is not an array"),
    list('{"columns":{},"columns":[{"name":"A"}]}', "`columns` is missing from the metadata line or is not an array"),
    list('{"columns":[]}\n[1]', "`columns` is empty"),
    list('{"columns":[{"label":"A"}]}\n[1]', "Column 1 in `columns` has no `name`"),
    list(paste0(m, '\n\n[1'), "Failed to parse data line 2: unexpected end of data"),
    list(paste0(m, '\n\r\r\n[1]'), "Failed to parse data line 2: input data is empty"),
    list(paste0(m, '\n{"A":1}'), "NDJSON line 2 is not an array of values"),
    list(paste0(m, '\nnull'), "NDJSON line 2 is not an array of values"),
    list(paste0(m, '\n[1] [2]'), "Failed to parse data line 2: unexpected content after document"),
    list(paste0(m, '\n[1],'), "Failed to parse data line 2: unexpected content after document"),
    list(paste0("\n", m, '\n[1]\n\n [2]\r\n\n\n"x"\n[3]'), "NDJSON line 4 is not an array of values"),
    list(paste0(m, '\n[1]\r\n \n[2]\n[3'), "Failed to parse data line 4: unexpected end of data")
  )
  for (case in cases) expect_error(read_nd(case[[1]]), case[[2]], fixed = TRUE, info = case[[1]])
})

test_that("a string R refuses stops the read with R's error", {
  m <- '{"columns":[{"name":"A"}]}'
  expect_error(read_nd(paste0(m, '\n["a"]\n["a\\u0000b"]')), "embedded nul", fixed = TRUE)
  expect_error(read_nd('{"label":"L\\u0000","columns":[{"name":"A"}]}'), "embedded nul", fixed = TRUE)
})

test_that("a line too large for the parse pool gives the same row", {
  # Thousands of one-digit numbers need more parser memory than eight bytes per input byte, so this
  # line is parsed again outside the pool; the lines around it still use the pool.
  surplus <- paste(rep("0", 5000), collapse = ",")
  m <- '{"columns":[{"name":"A","dataType":"integer"},{"name":"B"}]}'
  got <- read_nd_capture(paste0(m, '\n[1,"a"]\n[2,"b",', surplus, ']\n[3,"c"]\n[4,', surplus, "]"))
  expect_identical(got$value$data, list(A = 1:4, B = c("a", "b", "c", "0")))
  expect_identical(got$warnings, character())
  expect_error(read_nd(paste0(m, '\n[1,"a"]\n[2,"b",', surplus, ",]")),
               "Failed to parse data line 3: trailing comma is not allowed", fixed = TRUE)
})

test_that("data problems are counted over all lines and reported after the list is complete", {
  m <- paste0('{"columns":[{"name":"I","dataType":"integer"},{"name":"D","dataType":"decimal",',
              '"targetDataType":"decimal"},{"name":"S"}]}')
  rows <- c('["1","x",["s"]]', '[3000000000,"1.5",true]', '[2.5,"2 x"]', "[]", '[1,"7","ok",9]')
  got <- read_nd_capture(paste(c(m, rows), collapse = "\n"))
  expect_identical(got$value$data,
                   list(I = c(NA, NA, 2L, NA, 1L), D = c(NA, 1.5, 2, NA, 7), S = c(NA, "true", NA, NA, "ok")))
  expect_identical(got$warnings, c(
    "2 value(s) did not match the declared column dataType and were set to NA",
    "2 decimal value(s) could not be parsed as numbers",
    "1 integer value(s) exceeded R's integer range and were set to NA",
    "2 row(s) had fewer values than there are columns",
    "1 integer value(s) had a fractional part and were truncated"))
  # A warning turned into an error still leaves a complete, released read behind it.
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(read_nd(paste(c(m, rows), collapse = "\n")), "did not match the declared column dataType")
})

test_that("files read like text; unreadable paths and bad arguments are refused", {
  text <- paste0(paste(c(nd_meta, nd_rows), collapse = "\r\n"), "\r\n")
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  expect_identical(read_nd_file(path), read_nd(text))

  writeBin(raw(), path)
  expect_error(read_nd_file(path), "Dataset NDJSON file is empty", fixed = TRUE)
  missing <- file.path(tempdir(), "no-such-dir", "x.ndjson")
  expect_error(read_nd_file(missing), sprintf("Could not open '%s'", missing), fixed = TRUE)
  expect_error(read_nd_file(tempdir()), sprintf("Could not read '%s'", tempdir()), fixed = TRUE)

  for (arg in list(character(), 1, NULL, list("a"))) {
    expect_error(read_nd_file(arg), "`path` must be a character string", fixed = TRUE)
    expect_error(read_nd(arg), "`text` must be a character string", fixed = TRUE)
  }
  expect_error(read_nd(NA_character_), "Failed to parse the metadata line", fixed = TRUE)
})

test_that("the CDISC samples read the same from .ndjson as from .json", {
  root <- testdata_path("cdisc", "v1.1")
  for (dir in c("sdtm", "adam", "send")) {
    for (json in list.files(file.path(root, dir), pattern = "\\.json$", full.names = TRUE)) {
      ndjson <- sub("\\.json$", ".ndjson", json)
      if (!file.exists(ndjson)) next
      from_json <- capture_warnings(call_entry("C_read_dsjson_str", readChar(json, file.size(json), useBytes = TRUE)))
      from_file <- capture_warnings(read_nd_file(ndjson))
      expect_identical(from_file, from_json, info = basename(ndjson))
      expect_identical(capture_warnings(read_nd(readChar(ndjson, file.size(ndjson), useBytes = TRUE))), from_file,
                       info = basename(ndjson))
      expect_length(from_file$value$data[[1]], from_json$value$records)
    }
  }
})

test_that("Dataset-JSON goes to XPT and back with labels, lengths, formats and values", {
  skip_if_not_installed("haven")
  cols <- paste0('[{"itemOID":"IT.T.ID","name":"ID","label":"Identifier","dataType":"string","length":12},',
                 '{"itemOID":"IT.T.N","name":"N","label":"Count","dataType":"integer","displayFormat":"8."},',
                 '{"itemOID":"IT.T.X","name":"X","label":"Value","dataType":"double","displayFormat":"8.2"},',
                 '{"itemOID":"IT.T.D","name":"D","label":"Date","dataType":"date","targetDataType":"integer","displayFormat":"DATE9."},',
                 '{"itemOID":"IT.T.F","name":"F","label":"Flag","dataType":"boolean"}]')
  src <- r_write_file(test_doc("json", rows = c('["a",1,1.5,"2024-03-02",true]', '["bb",null,null,null,false]'),
                                 columns = cols), ".json")
  xpt <- tempfile(fileext = ".xpt")
  original <- read_dataset_json(src)
  expect_invisible(dataset_json_to_xpt(src, xpt))
  back <- read_dataset_json(xpt_to_dataset_json(xpt, encoding = "dsjc"))
  meta <- column_metadata(back)
  expect_identical(meta$name, c("ID", "N", "X", "D", "F"))
  expect_identical(meta$label, c("Identifier", "Count", "Value", "Date", "Flag"))
  expect_identical(meta$length, c(12L, NA, NA, NA, NA))
  expect_identical(meta$displayFormat, c(NA, "8.", "8.2", "DATE9.", NA))
  expect_identical(meta$dataType, c("string", "double", "double", "date", "double"))
  expect_identical(meta$targetDataType, c(NA, NA, NA, "integer", NA))
  expect_identical(dataset_metadata(back)$name, "T")
  expect_identical(dataset_metadata(back)$label, "Test")
  expect_identical(as.vector(back$ID), c("a", "bb"))
  expect_identical(as.vector(back$N), c(1, NA))
  expect_identical(as.numeric(back$D), as.numeric(original$D))
  expect_identical(as.vector(back$F), c(1, 0))
  # and through the transport descriptors directly
  info <- brenvolt:::xpt_descriptors(xpt)
  expect_identical(info$vars$length, c(12L, 8L, 8L, 8L, 8L))
})

test_that("XPT conversion errors name the file", {
  skip_if_not_installed("haven")
  x <- data.frame(A_VERY_LONG_NAME = 1)
  src <- tempfile(fileext = ".ndjson")
  write_dataset_json(x, src, name = "X")
  out <- tempfile(fileext = ".xpt")
  err <- expect_error(dataset_json_to_xpt(src, out), class = "brenvolt_write_error")
  expect_match(conditionMessage(err), out, fixed = TRUE)
  expect_error(xpt_to_dataset_json(src), class = "brenvolt_read_error")
})

test_that("the published examples convert to XPT and back with their values", {
  skip_if_not_installed("haven")
  path <- testdata_path("cdisc", "v1.1", "adam", "adsl.json")
  xpt <- tempfile(fileext = ".xpt")
  x <- dataset_json_to_xpt(path, xpt)
  y <- read_dataset_json(text = xpt_to_dataset_json(xpt))
  expect_identical(lapply(y, function(v) as.vector(unclass(v))),
                   lapply(x, function(v) { v <- as.vector(unclass(v)); if (is.integer(v)) as.double(v) else v }))
  kept <- !is.na(column_metadata(x)$length)
  expect_identical(column_metadata(y)$length[kept], column_metadata(x)$length[kept])
  expect_identical(column_metadata(y)$displayFormat, column_metadata(x)$displayFormat)
  expect_identical(column_metadata(y)$label, column_metadata(x)$label)
})

test_that("transport variables get itemOIDs of their member, kept through row subsetting, not given to copies", {
  skip_if_not_installed("haven")
  src <- r_write_file(test_doc("json"), ".json")
  xpt <- tempfile(fileext = ".xpt")
  dataset_json_to_xpt(src, xpt)
  x <- brenvolt:::read_xpt_frame(xpt)
  cols <- column_metadata(x)
  expect_identical(cols$itemOID, c("IT.T.ID", "IT.T.N", "IT.T.X"))
  expect_identical(cols$label, c("Identifier", "Count", "Value"))
  expect_identical(column_metadata(x[2, ]), cols)
  x$X2 <- x$X / 2
  expect_message(text <- write_dataset_json(x), "X2 (metadata of X, now itemOID IT.T.X2)", fixed = TRUE)
  expect_identical(column_metadata(read_dataset_json(text = text))$label[[4]], "X2")
  # a metadata table on the way from the transport file
  sheet <- data.frame(name = c("N", "X"), dataType = c("integer", "float"), keySequence = c(NA, 1L))
  back <- read_dataset_json(text = xpt_to_dataset_json(xpt, metadata = sheet))
  expect_identical(column_metadata(back)$dataType, c("string", "integer", "float"))
  expect_identical(column_metadata(back)$keySequence, c(NA, NA, 1L))
  expect_identical(as.vector(back$N), c(1L, NA))
})

test_that("a transport file that cannot be written leaves the file that was there as it was", {
  skip_if_not_installed("haven")
  dir <- withr::local_tempdir()
  out <- file.path(dir, "x.xpt")
  writeLines("old", out)
  x <- data.frame(A = 1:2)
  x$B <- list(1, "a")  # haven writes no list columns
  expect_error(brenvolt:::write_xpt_frame(x, out, name = "X"), class = "brenvolt_write_error")
  expect_identical(readLines(out), "old")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "x.xpt")
})

test_that("numbers a transport file cannot hold are refused or warned, naming column and rows", {
  skip_if_not_installed("haven")
  dir <- withr::local_tempdir()
  out <- file.path(dir, "x.xpt")
  too_large <- 2^249  # from here haven writes the format's largest number, which reads back as infinite
  cases <- list(
    list(x = c(1, 1e300, 2), error = "column A holds numbers a transport file cannot hold (magnitudes from 9.0e74 on): row 2 (1e+300)"),
    list(x = c(-too_large, 1, Inf), error = "column A holds numbers a transport file cannot hold (magnitudes from 9.0e74 on): rows 1, 3 (-9.05e+74, Inf)"),
    list(x = c(1:7, -Inf), error = "column A holds numbers a transport file cannot hold (magnitudes from 9.0e74 on): row 8 (-Inf)"),
    list(x = c(5e-80, 1, -1e-300, 0), warning = "Numbers nearer to 0 than a transport file holds (5.4e-79) are written as 0: column A rows 1, 3",
         back = c(0, 1, 0, 0)),
    list(x = c(too_large * (1 - 2^-53), -16^-65, NA, 0.1), back = c(too_large * (1 - 2^-53), -16^-65, NA, 0.1))
  )
  for (case in cases) {
    x <- data.frame(A = case$x, B = "b")
    if (!is.null(case$error)) {
      writeLines("old", out)
      expect_error(brenvolt:::write_xpt_frame(x, out, name = "X"), sprintf("Failed to write '%s': %s", out, case$error),
                   fixed = TRUE, class = "brenvolt_write_error")
      expect_identical(readLines(out), "old")
      next
    }
    if (is.null(case$warning)) {
      expect_no_warning(brenvolt:::write_xpt_frame(x, out, name = "X"))
    } else {
      expect_warning(brenvolt:::write_xpt_frame(x, out, name = "X"), case$warning, fixed = TRUE)
    }
    expect_identical(as.vector(haven::read_xpt(out)$A), case$back)
  }
  # a second column is named with its own rows
  x <- data.frame(A = 1:3, C = c(1, 2, 1e-90), D = c(1e-85, 1, 1))
  expect_warning(brenvolt:::write_xpt_frame(x, out, name = "X"),
                 "written as 0: column C row 3; column D row 1", fixed = TRUE)
})

test_that("NA strings are told once, naming the columns; display formats of decimals alone are kept", {
  skip_if_not_installed("haven")
  x <- data.frame(S = c("a", NA, NA), T = c(NA, "b", "c"), U = "u", N = c(1.25, 2, 8.55))
  attr(x$N, "displayFormat") <- ".1"
  x$M <- structure(c(1, 2, 3), displayFormat = ".3")
  x$W <- structure(c(1, 2, 3), displayFormat = "8.3")
  out <- tempfile(fileext = ".xpt")
  warnings <- capture_warnings(brenvolt:::write_xpt_frame(x, out, name = "X"))$warnings
  expect_identical(warnings, "Transport files have no missing text: NA strings are written as \"\" (S: 2, T: 1)")
  back <- read_dataset_json(text = xpt_to_dataset_json(out))
  expect_identical(as.vector(back$S), c("a", "", ""))
  expect_identical(column_metadata(back)$displayFormat, c(NA, NA, NA, ".1", ".3", "8.3"))
  expect_identical(brenvolt:::xpt_descriptors(out)$vars$format, c("", "", "", ".1", ".3", "8.3"))
})

test_that("a transport file cut short is refused, not read in part", {
  skip_if_not_installed("haven")
  dir <- withr::local_tempdir()
  whole <- file.path(dir, "whole.xpt")
  # rows of 8 + 62 = 70 bytes: three rows and 30 blanks make three 80-byte records
  x <- data.frame(A = c(1, 2, 3), S = c(strrep("s", 62), "b", "c"))
  brenvolt:::write_xpt_frame(x, whole, name = "X")
  bytes <- readBin(whole, "raw", file.size(whole))
  cut_file <- function(n) {
    path <- file.path(dir, sprintf("cut%d.xpt", n))
    writeBin(bytes[seq_len(length(bytes) - n)], path)
    path
  }
  # the NAMESTR header and one of the four records of the two descriptors
  descriptors <- grepRaw("NAMESTR HEADER RECORD", bytes, fixed = TRUE) - 21L + 160L
  cases <- list(
    list(path = cut_file(50), message = sprintf("the transport file is cut short: %d bytes are not whole 80-byte records", length(bytes) - 50L)),
    list(path = cut_file(80), message = "the transport file is cut short: its last observation has 20 of its 70 bytes"),
    list(path = cut_file(length(bytes) - descriptors),
         message = "the transport file is cut short: the variable descriptors run past its end")
  )
  for (case in cases) {
    expect_error(xpt_to_dataset_json(case$path), sprintf("Failed to read '%s': %s", case$path, case$message),
                 fixed = TRUE, class = "brenvolt_read_error")
  }
  expect_identical(nrow(read_dataset_json(text = xpt_to_dataset_json(whole))), 3L)
})

test_that("digits = 15 gives the numbers of a transport file as SAS prints them", {
  skip_if_not_installed("haven")
  below <- 8.55 - 2^-49  # the double just below 8.55, as SAS arithmetic leaves it
  x <- data.frame(V = c(below, 1/3, 100), D = as.Date(c("2024-01-02", NA, "1960-01-01")))
  out <- tempfile(fileext = ".xpt")
  haven::write_xpt(x, out, version = 5, name = "X")
  rows <- function(json) sub('^.*"rows":(.*)}$', "\\1", json)
  expect_identical(rows(xpt_to_dataset_json(out)),
                   '[[8.549999999999999,"2024-01-02"],[0.3333333333333333,null],[100.0,"1960-01-01"]]')
  expect_identical(rows(xpt_to_dataset_json(out, digits = 15)),
                   '[[8.55,"2024-01-02"],[0.333333333333333,null],[100.0,"1960-01-01"]]')
  for (bad in list(0, 18, 2.5, NA, "15", c(15, 16))) {
    expect_error(xpt_to_dataset_json(out, digits = bad),
                 "`digits` must be NULL or a whole number of significant digits from 1 to 17.", fixed = TRUE,
                 class = "brenvolt_usage_error")
  }
})

test_that("a FIFO given as a transport file, to read or to write, is refused at once", {
  skip_if_not_installed("haven")
  dir <- withr::local_tempdir()
  fifo <- file.path(dir, "pipe.xpt")
  skip_if(system2("mkfifo", shQuote(fifo)) != 0, "no mkfifo")
  src <- r_write_file(test_doc("json"), ".json")
  # in a child with a time limit: opening a FIFO without a writer blocks for ever
  r <- run_limited_child(c(
    sprintf("fifo <- '%s'", fifo),
    "cat('outcome:', tryCatch(xpt_to_dataset_json(fifo), error = conditionMessage), '\\n')",
    sprintf("cat('outcome:', tryCatch(dataset_json_to_xpt('%s', fifo), error = conditionMessage), '\\n')", src)),
    seconds = 60)
  expect_identical(r$output, c(
    sprintf("outcome: Failed to read '%s': '%s' is not a regular file (it is a fifo); copy it to a file first. ", fifo, fifo),
    sprintf("outcome: Cannot write '%s': it is a special file (a FIFO, device or socket), not a regular file ", fifo)))
})

test_that("a file-size limit during a transport write is an error: the old file kept, no temporary file, R alive", {
  skip_if_not_installed("haven")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "limited.xpt")
  writeLines("old content", path)
  r <- run_limited_child(c(
    "x <- data.frame(S = sprintf('value %08d', 1:50000))",
    sprintf("msg <- tryCatch({brenvolt:::write_xpt_frame(x, '%s', name = 'X'); 'written'}, error = conditionMessage)", path),
    "cat('outcome:', msg, '\\n')",
    # the signal's action is back as it was once the write is over
    "cat('holds:', brenvolt:::native_hold_file_size_signal(FALSE), '\\n')"),
    prefix = "ulimit -f 256;", seconds = 60)
  expect_identical(r$status, 0L)
  expect_match(r$output[[1]], sprintf("^outcome: Failed to write '%s': ", path))
  expect_identical(r$output[[2]], "holds: 0 ")
  expect_identical(readLines(path), "old content")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "limited.xpt")
})

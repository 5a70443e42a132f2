# Every published example reads, and comes back identical through each of the three encodings.
sample_files <- function() {
  root <- dirname(dirname(testdata_path("cdisc", "v1.1", "sdtm", "dm.json")))
  list.files(root, pattern = "\\.(json|ndjson|dsjc)$", recursive = TRUE, full.names = TRUE)
}

quietly_read <- function(...) suppressWarnings(read_dataset_json(...))

test_that("every sample round-trips through all three encodings", {
  files <- sample_files()
  expect_gt(length(files), 50L)
  # The files of one sample read to the same data (the next test), so one file of each is written: the
  # .json, or the only file there is; and a sample whose columns have the types and formats of one
  # already written (ADLBH those of ADLBC) shows nothing new.
  stems <- sub("\\.(json|ndjson|dsjc)$", "", files)
  order <- match(tools::file_ext(files), c("json", "ndjson", "dsjc"))
  files <- files[order(stems, order)][!duplicated(stems[order(stems, order)])]
  layouts <- character()
  for (f in files) {
    x <- quietly_read(f)
    expect_s3_class(x, "data.frame")
    m <- column_metadata(x)
    layout <- paste(m$dataType, m$targetDataType, m$displayFormat, m$length, vapply(x, function(v) class(v)[1], ""),
                    collapse = "|")
    if (layout %in% layouts) next
    layouts <- c(layouts, layout)
    # records is written as the number of rows (one example declares 72 for its 2 rows)
    want <- x
    m <- attr(want, "dataset_json")
    m$records <- nrow(x)
    attr(want, "dataset_json") <- m
    attr(want, "problems") <- NULL
    for (enc in c("json", "ndjson", "dsjc")) {
      out <- tempfile(fileext = paste0(".", enc))
      # integer columns holding fractions (read as double, exactly) are written as "integer" again,
      # without a word
      expect_no_warning(write_dataset_json(x, out))
      y <- quietly_read(out)
      attr(y, "problems") <- NULL
      expect_identical(r_strip_created(y), r_strip_created(want), info = paste(basename(f), "->", enc))
      unlink(out)
    }
  }
})

test_that("the three encodings of each sample hold the same data and columns", {
  files <- sample_files()
  stems <- unique(sub("\\.(json|ndjson|dsjc)$", "", files))
  for (stem in stems) {
    present <- paste0(stem, c(".json", ".ndjson", ".dsjc"))
    present <- present[file.exists(present)]
    if (length(present) < 2L) next
    frames <- lapply(present, quietly_read)
    for (k in seq_along(frames)[-1]) {
      expect_identical(unclass(frames[[k]])[names(frames[[1]])], unclass(frames[[1]])[names(frames[[1]])],
                       info = present[[k]])
    }
  }
})

test_that("an integer column holding fractions or large values is written back as it was read", {
  head <- paste0('{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1.0",',
                 '"itemGroupOID":"IG.X","records":6,"name":"X","label":"x",',
                 '"columns":[{"itemOID":"IT.X.N","name":"N","label":"n","dataType":"integer"}]}')
  rows <- c("[1]", "[23.3333333333]", "[-0.5]", "[null]", "[3000000000]", "[-7]")
  x <- suppressWarnings(read_dataset_json(text = paste(c(head, rows), collapse = "\n")))
  expect_identical(attr(x$N, "dataType"), "integer")
  out <- expect_no_warning(write_dataset_json(x, encoding = "ndjson"))
  lines <- strsplit(out, "\n", fixed = TRUE)[[1L]]
  # whole values as integers, the others as the numbers the file had, the dataType kept
  expect_identical(lines[-1L], rows)
  expect_match(lines[[1L]], '"dataType":"integer"', fixed = TRUE)
  # a column of fractions with no kept metadata is a double column as before
  expect_match(write_dataset_json(data.frame(N = c(1, 2.5)), name = "X"), '"dataType":"double"', fixed = TRUE)
})

test_that("ADADAS comes back with the same values, metadata and row text after a read and a write", {
  src <- testdata_path("cdisc", "v1.1", "adam", "adadas.ndjson")
  x <- quietly_read(testdata_path("cdisc", "v1.1", "adam", "adadas.json"))
  fractions <- problems(x)$kind == "int_fraction"
  expect_identical(sum(fractions), 2158L)
  out <- tempfile(fileext = ".json")
  expect_no_warning(write_dataset_json(x, out))
  y <- quietly_read(out)
  expect_identical(sum(problems(y)$kind == "int_fraction"), 2158L)
  expect_identical(column_metadata(y), column_metadata(x))
  expect_identical(r_strip_created(y), r_strip_created(x))
  # NDJSON written from it holds the rows of CDISC's own NDJSON, value for value
  nd <- tempfile(fileext = ".ndjson")
  write_dataset_json(y, nd)
  expect_identical(readLines(nd)[-1L], gsub(", ", ",", readLines(src)[-1L], fixed = TRUE))
  unlink(c(out, nd))
})

test_that("ADLBC's empty decimals are told when read as numbers, and come back as they were as text", {
  src <- testdata_path("cdisc", "v1.1", "adam", "adlbc.dsjc")
  lines <- strsplit(inflate_text(readBin(src, "raw", file.size(src))), "\n", fixed = TRUE)[[1L]]
  r <- capture_warnings(read_dataset_json(src))
  expect_true(any(grepl("column CHG: 4897 decimal value(s) are empty strings", r$warnings, fixed = TRUE)))
  expect_identical(sum(problems(r$value)$kind == "empty_decimal" & problems(r$value)$column == "CHG"), 4897L)
  x <- expect_silent(read_dataset_json(src, decimals = "character"))
  out <- strsplit(write_dataset_json(x, encoding = "ndjson"), "\n", fixed = TRUE)[[1L]]
  # (the float column VISITNUM holds whole numbers the file spells 1 and the writer 1.0)
  out <- gsub(",(-?[0-9]+)\\.0(?=[],])", ",\\1", out, perl = TRUE)
  expect_identical(out[-1L], lines[-1L])
})

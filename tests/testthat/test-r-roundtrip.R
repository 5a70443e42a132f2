# Every published example reads, and comes back identical through each of the three encodings.
sample_files <- function() {
  root <- dirname(dirname(testdata_path("cdisc", "v1.1", "sdtm", "dm.json")))
  list.files(root, pattern = "\\.(json|ndjson|dsjc)$", recursive = TRUE, full.names = TRUE)
}

quietly_read <- function(...) suppressWarnings(read_dataset_json(...))

test_that("every sample file round-trips through all three encodings", {
  files <- sample_files()
  expect_gt(length(files), 70L)
  for (f in files) {
    x <- quietly_read(f)
    expect_s3_class(x, "data.frame")
    # records is written as the number of rows (one example declares 72 for its 2 rows)
    want <- x
    m <- attr(want, "dataset_json")
    m$records <- nrow(x)
    # integer columns holding fractions are read as double, exactly, and written as double
    widened <- unique(problems(x)$column[problems(x)$kind == "int_fraction"])
    m$columns$dataType[m$columns$name %in% widened] <- "double"
    for (col in widened) attr(want[[col]], "dataType") <- "double"
    attr(want, "dataset_json") <- m
    attr(want, "problems") <- NULL
    for (enc in c("json", "ndjson", "dsjc")) {
      out <- tempfile(fileext = paste0(".", enc))
      # the writer says which integer columns it writes as double
      written <- capture_warnings(write_dataset_json(x, out))$warnings
      expect_identical(length(written), length(widened), info = basename(f))
      for (col in widened) expect_match(written, paste0("Column ", col, ":"), fixed = TRUE, all = FALSE)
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

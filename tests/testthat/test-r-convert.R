# Conversions: the filter's result, the reading options, and values carried as the source spells them.

# Ten rows: "7.0" and "" in a decimal column, numbers spelled as a float or double column may hold
# them (20, 1.50, 1E5, -0.0), a fraction in an integer column after whole ones, the string "na" in
# an integer column.
spelled_ndjson <- paste0(
  '{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1.0","itemGroupOID":"IG.X",',
  '"records":10,"name":"X","label":"Spellings","columns":[',
  '{"itemOID":"IT.X.ID","name":"ID","label":"Id","dataType":"string","length":2},',
  '{"itemOID":"IT.X.N","name":"N","label":"Count","dataType":"integer"},',
  '{"itemOID":"IT.X.F","name":"F","label":"Float","dataType":"float"},',
  '{"itemOID":"IT.X.D","name":"D","label":"Double","dataType":"double"},',
  '{"itemOID":"IT.X.C","name":"C","label":"Decimal","dataType":"decimal","targetDataType":"decimal"}]}\n',
  paste0(c('["a",1,20,1.50,"7.0"]', '["b",2,1E5,-0.0,""]', '["c",3,0.1,1e-7,"0.10"]', '["d",4,null,2,null]',
           '["e",5,3.0,30,"12.500"]', '["f",6,7,7,"7"]', '["g",7.5,8,8,"-0.004"]', '["h","na",9,9,"9.9"]',
           '["i",9,10.25,10,"1"]', '["j",10,11,11,"2.0"]'), "\n", collapse = ""))

test_that("a filter returning anything but one logical per row of the chunk is refused, naming what it returned", {
  src <- r_write_file(spelled_ndjson, ".ndjson")
  cases <- list(
    list(function(x) TRUE, "it returned logical of length 1"),
    list(function(x) 1:5, "it returned integer of length 5"),
    list(function(x) "A", "it returned character of length 1"),
    list(function(x) c(TRUE, FALSE), "it returned logical of length 2"),
    list(function(x) matrix(TRUE, nrow(x), 1), "it returned matrix/array of length 3"),
    list(function(x) NULL, "it returned NULL of length 0")
  )
  for (case in cases) {
    dir <- withr::local_tempdir()
    out <- file.path(dir, "out.ndjson")
    expect_error(suppressWarnings(convert_dataset_json(src, out, chunk_size = 3, filter = case[[1]])),
                 "`filter` must return a logical vector with one value per row of the chunk (3); ", fixed = TRUE)
    err <- tryCatch(suppressWarnings(convert_dataset_json(src, out, chunk_size = 3, filter = case[[1]])), error = identity)
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  }
  # NA counts as FALSE; every row of every chunk is asked about
  out <- withr::local_tempfile(fileext = ".ndjson")
  rows <- suppressWarnings(convert_dataset_json(src, out, chunk_size = 3, filter = function(x) x$N > 2))
  expect_identical(rows, 7)
  expect_identical(row_texts(out), row_texts(src)[c(3:7, 9:10)])
  # the chunked writer's callback takes row numbers within the chunk too, and no others
  w <- dataset_json_writer(withr::local_tempfile(fileext = ".json"), read_dataset_json(sample_path <- system.file("extdata", "adlb_sample.ndjson", package = "brenvolt"), n_max = 0))
  expect_error(read_dataset_json_chunked(sample_path, write_dataset_json_chunks(w, function(x) 1:20), chunk_size = 10,
                                         decimals = "character"),
               "or row numbers within it; it returned integer of length 20", fixed = TRUE)
})

test_that("every value is written as the source spells it, from any encoding to any other and back", {
  src <- r_write_file(spelled_ndjson, ".ndjson")
  want <- row_texts(src)
  expect_identical(want[[1]], '["a",1,20,1.50,"7.0"]')
  for (to in c("json", "ndjson", "dsjc")) {
    mid <- withr::local_tempfile(fileext = paste0(".", to))
    back <- withr::local_tempfile(fileext = ".ndjson")
    # a chunk of 3 rows meets the fraction in N after whole numbers, and "na" after that
    expect_warning(convert_dataset_json(src, mid, chunk_size = 3),
                   "1 value(s) did not match the declared column dataType and were kept as they are in number columns",
                   fixed = TRUE)
    expect_identical(row_texts(mid), want, info = to)
    suppressWarnings(convert_dataset_json(mid, back, chunk_size = 4, threads = 2))
    expect_identical(row_texts(back), want, info = to)
  }
  # pretty-printed rows, read from a document row by row, keep their values' text too
  pretty <- withr::local_tempfile(fileext = ".json")
  suppressWarnings(convert_dataset_json(src, pretty, pretty = TRUE))
  back <- withr::local_tempfile(fileext = ".dsjc")
  suppressWarnings(convert_dataset_json(pretty, back))
  expect_identical(row_texts(back), want)
})

test_that("a conversion of every CDISC fixture to each encoding and back gives the source's rows", {
  root <- test_path("fixtures", "cdisc", "v1.1")
  rel <- sub("\\.gz$", "", list.files(root, recursive = TRUE, pattern = "\\.(json|ndjson|dsjc)(\\.gz)?$"))
  expect_gt(length(rel), 50)
  for (r in rel) {
    src <- testdata_path("cdisc", "v1.1", r)
    ext <- tools::file_ext(src)
    want <- row_texts(src)
    for (to in setdiff(c("json", "ndjson", "dsjc"), ext)) {
      mid <- withr::local_tempfile(fileext = paste0(".", to))
      back <- withr::local_tempfile(fileext = paste0(".", ext))
      suppressWarnings(suppressMessages({
        convert_dataset_json(src, mid)
        convert_dataset_json(mid, back)
      }))
      expect_identical(row_texts(back), want, info = paste(r, to))
    }
  }
})

test_that("the reading options choose columns and rows and type what the filter sees, never what is written", {
  src <- r_write_file(spelled_ndjson, ".ndjson")
  want <- row_texts(src)
  out <- withr::local_tempfile(fileext = ".ndjson")
  seen <- list()
  rows <- suppressWarnings(convert_dataset_json(src, out, chunk_size = 4, col_select = c("C", "ID", "F"), skip = 1,
                                                n_max = 8, col_types = c(F = "character"), decimals = "double",
                                                filter = function(x) {
                                                  seen[[length(seen) + 1L]] <<- x
                                                  !is.na(x$C) & x$C > 1
                                                }))
  expect_identical(rows, 3)
  expect_identical(row_texts(out), c('["12.500","e",3.0]', '["7","f",7]', '["9.9","h",9]'))
  expect_identical(seen[[1]]$F[1:2], c("1E5", "0.1"))
  expect_identical(seen[[1]]$C[1:2], c(NA, 0.1))
  expect_identical(attr(seen[[1]]$C, "label"), "Decimal")
  expect_identical(vapply(seen, nrow, 0L), c(4L, 4L))
  # numbers as a read types them, per chunk: integers, or doubles where a chunk holds a fraction
  classes <- list()
  suppressWarnings(convert_dataset_json(src, out, chunk_size = 5, filter = function(x) {
    classes[[length(classes) + 1L]] <<- c(typeof(x$N), typeof(x$F), typeof(x$C))
    rep(TRUE, nrow(x))
  }))
  expect_identical(classes, list(c("integer", "double", "double"), c("double", "double", "double")))
  expect_identical(row_texts(out), want)
  expect_error(suppressWarnings(convert_dataset_json(src, out, col_types = c(NOPE = "double"))),
               "`col_types` names column(s) the read does not have: NOPE.", fixed = TRUE)
  expect_error(convert_dataset_json(src, out, decimals = "text"), "`decimals` must be", fixed = TRUE)
})

test_that("an integer column holding a fraction deep in the file converts, as a whole read and write does", {
  n <- 2500
  lines <- sprintf('["%d",%s]', seq_len(n), ifelse(seq_len(n) == 2000, "23.3333333333", as.character(seq_len(n))))
  src <- r_write_file(paste0(
    '{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1.0","itemGroupOID":"IG.Y",',
    '"records":', n, ',"name":"Y","label":"Y","columns":[',
    '{"itemOID":"IT.Y.ID","name":"ID","label":"Id","dataType":"string"},',
    '{"itemOID":"IT.Y.N","name":"N","label":"N","dataType":"integer"}]}\n', paste0(lines, "\n", collapse = "")), ".ndjson")
  out <- withr::local_tempfile(fileext = ".dsjc")
  expect_no_warning(convert_dataset_json(src, out, chunk_size = 500))
  expect_identical(row_texts(out), lines)
  # the filter's chunks may ask for one class from the start
  kept <- suppressWarnings(convert_dataset_json(src, out, chunk_size = 500, col_types = c(N = "double"),
                                                filter = function(x) {
                                                  stopifnot(is.double(x$N))
                                                  x$N != trunc(x$N)
                                                }))
  expect_identical(kept, 1)
  expect_identical(row_texts(out), lines[[2000]])
})

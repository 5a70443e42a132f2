expected_frame <- function() read_dataset_json(text = test_doc("json"))

test_that("the encoding comes from the extension in any case, else from the content", {
  json <- test_doc("json")
  pretty_json <- gsub(",\"", ",\n    \"", json, fixed = TRUE)
  ndjson <- test_doc("ndjson")
  cases <- list(
    list(json, ".json"), list(json, ".JSON"), list(json, ".txt"), list(json, ""),
    list(pretty_json, ".dat"), list(ndjson, ".ndjson"), list(ndjson, ".NdJson"), list(ndjson, ""),
    list(paste0(ndjson, "\r\n"), ".txt"), list(frame_text(ndjson), ".dsjc"), list(frame_text(ndjson), ".DSJC"),
    list(frame_text(ndjson), ".bin"), list(frame_text(ndjson, "gzip"), ".dsjc"), list(frame_text(ndjson, "gzip"), ""),
    list(frame_text(ndjson, "prefix"), ".dsjc"),
    list(frame_text(ndjson, "prefix"), "")
  )
  want <- expected_frame()
  for (case in cases) {
    path <- r_write_file(case[[1L]], case[[2L]])
    expect_identical(read_dataset_json(path), want, info = paste(class(case[[1L]]), case[[2L]]))
  }
})

test_that("raw vectors and literal text are read", {
  ndjson <- test_doc("ndjson")
  want <- expected_frame()
  expect_identical(read_dataset_json(frame_text(ndjson)), want)
  expect_identical(read_dataset_json(frame_text(ndjson, "gzip")), want)
  expect_identical(read_dataset_json(frame_text(ndjson, "prefix")), want)
  expect_identical(read_dataset_json(charToRaw(ndjson)), want)
  expect_identical(read_dataset_json(text = ndjson), want)
  expect_identical(read_dataset_json(text = strsplit(ndjson, "\n")[[1]]), want)
  # an NDJSON text of the metadata line alone has no rows
  meta_only <- read_dataset_json(text = test_doc("ndjson", rows = character()))
  expect_identical(nrow(meta_only), 0L)
  expect_identical(names(meta_only), c("ID", "N", "X"))
})

test_that("a gzip file and a prefixed zlib stream read like the zlib stream they hold", {
  skip_if_not(file.exists(system.file("extdata", "adlb_sample.dsjc", package = "brenvolt")))
  path <- system.file("extdata", "adlb_sample.dsjc", package = "brenvolt")
  zlib <- readBin(path, "raw", file.size(path))
  text <- rawToChar(memDecompress(zlib, "gzip"))
  want <- suppressWarnings(read_dataset_json(path))
  gz <- r_write_file(frame_text(text, "gzip"), ".dsjc")
  prefixed <- r_write_file(c(as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0)), zlib), ".dsjc")
  expect_identical(suppressWarnings(read_dataset_json(gz)), want)
  expect_identical(suppressWarnings(read_dataset_json(prefixed)), want)
})

test_that("the data frame carries column and dataset metadata", {
  x <- expected_frame()
  expect_s3_class(x, "data.frame")
  # a data frame whose class keeps the metadata through base R's subsetting, merge() and transform()
  expect_identical(class(x), c("dataset_json_frame", "data.frame"))
  expect_identical(x$ID, structure(c("a", "b"), label = "Identifier", itemOID = "IT.T.ID",
                                   dataType = "string", length = 4L, keySequence = 1L))
  expect_identical(x$N, structure(c(1L, NA), label = "Count", itemOID = "IT.T.N", dataType = "integer"))
  meta <- dataset_metadata(x)
  expect_identical(names(meta), c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                                  "dbLastModifiedDateTime", "originator", "sourceSystem", "studyOID",
                                  "metaDataVersionOID", "metaDataRef", "itemGroupOID", "records",
                                  "name", "label"))
  expect_identical(meta$records, 2L)
  expect_identical(meta$name, "T")
  expect_null(meta$fileOID)
  ss <- dataset_metadata(read_dataset_json(text = test_doc("json", extra = '"sourceSystem":{"name":"S","version":"1"},')))
  expect_identical(ss$sourceSystem, list(name = "S", version = "1"))
})

test_that("dataset_metadata() of a file reads its metadata only", {
  want <- dataset_metadata(expected_frame())
  ndjson <- test_doc("ndjson")
  # rows that are no JSON at all show that only the first line of NDJSON and compressed files is read
  broken <- test_doc("ndjson", rows = c("[1, 2", "\u0001not json"))
  cases <- list(list(test_doc("json"), ".json"), list(ndjson, ".ndjson"), list(frame_text(ndjson), ".dsjc"),
                list(frame_text(ndjson, "gzip"), ".dsjc"), list(broken, ".ndjson"), list(frame_text(broken), ".dsjc"),
                list(ndjson, ".txt"))
  for (case in cases) {
    path <- r_write_file(case[[1L]], case[[2L]])
    expect_identical(dataset_metadata(path), want, info = case[[2L]])
    unlink(path)
  }
  expect_identical(dataset_metadata(frame_text(ndjson)), want)
  expect_identical(dataset_metadata(r_write_file(ndjson, ".bin"), encoding = "ndjson"), want)
  expect_error(dataset_metadata(file.path(tempdir(), "no-such-file.json")),
               class = "brenvolt_read_error")
  expect_error(dataset_metadata(1), "`x` must be a data frame or the path of a Dataset-JSON file.",
               fixed = TRUE)
})

test_that("errors name the file and carry classes; the library's warnings pass unchanged", {
  missing <- file.path(tempdir(), "no-such-file.json")
  err <- expect_error(read_dataset_json(missing), class = "brenvolt_read_error")
  expect_match(conditionMessage(err), "no-such-file.json", fixed = TRUE)
  broken <- r_write_file('{"columns": [', ".json")
  err <- expect_error(read_dataset_json(broken), class = "brenvolt_read_error")
  expect_match(conditionMessage(err), paste0("Failed to read '", broken, "': the document is not valid JSON"), fixed = TRUE)
  bad_dsjc <- r_write_file(charToRaw("not compressed at all"), ".dsjc")
  expect_error(read_dataset_json(bad_dsjc), "the content is not compressed", class = "brenvolt_error")
  expect_error(read_dataset_json(text = test_doc("json"), encoding = "xml"), class = "brenvolt_usage_error")
  expect_error(read_dataset_json(), class = "brenvolt_usage_error")
  warnings <- character()
  withCallingHandlers(read_dataset_json(text = test_doc("json", rows = c('["a","x",1]', '["b",2]'))),
                      warning = function(w) {
                        warnings <<- c(warnings, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_identical(warnings, c("'<text>': 1 value(s) did not match the declared column dataType and were set to NA. See problems().",
                               "'<text>': 1 row(s) had fewer values than there are columns. See problems()."))
})

test_that("the encoding argument overrides the extension", {
  path <- r_write_file(test_doc("ndjson"), ".json")
  expect_error(read_dataset_json(path), class = "brenvolt_read_error")
  expect_identical(read_dataset_json(path, encoding = "ndjson"), expected_frame())
})

test_that("text marked latin1 is read as the characters it holds", {
  doc <- sub('"a"', '"\xe9"', test_doc("json"), fixed = TRUE, useBytes = TRUE)
  Encoding(doc) <- "latin1"
  x <- read_dataset_json(text = doc)
  expect_identical(as.vector(x$ID[1]), "\u00e9")
})

test_that("problems() works with readr attached after brenvolt, and dataset_problems() beside it", {
  skip_if_not_installed("readr")
  text <- test_doc("ndjson", rows = c('["a", 1, 1.5]', '["b", "two", 2.5]'))
  path <- r_write_file(text, ".ndjson")
  x <- suppressWarnings(read_dataset_json(path))
  want <- problems(x)
  expect_s3_class(want, "data.frame", exact = TRUE)
  expect_identical(dataset_problems(x), want)
  expect_identical(dataset_problems(read_dataset_json(r_write_file(test_doc("ndjson"), ".ndjson"))),
                   problems(data.frame()))
  r <- run_limited_child(c(
    "suppressPackageStartupMessages(library(readr))",
    sprintf("x <- suppressWarnings(read_dataset_json(%s))", deparse(path)),
    "stopifnot(identical(problems, readr::problems))",
    "p <- problems(x)",
    "cat('classes:', class(p), '\\n')",
    "cat('kinds:', p$kind, p$column, p$row, '\\n')",
    "q <- dataset_problems(x)",
    "cat('ours:', class(q), q$kind, '\\n')"))
  expect_identical(r$status, 0L, info = paste(r$output, collapse = "\n"))
  expect_true(paste("classes: tbl_df tbl data.frame") %in% trimws(r$output), info = paste(r$output, collapse = "\n"))
  expect_true(paste("kinds:", want$kind, want$column, want$row) %in% trimws(r$output))
  expect_true(paste("ours: data.frame", want$kind) %in% trimws(r$output))
})

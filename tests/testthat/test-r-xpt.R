test_that("Dataset-JSON goes to XPT and back with labels, lengths, formats and values", {
  skip_if_not_installed("haven")
  cols <- paste0('[{"itemOID":"IT.T.ID","name":"ID","label":"Identifier","dataType":"string","length":12},',
                 '{"itemOID":"IT.T.N","name":"N","label":"Count","dataType":"integer","displayFormat":"8."},',
                 '{"itemOID":"IT.T.X","name":"X","label":"Value","dataType":"double","displayFormat":"8.2"},',
                 '{"itemOID":"IT.T.D","name":"D","label":"Date","dataType":"date","targetDataType":"integer","displayFormat":"DATE9."},',
                 '{"itemOID":"IT.T.F","name":"F","label":"Flag","dataType":"boolean"}]')
  src <- r_write_file(r_doc_json(rows = c('["a",1,1.5,"2024-03-02",true]', '["bb",null,null,null,false]'),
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
  src <- r_write_file(r_doc_json(), ".json")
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

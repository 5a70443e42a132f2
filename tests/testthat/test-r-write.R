fresh_frame <- function() {
  x <- data.frame(USUBJID = c("01-001", "01-0002"), SITE = factor(c("Zürich", "Bern")),
                  AGE = c(61L, NA), SAFFL = c(TRUE, NA), WEIGHT = c(70.5, 82),
                  RESULT = c(0.1, 1 / 3), stringsAsFactors = FALSE)
  attr(x$USUBJID, "label") <- "Unique Subject Identifier"
  x
}

test_that("column descriptions are derived from R types, labels and names", {
  cols <- column_metadata(fresh_frame(), decimal = "RESULT")
  expect_identical(cols$name, c("USUBJID", "SITE", "AGE", "SAFFL", "WEIGHT", "RESULT"))
  expect_identical(cols$itemOID, paste0("IT.DATASET.", cols$name))
  expect_identical(cols$label, c("Unique Subject Identifier", "SITE", "AGE", "SAFFL", "WEIGHT", "RESULT"))
  expect_identical(cols$dataType, c("string", "string", "integer", "boolean", "double", "decimal"))
  expect_identical(cols$targetDataType, c(NA, NA, NA, NA, NA, "decimal"))
  # the longest value in characters, not bytes
  expect_identical(cols$length, c(7L, 6L, NA, NA, NA, NA))
  adsl <- fresh_frame()
  expect_identical(column_metadata(adsl)$itemOID[[1]], "IT.ADSL.USUBJID")
})

test_that("the written file holds the derived columns, the top level in the recommended order and the values", {
  skip_if_not_installed("jsonlite")
  x <- fresh_frame()
  text <- write_dataset_json(x, name = "DM", label = "Demographics", decimal = "RESULT", studyOID = "S1",
                             originator = "me", sourceSystem = c(name = "sys", version = "2"),
                             fileOID = "F1", metaDataVersionOID = "MDV", metaDataRef = "define.xml",
                             dbLastModifiedDateTime = "2024-01-01T00:00:00")
  doc <- jsonlite::parse_json(text)
  expect_identical(names(doc), c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                                 "dbLastModifiedDateTime", "originator", "sourceSystem", "studyOID",
                                 "metaDataVersionOID", "metaDataRef", "itemGroupOID", "records", "name",
                                 "label", "columns", "rows"))
  expect_match(doc$datasetJSONCreationDateTime, "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2}|Z)?$")
  expect_identical(doc$datasetJSONVersion, "1.1.0")
  expect_identical(doc$records, 2L)
  expect_identical(doc$itemGroupOID, "IG.DM")
  expect_identical(doc$sourceSystem, list(name = "sys", version = "2"))
  expect_identical(doc$columns[[1]], list(itemOID = "IT.DM.USUBJID", name = "USUBJID",
                                          label = "Unique Subject Identifier", dataType = "string",
                                          length = 7L))
  expect_identical(doc$columns[[6]]$targetDataType, "decimal")
  expect_identical(doc$rows[[1]], list("01-001", "Zürich", 61L, TRUE, 70.5, "0.1"))
  expect_identical(doc$rows[[2]], list("01-0002", "Bern", NULL, NULL, 82, "0.3333333333333333"))
  expect_true(is.na(validate_dataset_json(text = text)$severity[1]))
})

test_that("names and labels come from arguments, metadata, the file name, or the data frame", {
  x <- fresh_frame()
  out <- tempfile("adsl_", fileext = ".ndjson")
  write_dataset_json(x, out)
  m <- dataset_metadata(read_dataset_json(out))
  expect_identical(m$name, toupper(sub("\\.ndjson$", "", basename(out))))
  expect_identical(m$label, m$name)
  attr(x, "label") <- "From haven"
  m <- dataset_metadata(read_dataset_json(text = write_dataset_json(x, name = "AE")))
  expect_identical(c(m$name, m$label, m$itemGroupOID), c("AE", "From haven", "IG.AE"))
  dataset_metadata(x) <- list(name = "LB", label = "Lab", itemGroupOID = "IG.LB.X", studyOID = "S9")
  m <- dataset_metadata(read_dataset_json(text = write_dataset_json(x)))
  expect_identical(c(m$name, m$label, m$itemGroupOID, m$studyOID), c("LB", "Lab", "IG.LB.X", "S9"))
  m <- dataset_metadata(read_dataset_json(text = write_dataset_json(x, label = "Other", studyOID = NULL)))
  expect_identical(m$label, "Other")
  expect_null(m$studyOID)
  expect_error(write_dataset_json(fresh_frame()[1:2, ][, 1, drop = FALSE]), "give `name`",
               class = "brenvolt_usage_error")
  expect_error(write_dataset_json(x, nonsense = 1), "Unknown dataset attribute", class = "brenvolt_usage_error")
  expect_error(dataset_metadata(x) <- list(bogus = 1), "Unknown dataset attribute")
  expect_error(write_dataset_json(x, studyOID = 3), "`studyOID` must be a single string")
  expect_identical(dataset_metadata(read_dataset_json(text = write_dataset_json(
    x, datasetJSONCreationDateTime = "2020-01-01T00:00:00")))$datasetJSONCreationDateTime, "2020-01-01T00:00:00")
})

test_that("kept metadata is written back; what no longer fits the R type is derived again with a warning", {
  x <- read_dataset_json(text = test_doc("json"))
  back <- read_dataset_json(text = write_dataset_json(x))
  expect_identical(r_strip_created(back), r_strip_created(x))
  x$N <- as.character(x$N)
  attr(x$N, "dataType") <- "integer"
  expect_warning(text <- write_dataset_json(x),
                 "Column N: dataType \"integer\" does not fit its R type (character); written as \"string\"",
                 fixed = TRUE)
  expect_identical(attr(read_dataset_json(text = text)$N, "dataType"), "string")
  # a double column declared integer is written as integers
  y <- read_dataset_json(text = test_doc("json"))
  storage.mode(y$N) <- "double"
  expect_type(y$N, "double")
  back <- read_dataset_json(text = write_dataset_json(y))
  expect_identical(back$N, read_dataset_json(text = test_doc("json"))$N)
})

test_that("decimal columns round-trip as decimal strings", {
  cols <- '[{"itemOID":"IT.T.D","name":"D","label":"D","dataType":"decimal","targetDataType":"decimal","length":8}]'
  # (the empty one is NA, told, and written as null)
  r <- capture_warnings(read_dataset_json(text = test_doc("json", rows = c('["0.1"]', '["1.03703703703703"]', '[""]', '["-0.62059999999999"]'),
                                                           columns = cols)))
  expect_match(r$warnings, "1 decimal value(s) are empty strings", fixed = TRUE)
  x <- r$value
  text <- write_dataset_json(x, encoding = "ndjson")
  expect_match(text, '["0.1"]', fixed = TRUE)
  expect_match(text, '["1.03703703703703"]', fixed = TRUE)
  expect_match(text, '["-0.62059999999999"]', fixed = TRUE)
  expect_match(text, "[null]", fixed = TRUE)
  attr(x, "problems") <- NULL
  expect_identical(r_strip_created(read_dataset_json(text = text)), r_strip_created(x))
})

test_that("the output goes to a file by extension or comes back as text or bytes", {
  x <- fresh_frame()
  for (ext in c(".json", ".ndjson", ".dsjc", ".JSON")) {
    out <- tempfile(fileext = ext)
    expect_invisible(write_dataset_json(x, out, name = "X"))
    expect_identical(nrow(read_dataset_json(out)), 2L)
  }
  expect_type(write_dataset_json(x, name = "X"), "character")
  expect_type(write_dataset_json(x, name = "X", encoding = "ndjson"), "character")
  bytes <- write_dataset_json(x, name = "X", encoding = "dsjc")
  expect_type(bytes, "raw")
  expect_identical(bytes[1:2], as.raw(c(0x1f, 0x8b)))
  expect_error(write_dataset_json(x, tempfile(fileext = ".csv")), "give `encoding`", class = "brenvolt_usage_error")
  out <- tempfile(fileext = ".csv")
  write_dataset_json(x, out, encoding = "ndjson", name = "X")
  expect_identical(nrow(read_dataset_json(out, encoding = "ndjson")), 2L)
  pretty <- write_dataset_json(x, name = "X", pretty = TRUE)
  expect_match(pretty, "\n    \"datasetJSONVersion\": \"1.1.0\"", fixed = TRUE)
  expect_error(write_dataset_json(x, name = "X", encoding = "dsjc", level = 11), "`level`")
  err <- expect_error(write_dataset_json(x, file.path(tempdir(), "missing-dir", "x.json"), name = "X"),
                      class = "brenvolt_write_error")
  expect_match(conditionMessage(err), "missing-dir", fixed = TRUE)
})

test_that("columns that cannot be written are refused with their name", {
  x <- data.frame(A = c(1, Inf))
  expect_error(write_dataset_json(x, name = "X"), "Column A holds infinite values", class = "brenvolt_usage_error")
  y <- data.frame(A = 1:2)
  y$L <- list(1, 2)
  expect_error(write_dataset_json(y, name = "X"), "Column L is of type list", class = "brenvolt_usage_error")
  expect_error(write_dataset_json(data.frame(A = 1), name = "X", decimal = "B"), "`decimal` names column")
  z <- data.frame(A = 1)
  # a time of day past midnight (a duration is a number: see the table of edits)
  z$T <- structure(25 * 3600, units = "secs", class = c("brenvolt_time", "difftime"))
  expect_error(write_dataset_json(z, name = "X"), "Column T holds times outside 00:00:00 to 23:59:59")
})

test_that("compression level 9 and the default level 6 read back the same", {
  x <- read_dataset_json(text = test_doc("json"))
  a <- write_dataset_json(x, encoding = "dsjc", datasetJSONCreationDateTime = "2020-01-01T00:00:00")
  b <- write_dataset_json(x, encoding = "dsjc", level = 6, datasetJSONCreationDateTime = "2020-01-01T00:00:00")
  expect_identical(read_dataset_json(a), read_dataset_json(b))
})

test_that("subsetting rows, which drops the columns' attributes, keeps their descriptions for writing", {
  x <- read_dataset_json(text = test_doc("json", rows = c('["a",1,1.5]', '["b",2,2]', '["c",3,3]')))
  want <- column_metadata(x)
  # a read frame's `[` keeps them; a plain data frame's drops them, and the frame's table serves
  expect_identical(attributes(x[x$N > 1, ]$ID), attributes(x$ID))
  sub <- as.data.frame(x)[x$N > 1, ]
  expect_null(attr(sub$ID, "label"))
  back <- read_dataset_json(text = write_dataset_json(sub))
  expect_identical(column_metadata(back), want)
  expect_identical(nrow(back), 2L)
  # a column changed on purpose is described afresh, without a warning
  sub$N <- as.character(sub$N)
  expect_silent(text <- write_dataset_json(sub))
  expect_identical(column_metadata(read_dataset_json(text = text))$dataType, c("string", "string", "double"))
  expect_identical(column_metadata(read_dataset_json(text = text))$label, want$label)
})

test_that("matrix, array, list and data-frame columns are refused by both writers and found by validation", {
  kinds <- list(
    list(value = function() matrix(1:4, 2),
         says = "Column A is a matrix of 2 columns; a Dataset-JSON column holds one value per row"),
    list(value = function() matrix(c("a", "b"), 2), says = "Column A is a matrix of 1 column;"),
    list(value = function() array(1:8, c(2, 2, 2)), says = "Column A is an array of 2 x 2 values per row"),
    list(value = function() list(1, "b"), says = "Column A is of type list"),
    list(value = function() data.frame(p = 1:2, q = c("x", "y")), says = "Column A is of type data.frame")
  )
  # the column first (a matrix was written as more rows than the frame has) and after another (it was
  # cut to its first column)
  frames <- list(first = function(v) { d <- data.frame(ID = 1:2); d$A <- v; d[c("A", "ID")] },
                 after = function(v) { d <- data.frame(ID = 1:2); d$A <- v; d })
  for (kind in kinds) {
    for (where in names(frames)) {
      d <- frames[[where]](kind$value())
      info <- paste(kind$says, where)
      expect_error(write_dataset_json(d, name = "X"), kind$says, fixed = TRUE, class = "brenvolt_usage_error",
                   info = info)
      dir <- withr::local_tempdir()
      out <- file.path(dir, "x.ndjson")
      expect_error(dataset_json_writer(out, d, name = "X"), kind$says, fixed = TRUE,
                   class = "brenvolt_usage_error", info = info)
      # a writer opened on plain columns, given a chunk that holds such a column
      plain <- d
      plain$A <- 1:2
      w <- dataset_json_writer(out, plain, name = "X")
      expect_error(w$write(d), kind$says, fixed = TRUE, class = "brenvolt_usage_error", info = info)
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(), info = info)
      v <- validate_dataset_json(d)
      expect_identical(v$severity, "error", info = info)
      expect_identical(v$where, "data frame", info = info)
      expect_match(v$message, kind$says, fixed = TRUE, info = info)
    }
  }
  # a date-time as POSIXlt is a list, but one value per row: written as POSIXct would be
  d <- data.frame(ID = 1:2)
  d$T <- as.POSIXlt(c("2024-01-01 10:00:00", "2024-01-02 11:30:00"), tz = "UTC")
  expect_identical(nrow(validate_dataset_json(d)), 0L)
  back <- read_dataset_json(text = write_dataset_json(d, name = "X"))
  expect_identical(as.vector(back$T), as.vector(as.POSIXct(d$T)))
})

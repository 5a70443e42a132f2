# Metadata through base R's everyday edits: what a read keeps (labels, itemOIDs, studyOID, ...) stays
# with the columns R keeps, a copy of a column is described afresh with a message, and what is lost
# is told with the way to take it back.

# the dataset attributes a write takes from the frame (the creation time and records are the write's)
kept_keys <- c("datasetJSONVersion", "fileOID", "dbLastModifiedDateTime", "originator", "sourceSystem",
               "studyOID", "metaDataVersionOID", "metaDataRef", "itemGroupOID", "name", "label")

own_metadata <- function(v) {
  a <- attributes(v)[intersect(names(attributes(v)), c("label", "itemOID", "dataType", "targetDataType",
                                                      "length", "displayFormat", "keySequence"))]
  a[order(names(a))]
}

test_that("everyday base R edits keep the metadata through a write and a read, in every encoding", {
  dm <- read_dataset_json(testdata_path("cdisc", "v1.1", "sdtm", "dm.json"))
  adsl <- read_dataset_json(testdata_path("cdisc", "v1.1", "adam", "adsl.json"))
  adtte <- read_dataset_json(testdata_path("cdisc", "v1.1", "adam", "adtte.json"))
  afresh <- function(col, of, ds) sprintf(paste0(
    "Described afresh, as they carry the metadata of another column: %s (metadata of %s, now itemOID IT.%s.%s). ",
    "Describe them with `column_metadata(x) <-` or `metadata =`."), col, of, ds, col)
  # what, source, edit, columns whose own metadata must be the source's, the message a write gives
  cases <- list(
    list("subset()", dm, function(x) subset(x, AGE > 70), names(dm), NULL),
    list("subset() with select", dm, function(x) subset(x, SEX == "F", select = c(USUBJID, AGE, RFSTDTC)),
         c("USUBJID", "AGE", "RFSTDTC"), NULL),
    list("x[i, j]", dm, function(x) x[x$ARMCD != "", c("STUDYID", "USUBJID", "ARMCD", "AGE")],
         c("STUDYID", "USUBJID", "ARMCD", "AGE"), NULL),
    list("x[, j] and x[j]", adsl, function(x) x[, 1:5][c(2, 1, 3)], names(adsl)[c(2, 1, 3)], NULL),
    list("ordered rows", adsl, function(x) x[order(x$AGE, decreasing = TRUE), ], names(adsl), NULL),
    list("head()", adtte, function(x) head(x, 7), names(adtte), NULL),
    list("rbind() of two subsets", dm, function(x) rbind(x[x$SEX == "F", ], x[x$SEX == "M", ]), names(dm), NULL),
    list("merge() with a derived table", adsl,
         function(x) merge(x, data.frame(USUBJID = x$USUBJID[1:20], NEWFL = "Y"), by = "USUBJID"),
         names(adsl), NULL),
    list("merge() of two read datasets", adtte,
         function(x) merge(x[c("USUBJID", "PARAMCD", "AVAL")], adsl[c("USUBJID", "HEIGHTBL")], by = "USUBJID"),
         c("USUBJID", "PARAMCD", "AVAL", "HEIGHTBL"), NULL),
    list("transform() with a copy of AGE", dm, function(x) transform(x, AGEMO = AGE * 12L),
         names(dm), afresh("AGEMO", "AGE", "DM")),
    list("within() with a copy of AGE", dm, function(x) within(x, AGEMO <- AGE * 12L),
         names(dm), afresh("AGEMO", "AGE", "DM")),
    list("a Date put in an SDTM --DTC column", dm,
         function(x) { x$RFSTDTC <- as.Date(x$RFSTDTC, optional = TRUE); x }, setdiff(names(dm), "RFSTDTC"), NULL)
  )
  encodings <- c("json", "ndjson", "dsjc")
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    what <- case[[1]]
    src <- case[[2]]
    edited <- case[[3]](src)
    from <- function(col) if (col %in% names(src)) src[[col]] else adsl[[col]]
    # kept in R: the class, the dataset's metadata and each kept column's own attributes
    expect_s3_class(edited, "dataset_json_frame")
    expect_identical(dataset_metadata(edited)[kept_keys], dataset_metadata(src)[kept_keys], info = what)
    for (col in case[[4]]) {
      expect_identical(own_metadata(edited[[col]]), own_metadata(from(col)), info = paste(what, col))
    }
    encoding <- encodings[[(k - 1L) %% 3L + 1L]]
    got <- capture_messages(write_dataset_json(edited, encoding = encoding))
    expect_identical(got$messages, if (is.null(case[[5]])) character() else case[[5]], info = what)
    found <- if (is.raw(got$value)) validate_dataset_json(got$value) else validate_dataset_json(text = got$value)
    expect_identical(found$message[found$severity == "error"], character(), info = what)
    back <- if (is.raw(got$value)) read_dataset_json(got$value) else read_dataset_json(text = got$value)
    # values and metadata as the edited frame has them
    expect_identical(names(back), names(edited), info = what)
    for (col in names(edited)) {
      e <- edited[[col]]
      # dates in a column without targetDataType "integer" come back as the ISO 8601 text written
      if (inherits(e, "Date") && is.character(back[[col]])) e <- format(e)
      expect_identical(as.vector(unclass(back[[col]])), as.vector(unclass(e)), info = paste(what, col))
    }
    expect_identical(column_metadata(back), column_metadata(edited), info = what)
    for (col in case[[4]]) {
      expect_identical(own_metadata(back[[col]]), own_metadata(from(col)), info = paste(what, col))
    }
    expect_identical(dataset_metadata(back)[kept_keys], dataset_metadata(src)[kept_keys], info = what)
    expect_identical(dataset_metadata(back)$records, nrow(edited), info = what)
  }
})

test_that("a copy of a column keeps no itemOID of its source, with a message, even in a plain data frame", {
  dm <- read_dataset_json(testdata_path("cdisc", "v1.1", "sdtm", "dm.json"))
  # data.frame() and cbind() make plain data frames: the dataset's metadata is gone
  for (plain in list(data.frame(dm[c("USUBJID", "AGE")], AGEMO = dm$AGE * 12L),
                     cbind(dm[c("USUBJID", "AGE")], AGEMO = dm$AGE * 12L))) {
    expect_false(inherits(plain, "dataset_json_frame"))
    got <- capture_messages(write_dataset_json(plain, name = "DM"))
    expect_identical(got$messages[[1]], paste0(
      "Described afresh, as they carry the metadata of another column: AGEMO (metadata of AGE, now itemOID ",
      "IT.DM.AGEMO). Describe them with `column_metadata(x) <-` or `metadata =`."))
    expect_match(got$messages[[2]], "^`x` has no dataset-level metadata .*: written with label \"DM\", itemGroupOID \"IG.DM\" and no studyOID")
    cols <- column_metadata(read_dataset_json(text = got$value))
    expect_identical(cols$itemOID, c("IT.DM.USUBJID", "IT.DM.AGE", "IT.DM.AGEMO"))
    expect_identical(cols$label, c("Unique Subject Identifier", "Age", "AGEMO"))
  }
})

test_that("metadata is taken back from the frame read: columns by name, the dataset's whole", {
  dm <- read_dataset_json(testdata_path("cdisc", "v1.1", "sdtm", "dm.json"))
  # a plain data frame of some columns, rows reordered: nothing of the metadata is left
  plain <- as.data.frame(lapply(dm[c("AGE", "USUBJID", "SEX")], as.vector), stringsAsFactors = FALSE)[18:1, ]
  plain$NEW <- "x"
  expect_null(attr(plain$AGE, "label"))
  # no warning for the columns `plain` does not have
  expect_silent(column_metadata(plain) <- column_metadata(dm))
  dataset_metadata(plain) <- dataset_metadata(dm)
  expect_s3_class(plain, "dataset_json_frame")
  expect_identical(own_metadata(plain$AGE), own_metadata(dm$AGE))
  when <- "2025-01-02T03:04:05"
  got <- capture_messages(write_dataset_json(plain, datasetJSONCreationDateTime = when))
  expect_identical(got$messages, character())
  want <- dm[18:1, c("AGE", "USUBJID", "SEX")]
  want$NEW <- "x"
  expect_identical(got$value, write_dataset_json(want, datasetJSONCreationDateTime = when))
  # a hand-made sheet still says which of its rows describe no column
  expect_warning(column_metadata(plain) <- data.frame(name = "AGEX", label = "Age"),
                 "The metadata describes column(s) that the data frame does not have: AGEX", fixed = TRUE)
})

test_that("R dates put in a text or date column keep the column's type, or say what it becomes", {
  dm <- read_dataset_json(testdata_path("cdisc", "v1.1", "sdtm", "dm.json"))
  ts <- read_dataset_json(testdata_path("cdisc", "v1.1", "sdtm", "ts.json"))
  x <- dm
  x$RFSTDTC <- as.Date(x$RFSTDTC, optional = TRUE)
  x$RFENDTC <- as.POSIXct(x$RFENDTC, tz = "UTC", format = "%Y-%m-%d")
  got <- capture_messages(write_dataset_json(x))
  expect_identical(got$messages, paste0("Column RFENDTC holds R datetimes: written as dataType \"datetime\" with ",
                                        "targetDataType \"integer\", not \"date\"."))
  cols <- as.data.frame(column_metadata(read_dataset_json(text = got$value, dates = FALSE)))
  expect_identical(cols[cols$name %in% c("RFSTDTC", "RFENDTC"), c("dataType", "targetDataType")],
                   data.frame(dataType = c("date", "datetime"), targetDataType = c(NA, "integer"),
                              row.names = 5:6, stringsAsFactors = FALSE))
  # the same text as the file had (as.Date() made the empty ones NA, written as null)
  want <- dm$RFSTDTC
  want[!nzchar(want)] <- NA
  expect_identical(read_dataset_json(text = got$value)$RFSTDTC, want)
  # a string column given dates stays a string column of ISO 8601 text
  y <- ts
  at <- which(grepl("^\\d{4}-\\d{2}-\\d{2}$", y$TSVAL))
  y <- y[at, ]
  y$TSVAL <- as.Date(y$TSVAL)
  got <- capture_messages(write_dataset_json(y))
  expect_identical(got$messages, character())
  back <- read_dataset_json(text = got$value)
  expect_identical(attr(back$TSVAL, "dataType"), "string")
  expect_null(attr(back$TSVAL, "targetDataType"))
  expect_identical(as.vector(back$TSVAL), as.vector(ts$TSVAL[at]))
})

test_that("a define that disagrees with the transport file says so once; the file's formats stay", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("haven")
  define <- testdata_path("cdisc", "v1.1", "adam", "define.xml")
  xpt <- testdata_path("cdisc", "v1.1", "adam", "adtte.xpt")
  got <- capture_messages(xpt_to_dataset_json(xpt, define = define))
  expect_identical(got$messages, paste0(
    "The define describes ADTTE otherwise than the data frame; the define's metadata is written: ",
    "PARAM length 32 (define: 100); PARAMCD length 4 (define: 8); ",
    "STARTDT label \"Time-to-Event Origin Date for Subject\" (define: \"Time to Event Origin Date for Subject\"); ",
    "SRCDOM label \"Source Data\" (define: \"Source Domain\")."))
  ours <- column_metadata(read_dataset_json(text = got$value))
  plain <- column_metadata(read_dataset_json(text = xpt_to_dataset_json(xpt)))
  # every SAS format of the transport file, the define's where it has one (it agrees with the file)
  expect_identical(ours$displayFormat, plain$displayFormat)
  expect_identical(sum(!is.na(ours$displayFormat)), 22L)
  expect_identical(ours$label[ours$name == "SRCDOM"], "Source Domain")
  expect_identical(ours$length[ours$name == "PARAM"], 100L)
})

test_that("transport files: no invented dataset label, and no text beyond 200 bytes", {
  skip_if_not_installed("haven")
  xpt <- tempfile(fileext = ".xpt")
  haven::write_xpt(data.frame(A = c("x", "yy"), B = 1:2), xpt, version = 5, name = "NOLAB")
  json <- xpt_to_dataset_json(xpt)
  expect_identical(dataset_metadata(read_dataset_json(text = json))$label, "")
  expect_identical(nrow(validate_dataset_json(text = json)), 0L)
  file <- tempfile(fileext = ".json")
  writeLines(json, file)
  again <- tempfile(fileext = ".xpt")
  dataset_json_to_xpt(file, again)
  expect_null(attr(haven::read_xpt(again), "label"))
  # a labelled member keeps its label both ways
  haven::write_xpt(data.frame(A = "x"), xpt, version = 5, name = "LAB", label = "Labelled")
  expect_identical(dataset_metadata(read_dataset_json(text = xpt_to_dataset_json(xpt)))$label, "Labelled")
  long <- data.frame(A = c("short", strrep("\u00e9", 101), strrep("y", 200)), B = c(1, 2, 3), stringsAsFactors = FALSE)
  writeLines(write_dataset_json(long, name = "LONG"), file)
  expect_error(dataset_json_to_xpt(file, again),
               "transport files hold text of at most 200 bytes: column A row 2 (202 bytes)", fixed = TRUE,
               class = "brenvolt_write_error")
  expect_identical(attr(haven::read_xpt(again), "label"), NULL)
})

test_that("a copied or renamed column does not keep the metadata of its source", {
  x <- read_dataset_json(text = test_doc("json"))
  x$N2 <- x$N * 2L
  expect_identical(attr(x$N2, "itemOID"), "IT.T.N")
  expect_message(text <- write_dataset_json(x),
                 "Described afresh, as they carry the metadata of another column: N2 (metadata of N, now itemOID IT.T.N2)",
                 fixed = TRUE)
  cols <- column_metadata(read_dataset_json(text = text))
  expect_identical(as.list(cols[4, c("itemOID", "name", "label", "dataType")]),
                   list(itemOID = "IT.T.N2", name = "N2", label = "N2", dataType = "integer"))
  expect_identical(nrow(validate_dataset_json(text = text)), 0L)
  # a renamed column, and a copy that lost its attributes by row subsetting, alike
  y <- read_dataset_json(text = test_doc("json"))
  names(y)[names(y) == "X"] <- "XNEW"
  expect_message(cols <- column_metadata(read_dataset_json(text = write_dataset_json(y))), "XNEW (metadata of X,",
                 fixed = TRUE)
  expect_identical(cols$itemOID, c("IT.T.ID", "IT.T.N", "IT.T.XNEW"))
  expect_identical(cols$label, c("Identifier", "Count", "XNEW"))
  # metadata given for the column describes it, without a message
  expect_silent(column_metadata(x) <- data.frame(name = "N2", itemOID = "IT.T.N2", label = "Twice the count"))
  expect_identical(column_metadata(x)$label[[4]], "Twice the count")
  expect_silent(write_dataset_json(x))
  expect_silent(write_dataset_json(y, metadata = data.frame(name = "XNEW", label = "Value")))
})

test_that("a kept length shorter than the longest value is raised, with a warning", {
  x <- read_dataset_json(text = test_doc("json"))
  x$ID[2] <- "b\u00e4\u00e4\u00e4\u00e4"
  expect_warning(text <- write_dataset_json(x),
                 "Column ID: length 4 is shorter than its longest value (5 characters); written as 5", fixed = TRUE)
  expect_identical(column_metadata(read_dataset_json(text = text))$length[[1]], 5L)
  expect_identical(nrow(validate_dataset_json(text = text)), 0L)
  # characters count, not bytes
  x$ID[2] <- "\u00e4\u00e4\u00e4\u00e4"
  expect_silent(write_dataset_json(x))
})

test_that("metadata the standard does not allow is refused before anything is written", {
  plain <- function() {
    x <- data.frame(ID = c("a", "b"), N = 1:2, X = c(1.5, 2), D = c("2024-01-02", "2024-02"),
                    stringsAsFactors = FALSE)
    attr(x$ID, "keySequence") <- 1L
    x
  }
  cases <- list(
    list("duplicated names", function(x) { names(x)[2] <- "ID"; x }, list(),
         "the name ID is used by columns 1, 2: give each column its own name, e.g. names(x) <- make.unique(names(x))"),
    list("empty name", function(x) { names(x)[3] <- ""; x }, list(),
         "column(s) 3 have no name: name them, e.g. names(x)[3] <- \"NEWNAME\""),
    list("duplicated itemOIDs", function(x) { attr(x$N, "itemOID") <- "IT.T.X"; attr(x$X, "itemOID") <- "IT.T.X"; x }, list(),
         "columns: itemOID \"IT.T.X\" is used by 2 columns (2, 3): correct the column metadata with `column_metadata(x) <-` or `metadata =`"),
    list("empty itemOID", function(x) { attr(x$N, "itemOID") <- ""; x }, list(), "columns[2] N: `itemOID` is empty"),
    list("duplicated keySequence", function(x) { attr(x$N, "keySequence") <- 1L; x }, list(),
         "columns: `keySequence` 1 is used by 2 columns (ID, N)"),
    list("length below 1", function(x) { attr(x$N, "length") <- 0L; x }, list(), "columns[2] N: `length` is 0, below 1"),
    list("empty studyOID", identity, list(studyOID = ""),
         "top level: `studyOID` is empty: give it as an argument of write_dataset_json() or with `dataset_metadata(x) <-`"),
    list("date-time", identity, list(dbLastModifiedDateTime = "2024-01-02"),
         "top level: `dbLastModifiedDateTime` is \"2024-01-02\", not an ISO 8601 date-time with seconds"),
    list("decimal text", function(x) { x$N <- c("1.5", "n/a"); attr(x$N, "dataType") <- "decimal"; x }, list(),
         "column N: 1 value(s) are not decimal numbers (\"n/a\"): give it dataType \"string\"")
  )
  for (case in cases) {
    out <- tempfile(fileext = ".json")
    err <- expect_error(do.call(write_dataset_json, c(list(case[[2]](plain()), out, name = "T"), case[[3]])),
                        class = "brenvolt_metadata_error", info = case[[1]])
    expect_true(grepl(case[[4]], conditionMessage(err), fixed = TRUE), info = paste(case[[1]], conditionMessage(err)))
    expect_match(conditionMessage(err), "^Cannot write: the metadata would not make valid Dataset-JSON.\n\\* ")
    expect_false(file.exists(out), info = case[[1]])
  }
  # text under a numeric-date targetDataType is written as it stands, with a warning: a read and a
  # write never lose a date cell
  x <- plain()
  attr(x$D, "dataType") <- "date"
  attr(x$D, "targetDataType") <- "integer"
  out <- tempfile(fileext = ".json")
  expect_warning(write_dataset_json(x, out, name = "T"),
                 "column D: 1 value(s) are not ISO 8601 dates (\"2024-02\") although targetDataType is \"integer\"; they are written as they are",
                 fixed = TRUE)
  expect_identical(as.vector(read_dataset_json(out, dates = FALSE)$D), as.vector(x$D))
  # every problem at once
  x <- plain()
  attr(x$N, "keySequence") <- 1L
  attr(x$N, "length") <- 0L
  err <- expect_error(write_dataset_json(x, name = "T", studyOID = ""), class = "brenvolt_metadata_error")
  expect_length(err$problems, 3L)
  # a `decimal` flag on a column without numbers
  expect_error(write_dataset_json(plain(), name = "T", decimal = c("X", "ID")),
               "`decimal` names column(s) that are not numbers: ID. Decimal columns are written from numbers; convert them first, e.g. x$ID <- as.numeric(x$ID), or leave them out of `decimal`.",
               fixed = TRUE, class = "brenvolt_usage_error")
  expect_error(write_dataset_json(data.frame(D = Sys.Date()), name = "T", decimal = "D"), "not numbers: D")
})

test_that("the validator still reports a data frame's problems one by one", {
  x <- read_dataset_json(text = test_doc("json"))
  attr(x$N, "keySequence") <- 1L
  v <- validate_dataset_json(x)
  expect_identical(v$message, "`keySequence` 1 is used by 2 columns (ID, N)")
})

test_that("column_metadata<- applies a spreadsheet by name, NA leaving a piece out", {
  x <- read_dataset_json(text = test_doc("json"))
  sheet <- data.frame(name = c("X", "ID"), label = c("Result", "Subject"), displayFormat = c("8.3", ""),
                      keySequence = c(NA, 2L), stringsAsFactors = FALSE)
  expect_silent(column_metadata(x) <- sheet)
  want <- data.frame(itemOID = c("IT.T.ID", "IT.T.N", "IT.T.X"), name = c("ID", "N", "X"),
                     label = c("Subject", "Count", "Result"), dataType = c("string", "integer", "double"),
                     targetDataType = NA_character_, length = c(4L, NA, NA),
                     displayFormat = c(NA, NA, "8.3"), keySequence = c(2L, NA, NA), stringsAsFactors = FALSE)
  expect_identical(as.data.frame(column_metadata(x)), want)
  expect_identical(attr(x$X, "label"), "Result")
  # kept with the frame as well: subsetting rows drops the columns' attributes, not the metadata
  expect_identical(as.data.frame(column_metadata(x[2, ])), want)
  back <- read_dataset_json(text = write_dataset_json(x[2, ]))
  expect_identical(as.data.frame(column_metadata(back)), want)
  # what column_metadata() returns goes back unchanged
  y <- x
  expect_silent(column_metadata(y) <- column_metadata(x))
  expect_identical(y, x)
})

test_that("a spreadsheet describes a plain data frame completely, types included", {
  x <- data.frame(USUBJID = c("01-001", "01-002"), AVAL = c(1.25, 3), ADT = as.Date(c("2024-01-02", NA)),
                  stringsAsFactors = FALSE)
  sheet <- data.frame(
    name = c("USUBJID", "AVAL", "ADT"), itemOID = c("IT.LB.USUBJID", "IT.LB.AVAL", "IT.LB.ADT"),
    label = c("Unique Subject Identifier", "Analysis Value", "Analysis Date"),
    dataType = c("string", "decimal", "date"), targetDataType = c(NA, "decimal", "integer"),
    length = c(11, NA, NA), displayFormat = c(NA, NA, "DATE9."), keySequence = c(1, NA, NA),
    stringsAsFactors = FALSE)
  column_metadata(x) <- sheet
  text <- write_dataset_json(x, name = "LB")
  back <- read_dataset_json(text = text)
  got <- as.data.frame(column_metadata(back))
  sheet$length <- as.integer(sheet$length)
  sheet$keySequence <- as.integer(sheet$keySequence)
  expect_identical(got, sheet[names(got)])
  expect_match(text, '["01-001","1.25","2024-01-02"]', fixed = TRUE)
  expect_identical(nrow(validate_dataset_json(text = text)), 0L)
  # and the same through write_dataset_json(metadata =), which leaves the data frame alone
  plain <- data.frame(USUBJID = c("01-001", "01-002"), AVAL = c(1.25, 3), ADT = as.Date(c("2024-01-02", NA)),
                      stringsAsFactors = FALSE)
  expect_identical(write_dataset_json(plain, name = "LB", metadata = sheet, datasetJSONCreationDateTime = "2024-01-01T00:00:00"),
                   write_dataset_json(x, name = "LB", datasetJSONCreationDateTime = "2024-01-01T00:00:00"))
  expect_null(attr(plain$AVAL, "label"))
})

test_that("metadata = applies after define, and both leave the undescribed columns as they are", {
  x <- read_dataset_json(text = test_doc("json"))
  got <- capture_warnings(text <- write_dataset_json(x, metadata = data.frame(name = c("N", "Z"), label = c("Number", "z"))))
  expect_identical(got$warnings, "The metadata describes column(s) that the data frame does not have: Z")
  expect_identical(column_metadata(read_dataset_json(text = text))$label, c("Identifier", "Number", "Value"))
  # rows of a define's table for several datasets: those of the dataset written
  many <- data.frame(dataset = c("T", "T", "T", "OTHER"), name = c("ID", "N", "X", "ID"),
                     label = c("a", "b", "c", "other"))
  cols <- column_metadata(read_dataset_json(text = write_dataset_json(x, metadata = many)))
  expect_identical(cols$label, c("a", "b", "c"))
  column_metadata(x) <- many
  expect_identical(column_metadata(x)$label, c("a", "b", "c"))
})

test_that("metadata tables that cannot be applied are refused with what to do", {
  x <- read_dataset_json(text = test_doc("json"))
  cases <- list(
    list(list(1), "must be a data frame with one row per column"),
    list(data.frame(label = "a"), "needs a `name` column"),
    list(data.frame(name = "ID", Origin = "CRF"), "column(s) that are no column metadata: Origin. Keep only name"),
    list(data.frame(name = c("ID", "ID"), label = c("a", "b")), "names column(s) more than once: ID; keep one row per column"),
    list(data.frame(name = c("ID", NA), label = c("a", "b")), "`name` is missing in row(s) 2"),
    list(data.frame(name = "ID", length = 0), "`length` must hold whole numbers from 1 to 2147483647 (or NA), not as in row(s) 1"),
    list(data.frame(name = "ID", keySequence = 1.5), "`keySequence` must hold whole numbers"),
    list(data.frame(name = c("ID", "N"), length = c(8, 1e10)), "`length` must hold whole numbers from 1 to 2147483647 (or NA), not as in row(s) 2"),
    list(data.frame(name = "ID", label = 3), "`label` must hold text, not numeric"),
    list(data.frame(name = "ID", dataType = "text"), "dataType \"text\" of ID is not one of string, integer"),
    list(data.frame(name = "ID", targetDataType = "date"), "targetDataType \"date\" of ID is not \"integer\" or \"decimal\""),
    list(data.frame(dataset = c("A", "B"), name = c("ID", "ID")), "has no rows for the dataset T (it has A, B)")
  )
  for (case in cases) {
    expect_error(column_metadata(x) <- case[[1]], case[[2]], fixed = TRUE, class = "brenvolt_usage_error")
    expect_error(write_dataset_json(x, metadata = case[[1]]), case[[2]], fixed = TRUE,
                 class = "brenvolt_usage_error")
  }
  plain <- data.frame(ID = "a")
  expect_error(column_metadata(plain) <- data.frame(dataset = c("A", "B"), name = c("ID", "ID")),
               "describes several datasets (A, B); keep the rows of one", fixed = TRUE)
})

test_that("dataset and column metadata print as the command line's summary shows them", {
  text <- test_doc("json", extra = '"studyOID":"S\\u001b[2K1","sourceSystem":{"name":"SAS","version":"9.4"},')
  x <- read_dataset_json(text = text)
  src <- r_write_file(text, ".json")
  summary <- NULL
  utils::capture.output(summary <- utils::capture.output(brenvolt:::cli_main(c("summary", src))), type = "message")
  meta <- dataset_metadata(x)
  printed <- utils::capture.output(shown <- print(meta))
  expect_identical(shown, meta)
  expect_identical(printed, format(meta))
  expect_identical(printed[[1]], "<dataset metadata> T")
  # the attributes' lines are the summary's, the control character escaped
  expect_identical(printed[-1], summary[seq(2L, length(printed))])
  expect_true(sprintf("  %-28s %s", "sourceSystem", "SAS 9.4") %in% printed)
  expect_true(sprintf("  %-28s %s", "studyOID", "S\\x1b[2K1") %in% printed)
  cols <- column_metadata(x)
  printed <- utils::capture.output(print(cols))
  expect_identical(printed, c(
    "<column metadata> 3 column(s)",
    " name dataType target length format key itemOID label",
    " ID   string          4             1   IT.T.ID Identifier",
    " N    integer                           IT.T.N  Count",
    " X    double                            IT.T.X  Value"))
  expect_identical(format(cols), printed)
  # a selection of its columns is the data frame it is
  expect_identical(utils::capture.output(print(cols[, c("name", "label")])),
                   utils::capture.output(print(as.data.frame(cols)[, c("name", "label")])))
})

# The edits clinical programmers make every day, through a write and back: the metadata written
# stays true to the values, the write says what it changed, and the file validates clean.

adsl_frame <- function() read_dataset_json(testdata_path("cdisc", "v1.1", "adam", "adsl.json"))

test_that("everyday edits are written with metadata that fits them, say so, and validate clean", {
  adsl <- adsl_frame()
  cases <- list(
    list("fractions added to an integer column",
         function(x) { x$AGE <- x$AGE + 0.5; x }, "AGE", "double", NULL,
         "Column AGE holds fractions: written as dataType \"double\", not \"integer\"."),
    list("a duration in days (TRTEDT - TRTSDT + 1)",
         function(x) { x$TRTDURD <- x$TRTEDT - x$TRTSDT + 1; x }, "TRTDURD", "integer", 182L,
         "Column TRTDURD is a difftime: written as numbers of days."),
    list("a duration in minutes is no time of day",
         function(x) { x$WAIT <- as.difftime(rep(30, nrow(x)), units = "mins"); x }, "WAIT", "integer", 30L,
         "Column WAIT is a difftime: written as numbers of minutes."),
    list("a duration with fractions",
         function(x) { x$HRS <- as.difftime(rep(1.5, nrow(x)), units = "hours"); x }, "HRS", "double", 1.5,
         "Column HRS is a difftime: written as numbers of hours."),
    list("a metadata sheet that makes a number column text",
         function(x) { column_metadata(x) <- data.frame(name = "AGE", dataType = "string"); x },
         "AGE", "string", "63", NULL),
    list("a metadata sheet that makes a number column decimal",
         function(x) { column_metadata(x) <- data.frame(name = "BMIBL", dataType = "decimal"); x },
         "BMIBL", "decimal", 25.1, NULL),
    list("rows dropped", function(x) x[x$AGE > 80, ], "AGE", "integer", NULL, NULL),
    list("columns subset with [, which keeps the dataset's metadata",
         function(x) x[, 1:5], "USUBJID", "string", NULL, NULL),
    list("a plain data frame made of its columns, which drops the dataset's metadata",
         function(x) data.frame(x[, 1:5], N = 1L), "USUBJID", "string", NULL,
         paste0("`x` has no dataset-level metadata (data.frame(), cbind() and a plain data frame's `[` drop it): ",
                "written with name \"EDITED\", label \"EDITED\", itemGroupOID \"IG.EDITED\" and no studyOID, ",
                "metaDataVersionOID, fileOID, originator, sourceSystem; columns described from their names and ",
                "types alone: N. Take it from the data frame read: ",
                "`dataset_metadata(x) <- dataset_metadata(<the data frame read>)`, and ",
                "`column_metadata(x) <- column_metadata(<the data frame read>)` for the columns it has."))
  )
  for (case in cases) {
    edited <- case[[2]](adsl)
    got <- capture_messages(write_dataset_json(edited))
    if (is.null(case[[6]])) {
      expect_identical(got$messages, character(), label = case[[1]])
    } else {
      expect_true(case[[6]] %in% got$messages, label = paste(case[[1]], "says:", case[[6]]))
    }
    back <- read_dataset_json(text = got$value)
    expect_identical(attr(back[[case[[3]]]], "dataType"), case[[4]], label = case[[1]])
    if (!is.null(case[[5]])) expect_identical(as.vector(back[[case[[3]]]][[1]]), case[[5]], label = case[[1]])
    expect_identical(dataset_metadata(back)$records, nrow(edited), label = case[[1]])
    expect_identical(validate_dataset_json(text = got$value)$message, character(), label = case[[1]])
    expect_identical(suppressMessages(validate_dataset_json(edited))$message, character(), label = case[[1]])
  }
})

test_that("a date computed mid-day is refused naming the column and rows, never cut to its day", {
  adsl <- adsl_frame()
  adsl$MIDDT <- adsl$TRTSDT + as.numeric(adsl$TRTEDT - adsl$TRTSDT) / 2
  mid <- which(as.numeric(adsl$MIDDT) %% 1 != 0)
  expect_gt(length(mid), 0L)
  said <- sprintf("Column MIDDT holds dates with a time of day (rows %s", paste(head(mid, 5L), collapse = ", "))
  expect_error(write_dataset_json(adsl), said, fixed = TRUE, class = "brenvolt_usage_error")
  v <- validate_dataset_json(adsl)
  expect_identical(v$severity, "error")
  expect_match(v$message, said, fixed = TRUE)
  # rounded, it is written
  adsl$MIDDT <- round(adsl$MIDDT)
  expect_no_error(write_dataset_json(adsl))
})

test_that("fractions a file gave an integer column still round-trip as integer", {
  adadas <- suppressWarnings(read_dataset_json(testdata_path("cdisc", "v1.1", "adam", "adadas.dsjc")))
  widened <- unique(problems(adadas)$column[problems(adadas)$kind == "int_fraction"])
  expect_true(length(widened) > 0)
  got <- capture_messages(text <- write_dataset_json(adadas))
  expect_identical(got$messages, character())
  back <- suppressWarnings(read_dataset_json(text = text))
  for (col in widened) {
    expect_identical(attr(back[[col]], "dataType"), "integer")
    expect_identical(back[[col]], adadas[[col]])
  }
})

test_that("records follows the rows; dataset attributes are checked when assigned", {
  adsl <- adsl_frame()
  sub <- adsl[adsl$SEX == "F", ]
  expect_identical(dataset_metadata(sub)$records, nrow(sub))
  expect_identical(dataset_metadata(testdata_path("cdisc", "v1.1", "adam", "adsl.json"))$records, 254L)
  meta <- dataset_metadata(adsl)
  cases <- list(
    list(list(studyOID = 123), "`studyOID` must be a single string."),
    list(list(label = c("a", "b")), "`label` must be a single string."),
    list(list(name = NA_character_), "`name` must be a single string."),
    list(list(sourceSystem = list(name = "SAS")), "`sourceSystem` must hold the strings `name` and `version`.")
  )
  for (case in cases) {
    value <- meta
    value[names(case[[1]])] <- case[[1]]
    expect_error(dataset_metadata(adsl) <- value, case[[2]], fixed = TRUE, class = "brenvolt_usage_error")
  }
  # a kept whole number R's integer cannot hold is refused, not dropped
  x <- adsl
  attr(x$USUBJID, "length") <- 1e10
  expect_error(write_dataset_json(x), "Column USUBJID: `length` is 1e+10; it must be a whole number from 1 to 2147483647.",
               fixed = TRUE, class = "brenvolt_usage_error")
})

test_that("extension attributes and numbers R's integer cannot hold come back on a write as read", {
  path <- testdata_path("cdisc", "v1.1", "extensions", "extended_dataset.json")
  x <- suppressWarnings(read_dataset_json(path))
  text <- write_dataset_json(x, pretty = TRUE)
  back <- suppressWarnings(read_dataset_json(text = text))
  expect_identical(attr(back, "dataset_json")$extensions, attr(x, "dataset_json")$extensions)
  expect_match(attr(x, "dataset_json")$extensions, '^\\{"isReferenceData":false,"sourceSystem":\\{"systemExtensions":\\[')
  expect_match(text, '"isReferenceData": false,\n    "columns"', fixed = TRUE)
  doc <- test_doc("json", extra = '"vendor":{"k":[1,2.50]},', columns = paste0(
    '[{"itemOID":"IT.T.ID","name":"ID","label":"ID","dataType":"string","length":1e10,"codelist":"C1"},',
    '{"itemOID":"IT.T.N","name":"N","label":"N","dataType":"integer"},',
    '{"itemOID":"IT.T.X","name":"X","label":"X","dataType":"double"}]'))
  y <- read_dataset_json(text = doc)
  for (kept in list(y, y[2:1, ], read_dataset_json(text = doc, col_select = c("X", "ID")))) {
    out <- write_dataset_json(kept, encoding = "ndjson")
    # the values as read (a number's spelling is yyjson's: 2.50 is 2.5)
    expect_match(out, '"vendor":{"k":[1,2.5]}', fixed = TRUE)
    expect_match(out, '"name":"ID","label":"ID","dataType":"string","length":10000000000.0,"codelist":"C1"}', fixed = TRUE)
  }
  # a column described afresh does not take another's extensions
  z <- y
  z$ID2 <- z$ID
  expect_no_match(suppressMessages(write_dataset_json(z[c("ID2", "N")], name = "T")), "codelist", fixed = TRUE)
})

date_doc <- function(type, values, target = '"targetDataType":"integer",') {
  cols <- paste0('[{"itemOID":"IT.T.D","name":"D","label":"D","dataType":"', type, '",', target,
                 '"displayFormat":"E8601."}]')
  rows <- vapply(values, function(v) if (is.na(v)) "[null]" else paste0('["', v, '"]'), "")
  r_doc_json(rows = rows, columns = cols)
}

test_that("full ISO 8601 values become Date, POSIXct (UTC) and time of day", {
  cases <- list(
    list("date", c("2024-03-02", "1960-01-01", NA), as.Date(c("2024-03-02", "1960-01-01", NA))),
    list("datetime", c("2024-03-02T09:00:00", "1999-12-31T23:59:59.250", "2024-03-02T10:00:00+01:00",
                       "2024-03-02T09:00:00Z"),
         as.POSIXct(c("2024-03-02 09:00:00", "1999-12-31 23:59:59.25", "2024-03-02 09:00:00",
                      "2024-03-02 09:00:00"), tz = "UTC")),
    list("time", c("00:00:00", "09:30:15", "23:59:59.5", NA), c(0, 34215, 86399.5, NA))
  )
  for (case in cases) {
    x <- read_dataset_json(text = date_doc(case[[1]], case[[2]]))$D
    expect_equal(as.numeric(x), as.numeric(case[[3]]), info = case[[1]])
    expect_identical(attr(x, "label"), "D")
    expect_identical(attr(x, "displayFormat"), "E8601.")
  }
  x <- read_dataset_json(text = date_doc("datetime", "2024-03-02T09:00:00"))$D
  expect_s3_class(x, "POSIXct")
  expect_identical(attr(x, "tzone"), "UTC")
  expect_s3_class(read_dataset_json(text = date_doc("date", "2024-03-02"))$D, "Date")
  expect_s3_class(read_dataset_json(text = date_doc("time", "09:00:00"))$D, c("hms", "difftime"))
  expect_identical(units(read_dataset_json(text = date_doc("time", "09:00:00"))$D), "secs")
})

test_that("values that are not full ISO 8601 become NA with one warning that counts them", {
  cases <- list(
    list("date", c("2024-03", "2024-02-30", "2024-03-02", "", "02MAR2024"), 3),
    list("datetime", c("2024-03-02T09:00", "2024-03-02", "2024-03-02T25:00:00", "2024-03-02T09:00:00"), 3),
    list("time", c("09:00", "24:00:00", "9:00:00", "09:00:00"), 3)
  )
  for (case in cases) {
    r <- capture_warnings(read_dataset_json(text = date_doc(case[[1]], case[[2]])))
    expect_identical(r$warnings, sprintf(
      "%d date/time value(s) in column(s) D were not full ISO 8601 and were set to NA", case[[3]]),
      info = case[[1]])
    expect_identical(sum(is.na(r$value$D)), sum(case[[2]] != "" & !is.na(case[[2]])) - 1L + sum(case[[2]] == ""))
  }
})

test_that("dates = FALSE, other targets and date-like strings stay character", {
  expect_identical(as.vector(read_dataset_json(text = date_doc("date", "2024-03-02"), dates = FALSE)$D),
                   "2024-03-02")
  expect_type(read_dataset_json(text = date_doc("date", "2024", target = ""))$D, "character")
  expect_type(read_dataset_json(text = date_doc("datetime", "2024-03-02T09:00:00", target = ""))$D,
              "character")
})

test_that("dates are written back as the text they were read from", {
  cases <- list(
    list("date", c("2024-03-02", "1900-02-28", NA)),
    list("datetime", c("2024-03-02T09:00:00", "2024-03-02T09:00:01", NA)),
    list("datetime", c("2024-03-02T09:00:00.125Z", "2024-03-02T09:00:00.500Z")),
    list("datetime", c("2024-03-02T10:00:00+01:00", "2023-12-31T23:30:00+01:00")),
    list("datetime", c("2024-03-02T04:00:00-05:30")),
    list("time", c("09:00:00", "23:59:59", NA)),
    list("time", c("09:00:00.25", "10:00:00.50"))
  )
  for (case in cases) {
    doc <- date_doc(case[[1]], case[[2]])
    x <- read_dataset_json(text = doc)
    back <- read_dataset_json(text = write_dataset_json(x), dates = FALSE)$D
    expect_identical(as.vector(back), case[[2]], info = paste(case[[2]], collapse = " "))
  }
})

test_that("R date classes without metadata are written as ISO 8601 with a numeric target", {
  x <- data.frame(D = as.Date("2024-03-02"), DT = as.POSIXct("2024-03-02 09:00:00", tz = "UTC"),
                  ZT = as.POSIXct("2024-07-02 09:00:00", tz = "Europe/Zurich"),
                  FT = as.POSIXct(1.5, origin = "1970-01-01", tz = "UTC"))
  x$T <- structure(3723, units = "secs", class = c("hms", "difftime"))
  x$M <- as.difftime(90, units = "mins")
  y <- read_dataset_json(text = write_dataset_json(x, name = "T"), dates = FALSE)
  expect_identical(vapply(y, as.vector, ""), c(D = "2024-03-02", DT = "2024-03-02T09:00:00",
                                               ZT = "2024-07-02T09:00:00+02:00", FT = "1970-01-01T00:00:01.5",
                                               T = "01:02:03", M = "01:30:00"))
  cols <- column_metadata(x)
  expect_identical(cols$dataType, c("date", "datetime", "datetime", "datetime", "time", "time"))
  expect_identical(cols$targetDataType, rep("integer", 6))
  z <- read_dataset_json(text = write_dataset_json(x, name = "T"))
  expect_equal(as.numeric(z$ZT), as.numeric(x$ZT))
  expect_equal(as.numeric(z$M), 5400)
})

date_doc <- function(type, values, target = '"targetDataType":"integer",') {
  cols <- paste0('[{"itemOID":"IT.T.D","name":"D","label":"D","dataType":"', type, '",', target,
                 '"displayFormat":"E8601."}]')
  rows <- vapply(values, function(v) if (is.na(v)) "[null]" else paste0('["', v, '"]'), "")
  test_doc("json", rows = rows, columns = cols)
}

read_quietly <- function(...) suppressMessages(read_dataset_json(...))

test_that("values R's classes hold exactly become Date, POSIXct (UTC) and time of day", {
  utc <- function(...) as.numeric(as.POSIXct(c(...), tz = "UTC"))
  cases <- list(
    list("date", c("2024-03-02", "1960-01-01", NA), as.numeric(as.Date(c("2024-03-02", "1960-01-01", NA)))),
    list("date", c("0001-01-01", "0999-12-31", "0000-02-29"), c(-719162, -354286, -719469)),
    list("datetime", c("2024-03-02T09:00:00", "1999-12-31T23:59:59"), utc("2024-03-02 09:00:00", "1999-12-31 23:59:59")),
    list("datetime", c("2024-03-02T09:00:00.250", "1999-12-31T23:59:59.500"),
         utc("2024-03-02 09:00:00", "1999-12-31 23:59:59") + c(0.25, 0.5)),
    list("datetime", c("2024-03-02T10:00:00+01:00", "2024-03-02T04:30:00+01:00"),
         utc("2024-03-02 09:00:00", "2024-03-02 03:30:00")),
    list("datetime", c("2024-03-02T09:00:00Z", NA), utc("2024-03-02 09:00:00", NA)),
    list("datetime", c("2024-07-01T10:00", "2024-07-01T23:59"), utc("2024-07-01 10:00:00", "2024-07-01 23:59:00")),
    list("datetime", c("2024-07-01T05:00-05", "2024-07-01T06:30-05"), utc("2024-07-01 10:00:00", "2024-07-01 11:30:00")),
    list("datetime", c("2024-07-01T10", "2024-07-01T23"), utc("2024-07-01 10:00:00", "2024-07-01 23:00:00")),
    list("datetime", "0001-01-01T00:00:00", -62135596800),
    list("time", c("00:00:00", "09:30:15", NA), c(0, 34215, NA)),
    list("time", c("23:59:59.5", "00:00:00.0"), c(86399.5, 0)),
    list("time", c("10:00", "23:59"), c(36000, 86340))
  )
  for (case in cases) {
    x <- read_dataset_json(text = date_doc(case[[1]], case[[2]]))$D
    info <- paste(case[[2]], collapse = " ")
    expect_equal(as.numeric(x), case[[3]], info = info)
    expect_s3_class(x, c(date = "Date", datetime = "POSIXct", time = "difftime")[[case[[1]]]])
    expect_identical(attr(x, "label"), "D")
    expect_identical(attr(x, "displayFormat"), "E8601.")
  }
  x <- read_dataset_json(text = date_doc("datetime", "2024-03-02T09:00:00"))$D
  expect_identical(attr(x, "tzone"), "UTC")
  expect_identical(format(read_dataset_json(text = date_doc("date", "0001-01-01"))$D, "%m-%d"), "01-01")
  expect_identical(units(read_dataset_json(text = date_doc("time", "09:00:00"))$D), "secs")
})

test_that("a column that does not convert exactly stays text, with one message naming it", {
  kept <- function(value, what) sprintf("Column D is kept as text: \"%s\" is not %s holds exactly.\n", value, what)
  mixed <- function(a, b) sprintf(paste0("Column D is kept as text: its values have different forms ",
                                         "(\"%s\", \"%s\"), which would not be written back as they were.\n"), a, b)
  d <- "a date R's Date class"; dt <- "a date-time POSIXct"; t <- "a time of day R's time class"
  cases <- list(
    list("date", c("2024-03-02", "2024-07", NA), kept("2024-07", d)),
    list("date", c("2024"), kept("2024", d)),
    list("date", c("2024-02-30"), kept("2024-02-30", d)),
    list("date", c("2023-02-29"), kept("2023-02-29", d)),
    list("date", c("2024-03-02", ""), kept("", d)),
    list("date", c("02MAR2024"), kept("02MAR2024", d)),
    list("date", c("2024-13-01"), kept("2024-13-01", d)),
    list("datetime", c("2024-03-02T25:00:00"), kept("2024-03-02T25:00:00", dt)),
    list("datetime", c("2024-03-02T09:00:60"), kept("2024-03-02T09:00:60", dt)),
    list("datetime", c("2024-03-02"), kept("2024-03-02", dt)),
    list("datetime", c("2024-03-02T09:00:00+25:00"), kept("2024-03-02T09:00:00+25:00", dt)),
    list("datetime", c("2024-07-01T10:00:00.123456789"), kept("2024-07-01T10:00:00.123456789", dt)),
    list("datetime", c("2024-07-01T10:00:00", "2024-07-01T10:00"), mixed("2024-07-01T10:00:00", "2024-07-01T10:00")),
    list("datetime", c("2024-07-01T10:00:00Z", "2024-07-01T11:00:00+01:00"),
         mixed("2024-07-01T10:00:00Z", "2024-07-01T11:00:00+01:00")),
    list("datetime", c("2024-07-01T10:00:00.5", "2024-07-01T10:00:00.25"),
         mixed("2024-07-01T10:00:00.5", "2024-07-01T10:00:00.25")),
    list("time", c("24:00:00"), kept("24:00:00", t)),
    list("time", c("9:00:00"), kept("9:00:00", t)),
    list("time", c("10:00:00Z"), kept("10:00:00Z", t)),
    list("time", c("10:00", "10:00:00"), mixed("10:00", "10:00:00"))
  )
  for (case in cases) {
    doc <- date_doc(case[[1]], case[[2]])
    messages <- character()
    x <- withCallingHandlers(read_dataset_json(text = doc), message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })$D
    info <- paste(case[[2]], collapse = " ")
    expect_identical(messages, case[[3]], info = info)
    expect_identical(as.vector(x), case[[2]], info = info)
    expect_identical(attr(x, "dataType"), case[[1]])
    expect_identical(attr(x, "targetDataType"), "integer")
  }
  expect_message(read_dataset_json(text = date_doc("date", "2024-07")), class = "brenvolt_kept_as_text")
})

test_that("dates = FALSE, other targets and date-like strings stay character without a message", {
  expect_silent(x <- read_dataset_json(text = date_doc("date", "2024-03-02"), dates = FALSE)$D)
  expect_identical(as.vector(x), "2024-03-02")
  expect_silent(x <- read_dataset_json(text = date_doc("date", "2024", target = ""))$D)
  expect_type(x, "character")
  expect_type(read_dataset_json(text = date_doc("datetime", "2024-03-02T09:00:00", target = ""))$D,
              "character")
})

test_that("a read and a write with default arguments give back every date cell's text", {
  cases <- list(
    list("date", c("2024-03-02", "1900-02-28", NA)),
    list("date", c("0001-01-01", "0999-12-31", "0000-01-01")),
    list("date", c("2024-07", "2024-07-01", "2024")),
    list("datetime", c("2024-03-02T09:00:00", "2024-03-02T09:00:01", NA)),
    list("datetime", c("2024-03-02T09:00:00.125Z", "2024-03-02T09:00:00.500Z")),
    list("datetime", c("2024-07-01T10:00:00+01:00", "2023-12-31T23:30:00+01:00")),
    list("datetime", c("2024-03-02T04:00:00-05:30")),
    list("datetime", c("2024-07-01T10:00", "0001-01-01T00:00")),
    list("datetime", c("2024-07-01T10", "2024-07-01T10:00", "2024-07-01T10:00:00")),
    list("datetime", c("2024-07-01T10:00:00.000001", "2024-07-01T10:00:00.999999")),
    list("datetime", c("2024-07-01T10:00:00.123456789")),
    list("datetime", c("2024-07-01T10:00:00.5", "2024-07-01T10:00:00.25", "2024-07-01T10:00:00Z")),
    list("time", c("09:00:00", "23:59:59", NA)),
    list("time", c("09:00:00.25", "10:00:00.50")),
    list("time", c("10:00", "00:00")),
    list("time", c("10:00", "10:00:00.5", "10:00:00+01:00"))
  )
  for (encoding in c("json", "ndjson", "dsjc")) {
    for (case in cases) {
      src <- r_write_file(date_doc(case[[1]], case[[2]]), ".json")
      out <- tempfile(fileext = paste0(".", encoding))
      # values that stay text under targetDataType "integer" are written as they are, with a warning
      written <- capture_warnings(write_dataset_json(read_quietly(src), out))
      expect_true(all(grepl("are written as they are", written$warnings, fixed = TRUE)))
      back <- read_dataset_json(out, dates = FALSE)$D
      expect_identical(as.vector(back), case[[2]], info = paste(encoding, paste(case[[2]], collapse = " ")))
      expect_identical(attr(back, "dataType"), case[[1]])
      expect_identical(attr(back, "targetDataType"), "integer")
    }
  }
})

test_that("a value changed after reading is written in full, not cut to the unit it was read with", {
  x <- read_dataset_json(text = date_doc("datetime", c("2024-07-01T10:00", "2024-07-01T11:00")))
  x$D[[2]] <- x$D[[2]] + 30.5
  back <- read_dataset_json(text = write_dataset_json(x), dates = FALSE)$D
  expect_identical(as.vector(back), c("2024-07-01T10:00:00.0", "2024-07-01T11:00:30.5"))
  y <- read_dataset_json(text = date_doc("time", c("10:00", "11:00")))
  y$D <- y$D + 1
  expect_identical(as.vector(read_dataset_json(text = write_dataset_json(y), dates = FALSE)$D),
                   c("10:00:01", "11:00:01"))
})

test_that("R date classes without metadata are written as ISO 8601 with a numeric target", {
  x <- data.frame(D = as.Date(c("2024-03-02", "0001-01-01")),
                  DT = as.POSIXct(c("2024-03-02 09:00:00", "0999-12-31 23:59:59"), tz = "UTC"),
                  ZT = as.POSIXct(c("2024-07-02 09:00:00", "2024-01-02 09:00:00"), tz = "Europe/Zurich"),
                  FT = as.POSIXct(c(1.5, 2), origin = "1970-01-01", tz = "UTC"))
  x$T <- structure(c(3723, 0), units = "secs", class = c("hms", "difftime"))
  # a duration is no time of day: it is written as the numbers of its unit
  x$M <- as.difftime(c(90, 1), units = "mins")
  expect_message(y <- read_dataset_json(text = write_dataset_json(x, name = "T"), dates = FALSE),
                 "Column M is a difftime: written as numbers of minutes.", fixed = TRUE)
  expect_identical(lapply(y, as.vector),
                   list(D = c("2024-03-02", "0001-01-01"), DT = c("2024-03-02T09:00:00", "0999-12-31T23:59:59"),
                        ZT = c("2024-07-02T07:00:00Z", "2024-01-02T08:00:00Z"),
                        FT = c("1970-01-01T00:00:01.5", "1970-01-01T00:00:02.0"),
                        T = c("01:02:03", "00:00:00"), M = c(90L, 1L)))
  cols <- column_metadata(x)
  expect_identical(cols$dataType, c("date", "datetime", "datetime", "datetime", "time", "integer"))
  expect_identical(cols$targetDataType, c(rep("integer", 5), NA))
  # a zone's summer and winter offsets would be two forms: that column is written in UTC, and comes back
  z <- read_dataset_json(text = suppressMessages(write_dataset_json(x, name = "T")))
  expect_s3_class(z$ZT, "POSIXct")
  expect_equal(as.numeric(z$ZT), as.numeric(x$ZT))
  summer <- read_dataset_json(text = suppressMessages(write_dataset_json(x[1, ], name = "T")))
  expect_equal(as.numeric(summer$ZT), as.numeric(x$ZT[1]))
  expect_identical(attr(summer$ZT, "iso8601")$zone, "+02:00")
  expect_identical(as.vector(z$M), c(90L, 1L))
  expect_equal(as.numeric(z$D), as.numeric(x$D))
})

test_that("infinite dates and times are refused, not written as null or as text that is no date", {
  cases <- list(D = structure(c(0, Inf), class = "Date"),
                DT = structure(c(0, -Inf), class = c("POSIXct", "POSIXt"), tzone = "UTC"))
  for (name in names(cases)) {
    x <- data.frame(cases[name])
    expect_error(write_dataset_json(x, name = "T"), "Infinite dates and times cannot be written as ISO 8601 text.",
                 fixed = TRUE, class = "brenvolt_usage_error", info = name)
  }
})

test_that("times of day print as hh:mm:ss; the package defines no method for another package's class", {
  methods <- ls(asNamespace("brenvolt")[[".__S3MethodsTable__."]])
  expect_false(any(grepl("\\.hms$", methods)))
  x <- structure(c(0, 34215.5, 90000, -3600, NA), units = "secs", class = c("brenvolt_time", "difftime"))
  expect_identical(format(x), c("00:00:00.0", "09:30:15.5", "25:00:00.0", "-01:00:00.0", NA))
  expect_output(print(x[1:2]), "[1] 00:00:00.0 09:30:15.5", fixed = TRUE)
  y <- read_dataset_json(text = write_dataset_json(data.frame(T = x[1:2]), name = "T"), dates = FALSE)
  expect_identical(as.vector(y$T), c("00:00:00.0", "09:30:15.5"))
  if (requireNamespace("hms", quietly = TRUE)) {
    expect_identical(environment(getS3method("format", "hms")), asNamespace("hms"))
    expect_s3_class(read_dataset_json(text = date_doc("time", "09:00:00"))$D, c("hms", "difftime"), exact = TRUE)
  }
})

test_that("without hms, times of day are the package's own class and still print and write", {
  lib <- dirname(find.package("brenvolt"))
  skip_if(file.exists(file.path(lib, "hms")), "hms is installed beside brenvolt")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(brenvolt)",
    "cat(requireNamespace('hms', quietly = TRUE), '\\n')",
    sprintf("x <- read_dataset_json(text = %s)", deparse(date_doc("time", c("10:00", "23:59")))),
    "cat(class(x$D), '\\n')",
    "print(x$D)",
    "cat(write_dataset_json(x, datasetJSONCreationDateTime = '2025-01-01T00:00:00'), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = TRUE,
                 env = c(paste0("R_LIBS=", shQuote(lib)), "R_LIBS_SITE=' '", "R_LIBS_USER=' '"))
  expect_identical(out[1:3], c("FALSE ", "brenvolt_time difftime ", "[1] 10:00:00 23:59:00"))
  expect_match(out[[4]], '"rows":[["10:00"],["23:59"]]}', fixed = TRUE)
})

test_that("ISO 8601 text is read value by value: its value, its form, and the text it is written back as", {
  ns <- asNamespace("brenvolt")
  utc <- function(x) as.numeric(as.POSIXct(x, tz = "UTC"))
  at9 <- utc("2024-03-02 09:00:00")
  frac <- function(k) substr("123456789", 1L, k)
  # type, text, value (NA: refused), unit, digits, zone (NA: not the shape at all), text written back
  # (NA: the column stays text)
  cases <- list(
    list("date", "0000-01-01", -719528, "day", 0L, "", "0000-01-01"),
    list("date", "9999-12-31", 2932896, "day", 0L, "", "9999-12-31"),
    list("date", "2024-02-29", 19782, "day", 0L, "", "2024-02-29"),
    list("date", "2000-02-29", 11016, "day", 0L, "", "2000-02-29"),
    list("date", "1900-02-29", NA, "day", 0L, "", NA),
    list("date", "2023-02-29", NA, "day", 0L, "", NA),
    list("date", "2024-00-10", NA, "day", 0L, "", NA),
    list("date", "2024-03-02\n", NA, NA, NA, NA, NA),
    list("date", "2024-03-02 ", NA, NA, NA, NA, NA),
    list("date", "2024-03-0x", NA, NA, NA, NA, NA),
    list("date", "\uff12\uff10\uff12\uff14-03-02", NA, NA, NA, NA, NA),
    list("date", "", NA, NA, NA, NA, NA),
    list("date", NA_character_, NA, NA, NA, NA, NA),
    list("datetime", "2024-03-02T09:00:00", at9, "second", 0L, "", "2024-03-02T09:00:00"),
    list("datetime", "2024-03-02T09", at9, "hour", 0L, "", "2024-03-02T09"),
    list("datetime", "2024-03-02T09:00Z", at9, "minute", 0L, "Z", "2024-03-02T09:00Z"),
    list("datetime", "2024-03-02T04:00:00-05", at9, "second", 0L, "-05", "2024-03-02T04:00:00-05"),
    list("datetime", "2024-03-02T03:30:00-05:30", at9, "second", 0L, "-05:30", "2024-03-02T03:30:00-05:30"),
    list("datetime", "2024-03-02T23:00:00+14:00", at9, "second", 0L, "+14:00", "2024-03-02T23:00:00+14:00"),
    list("datetime", "2024-03-01T23:00:00-10:00", at9, "second", 0L, "-10:00", "2024-03-01T23:00:00-10:00"),
    list("datetime", "0000-01-01T00:00:00", -62167219200, "second", 0L, "", "0000-01-01T00:00:00"),
    list("datetime", "9999-12-31T23:59:59", 253402300799, "second", 0L, "", "9999-12-31T23:59:59"),
    list("datetime", "2024-02-29T12:00", utc("2024-02-29 12:00:00"), "minute", 0L, "", "2024-02-29T12:00"),
    list("datetime", "1900-02-29T12:00", NA, "minute", 0L, "", NA),
    list("datetime", "2024-03-02T24:00", NA, "minute", 0L, "", NA),
    list("datetime", "2024-03-02T23:60", NA, "minute", 0L, "", NA),
    list("datetime", "2024-03-02T23:59:60", NA, "second", 0L, "", NA),
    list("datetime", "2024-03-02T09:00:00+24:00", NA, "second", 0L, "+24:00", NA),
    list("datetime", "2024-03-02T09:00:00+01:60", NA, "second", 0L, "+01:60", NA),
    list("datetime", "2024-03-02T09:00:00+0100", NA, NA, NA, NA, NA),
    list("datetime", "2024-03-02T09:00:00Zjunk", NA, NA, NA, NA, NA),
    list("datetime", "2024-03-02T09:00:00.", NA, NA, NA, NA, NA),
    list("datetime", "2024-03-02T9:00", NA, NA, NA, NA, NA),
    list("datetime", "2024-03-02", NA, NA, NA, NA, NA),
    list("time", "00:00:00", 0, "second", 0L, "", "00:00:00"),
    list("time", "23:59", 86340, "minute", 0L, "", "23:59"),
    list("time", "07", 25200, "hour", 0L, "", "07"),
    list("time", "24:00", NA, "minute", 0L, "", NA),
    list("time", "24:00:00", NA, "second", 0L, "", NA),
    list("time", "12:00:00Z", NA, NA, NA, NA, NA),
    list("time", "12:00:00 ", NA, NA, NA, NA, NA),
    list("time", "\u0661\u0662:00", NA, NA, NA, NA, NA))
  # fractions of 1 to 9 digits: a datetime holds 7 of them exactly, a time of day all 9
  for (k in 1:9) {
    cases[[length(cases) + 1L]] <- list("datetime", paste0("2024-03-02T09:00:00.", frac(k)),
                                        at9 + as.numeric(paste0("0.", frac(k))), "second", k, "",
                                        if (k <= 7) paste0("2024-03-02T09:00:00.", frac(k)) else NA)
    cases[[length(cases) + 1L]] <- list("time", paste0("23:59:59.", frac(k)), 86399 + as.numeric(paste0("0.", frac(k))),
                                        "second", k, "", paste0("23:59:59.", frac(k)))
  }
  for (case in cases) {
    type <- case[[1]]; text <- case[[2]]
    p <- ns$iso_values(text, type)
    expect_identical(p$value, as.numeric(case[[3]]), info = text)
    expect_identical(list(p$unit, p$digits, p$zone),
                     list(as.character(case[[4]]), as.integer(case[[5]]), as.character(case[[6]])), info = text)
    converted <- ns$convert_iso_column(text, type)
    if (is.na(case[[7]]) && !is.na(text)) {
      expect_type(converted, "character")
      expect_match(converted, text, fixed = TRUE, info = text)
      next
    }
    back <- switch(type, date = ns$format_iso_date(converted), datetime = ns$format_iso_datetime(converted),
                   time = ns$format_iso_time(converted))
    expect_identical(back, as.character(case[[7]]), info = text)
  }
})

test_that("dates far beyond any calendar, and zones that are no offset, are refused on writing", {
  cases <- list(
    list(data.frame(D = structure(1e15, class = "Date")),
         "Dates and times more than a trillion years from 1970 cannot be written as ISO 8601 text."),
    list(data.frame(D = structure(-1e20, class = c("POSIXct", "POSIXt"), tzone = "UTC")),
         "Dates and times more than a trillion years from 1970 cannot be written as ISO 8601 text."),
    list(data.frame(D = structure(0, class = c("POSIXct", "POSIXt"), tzone = "UTC",
                                  iso8601 = list(unit = "second", digits = 0L, zone = "+25:00"))),
         "A datetime's zone \"+25:00\" is no offset from UTC (\"Z\", \"+hh\" or \"+hh:mm\")."))
  for (case in cases) {
    expect_error(write_dataset_json(case[[1]], name = "T"), case[[2]], fixed = TRUE, class = "brenvolt_usage_error")
  }
})

test_that("the native reading and writing give what the R code before them gave, on random values", {
  ns <- asNamespace("brenvolt")
  ref <- iso_reference
  set.seed(20241217)
  n <- 3000L
  two <- function(x) sprintf("%02d", x)
  some_dates <- function(n) {
    sprintf("%04d-%s-%s", sample(c(0:30, 1890:2100, 9970:9999), n, TRUE),
            two(sample(0:13, n, TRUE, prob = c(1, rep(10, 12), 1))),
            two(sample(0:32, n, TRUE, prob = c(1, rep(10, 28), 3, 3, 3, 1))))
  }
  some_clocks <- function(n) {
    unit <- sample(3L, n, TRUE)
    h <- two(sample(0:25, n, TRUE, prob = c(rep(10, 24), 1, 1)))
    m <- two(sample(0:60, n, TRUE, prob = c(rep(10, 60), 1)))
    s <- two(sample(0:60, n, TRUE, prob = c(rep(10, 60), 1)))
    f <- vapply(sample(0:12, n, TRUE), function(k) if (k == 0) "" else paste0(".", paste(sample(0:9, k, TRUE), collapse = "")), "")
    ifelse(unit == 1L, h, ifelse(unit == 2L, paste0(h, ":", m), paste0(h, ":", m, ":", s, f)))
  }
  some_zones <- function(n) {
    k <- sample(4L, n, TRUE)
    sign <- sample(c("+", "-"), n, TRUE)
    hh <- two(sample(0:24, n, TRUE))
    ifelse(k == 1L, "", ifelse(k == 2L, "Z", ifelse(k == 3L, paste0(sign, hh),
                                                    paste0(sign, hh, ":", two(sample(c(0, 30, 45, 59, 60), n, TRUE))))))
  }
  texts <- list(date = some_dates(n), datetime = paste0(some_dates(n), "T", some_clocks(n), some_zones(n)),
                time = some_clocks(n))
  for (type in names(texts)) {
    x <- texts[[type]]
    expect_identical(ns$iso_values(x, type), ref$iso_values(x, type), info = type)
    # columns of one form each (and one of mixed forms), converted or kept as text for the same reason
    p <- ref$iso_values(x, type)
    columns <- c(split(x, paste(p$unit, p$digits, p$zone)), list(x[1:50]))
    columns <- lapply(columns, utils::head, 40L)
    expect_identical(lapply(columns, ns$convert_iso_column, type), lapply(columns, ref$convert_iso_column, type),
                     info = type)
  }
  secs <- c(stats::runif(n, -7e10, 3e11), round(stats::runif(n, -1e10, 4e9)),
            round(stats::runif(n, 0, 2e9), sample(0:9, n, TRUE)), NA)
  layouts <- list(NULL, list(unit = "second", digits = 0L, zone = ""), list(unit = "minute", digits = 0L, zone = "Z"),
                  list(unit = "hour", digits = 0L, zone = "+01:00"), list(unit = "second", digits = 3L, zone = "-05"),
                  list(unit = "second", digits = 9L, zone = ""))
  # (in chunks: a chunk's layout is decided by its values)
  chunks <- lapply(split(secs, rep_len(1:20, length(secs))), structure, class = c("POSIXct", "POSIXt"), tzone = "UTC")
  for (layout in layouts) {
    expect_identical(lapply(chunks, ns$format_iso_datetime, layout), lapply(chunks, ref$format_iso_datetime, layout))
  }
  for (tz in c("Europe/Zurich", "America/St_Johns", "Asia/Kolkata")) {
    x <- structure(secs[1:500], class = c("POSIXct", "POSIXt"), tzone = tz)
    expect_identical(ns$format_iso_datetime(x), ref$format_iso_datetime(x), info = tz)
  }
  clock <- c(stats::runif(n, 0, 86400), round(stats::runif(n, 0, 86400), sample(0:9, n, TRUE)), 86399.9999999, 0, NA)
  for (layout in list(NULL, list(unit = "second", digits = 2L), list(unit = "minute", digits = 0L),
                      list(unit = "hour", digits = 0L))) {
    chunks <- split(clock, rep_len(1:20, length(clock)))
    expect_identical(lapply(chunks, ns$format_iso_time, layout), lapply(chunks, ref$format_iso_time, layout))
  }
  days <- c(round(stats::runif(n, -1e6, 3e6)), stats::runif(n, -1e6, 3e6), -719528, -719529, 2932896, 2932897,
            1e9, -1e9, NA)
  expect_identical(ns$format_iso_date(days), ref$format_iso_date(days))
})

test_that("the writers write dates and times from their numbers as the R code before them wrote the text", {
  ref <- iso_reference
  set.seed(1217)
  n <- 400L
  x <- data.frame(D = structure(c(round(stats::runif(n - 1L, -8e5, 3e6)), NA), class = "Date"),
                  DT = structure(c(round(stats::runif(n - 1L, -7e10, 3e11), 3), NA), class = c("POSIXct", "POSIXt"),
                                 tzone = "UTC"),
                  ZT = structure(round(stats::runif(n, 0, 2e9)), class = c("POSIXct", "POSIXt"), tzone = "America/St_Johns"),
                  LT = structure(round(stats::runif(n, 0, 2e9)), class = c("POSIXct", "POSIXt"), tzone = "UTC",
                                 iso8601 = list(unit = "minute", digits = 0L, zone = "-03:30")))
  x$T <- structure(c(round(stats::runif(n - 1L, 0, 86399), 2), NA), units = "secs", class = c("brenvolt_time", "difftime"))
  expected <- list(D = ref$format_iso_date(x$D), DT = ref$format_iso_datetime(x$DT), ZT = ref$format_iso_datetime(x$ZT),
                   LT = ref$format_iso_datetime(x$LT), T = ref$format_iso_time(x$T))
  # (small blocks: the threads' block edges fall inside the frame)
  withr::local_options(brenvolt.write_block_rows = 7L, brenvolt.threads_beyond_cores = TRUE)
  for (encoding in c("json", "ndjson", "dsjc")) {
    for (threads in c(1L, 3L)) {
      out <- tempfile(fileext = paste0(".", encoding))
      write_dataset_json(x, out, name = "T", pretty = encoding == "json", threads = threads)
      expect_identical(lapply(read_dataset_json(out, dates = FALSE), as.vector), expected, info = encoding)
    }
    chunked <- tempfile(fileext = paste0(".", encoding))
    w <- dataset_json_writer(chunked, x[0, ], name = "T")
    w$write(x)
    w$close()
    expect_identical(lapply(read_dataset_json(chunked, dates = FALSE), as.vector), expected, info = encoding)
  }
})

test_that("the streaming writer refuses date columns it cannot write, whoever calls it", {
  meta <- list(datasetJSONCreationDateTime = "2025-01-01T00:00:00", datasetJSONVersion = "1.1.0", records = 1L,
               name = "T", label = "T", itemGroupOID = "IG.T")
  column <- list(list(itemOID = "IT.T.D", name = "D", label = "D", dataType = "date", targetDataType = "integer"))
  layout <- list(unit = "day", digits = 0L, zone = "", offset = 0)
  write <- function(v, kind = "date") {
    stream_call(list(meta = meta, columns = column, data = list(v), kinds = kind), "ndjson")
  }
  expect_match(write(structure(19784, iso8601 = layout)), '["2024-03-02"]', fixed = TRUE)
  beyond <- "Dates and times that are infinite or more than a trillion years from 1970 cannot be written as ISO 8601 text (column 1)"
  cases <- list(list(structure(1e300, iso8601 = layout), "date", beyond),
                list(structure(-Inf, iso8601 = layout), "time", beyond),
                list(19784, "date", "A date column (column 1) must be a double vector with its layout in \"iso8601\""),
                list(structure(19784L, iso8601 = layout), "date",
                     "A date column (column 1) must be a double vector with its layout in \"iso8601\""),
                list(structure(0, iso8601 = list(unit = "second", digits = 0L, zone = NA_character_, offset = c(0, 0))),
                     "datetime", "A datetime column (column 1) must be a double vector with its layout in \"iso8601\""))
  for (case in cases) expect_error(write(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
})

test_that("a date-time column is written in one form whatever the zones of its values, whole or in chunks", {
  # the same instants, winter and summer, in each zone
  instants <- as.POSIXct(c("2024-01-15 08:30:00", "2024-07-15 08:30:00", NA), tz = "UTC")
  in_zone <- function(tz, at = seq_along(instants)) structure(instants[at], tzone = tz)
  whole <- data.frame(tz = c("UTC", "Asia/Tokyo", "Europe/Paris", "America/New_York", "Europe/Paris"),
                      winter_only = c(FALSE, FALSE, FALSE, FALSE, TRUE),
                      first = c("2024-01-15T08:30:00", "2024-01-15T17:30:00+09:00", "2024-01-15T08:30:00Z",
                                "2024-01-15T08:30:00Z", "2024-01-15T09:30:00+01:00"))
  for (i in seq_len(nrow(whole))) {
    case <- whole[i, ]
    at <- if (case$winter_only) c(1L, 3L) else seq_along(instants)
    x <- data.frame(DT = in_zone(case$tz, at))
    for (encoding in c("json", "dsjc")) {
      out <- withr::local_tempfile(fileext = paste0(".", encoding))
      write_dataset_json(x, out, name = "T")
      expect_identical(as.vector(read_dataset_json(out, dates = FALSE)$DT)[[1L]], case$first, info = case$tz)
      back <- expect_silent(read_dataset_json(out))
      expect_s3_class(back$DT, "POSIXct")
      expect_identical(as.numeric(back$DT), as.numeric(x$DT), info = case$tz)
    }
  }
  # chunks in every zone: written in the form of the first chunk with values, converted to its offset
  zones <- c("UTC", "Asia/Tokyo", "Europe/Paris", "America/New_York")
  chunked <- list(list(open = "UTC", first = "UTC", form = "2024-01-15T08:30:00"),
                  list(open = "Asia/Tokyo", first = "Asia/Tokyo", form = "2024-01-15T17:30:00+09:00"),
                  list(open = "UTC", first = "Europe/Paris", form = "2024-01-15T08:30:00Z"),
                  list(open = "America/New_York", first = "America/New_York", form = "2024-01-15T08:30:00Z"))
  for (case in chunked) {
    for (encoding in c("json", "ndjson", "dsjc")) {
      out <- withr::local_tempfile(fileext = paste0(".", encoding))
      w <- dataset_json_writer(out, data.frame(DT = in_zone(case$open)[0]), name = "T")
      w$write(data.frame(DT = in_zone(case$first)[0]))  # no values: nothing decided yet
      order <- c(case$first, setdiff(zones, case$first))
      for (tz in order) w$write(data.frame(DT = in_zone(tz)))
      w$close()
      text <- as.vector(read_dataset_json(out, dates = FALSE)$DT)
      expect_identical(text[[1L]], case$form, info = paste(case$first, encoding))
      back <- expect_silent(read_dataset_json(out))
      expect_s3_class(back$DT, "POSIXct")
      expect_identical(as.numeric(back$DT), rep(as.numeric(instants), length(zones)), info = paste(case$first, encoding))
    }
  }
  # a column read from a file keeps its form in every chunk
  src <- withr::local_tempfile(fileext = ".ndjson")
  write_dataset_json(data.frame(DT = in_zone("Asia/Tokyo")), src, name = "T")
  read <- read_dataset_json(src)
  out <- withr::local_tempfile(fileext = ".ndjson")
  w <- dataset_json_writer(out, read, name = "T")
  w$write(data.frame(DT = in_zone("Europe/Paris")))
  w$close()
  expect_identical(as.vector(read_dataset_json(out, dates = FALSE)$DT)[1:2],
                   c("2024-01-15T17:30:00+09:00", "2024-07-15T17:30:00+09:00"))
})

test_that("a chunked writer keeps the attributes of a plain frame's columns", {
  x <- data.frame(S = c("a", "bb"), N = c(1.5, 2))
  attr(x$S, "length") <- 10L
  attr(x$S, "label") <- "A string"
  attr(x$N, "label") <- "A number"
  out <- withr::local_tempfile(fileext = ".ndjson")
  w <- dataset_json_writer(out, x, name = "T")
  w$write(x)
  w$close()
  cols <- column_metadata(read_dataset_json(out))
  expect_identical(cols$length[cols$name == "S"], 10L)
  expect_identical(cols$label, c("A string", "A number"))
})

test_that("a date or time the text would cut is refused naming column and rows, in every writer and in validation", {
  clock <- function(secs) structure(secs, units = "secs", class = c("brenvolt_time", "difftime"))
  cases <- list(
    list(x = data.frame(D = as.Date("2024-01-01") + c(0, 0.5, 1, 1.25)),
         error = "Column D holds dates with a time of day (rows 2, 4: 19723.5, 19724.25 days), which a date would cut"),
    list(x = data.frame(D = mean(as.Date(c("2024-01-01", "2024-01-02")))),
         error = "Column D holds dates with a time of day (row 1: 19723.5 days)"),
    list(x = data.frame(T = clock(c(1, 90000, -1))),
         error = "Column T holds times outside 00:00:00 to 23:59:59, which are no times of day (rows 2, 3: 90000, -1 seconds)."))
  for (case in cases) {
    x <- case$x
    expect_error(write_dataset_json(x, encoding = "ndjson", name = "X"), case$error, fixed = TRUE,
                 class = "brenvolt_usage_error")
    v <- validate_dataset_json(x)
    expect_identical(v$severity, "error")
    expect_identical(v$where, "data frame")
    expect_match(v$message, case$error, fixed = TRUE)
    out <- withr::local_tempfile(fileext = ".ndjson")
    w <- dataset_json_writer(out, x[0, , drop = FALSE], name = "X")
    expect_error(w$write(x), case$error, fixed = TRUE)
    w$discard()
    expect_false(file.exists(out))
  }
})

test_that("seconds are written with every digit they hold, to the nanosecond, and no noise past it", {
  clock <- function(secs) structure(secs, units = "secs", class = c("brenvolt_time", "difftime"))
  utc <- function(secs) structure(secs, class = c("POSIXct", "POSIXt"), tzone = "UTC")
  minute <- list(unit = "minute", digits = 0L, zone = "")
  cases <- list(
    list(clock(0.1234567), "00:00:00.1234567"),
    list(clock(c(1.5, 86399.123456789)), c("00:00:01.500000000", "23:59:59.123456789")),
    list(utc(0.1234567), "1970-01-01T00:00:00.1234567"),
    # a date-time of today holds no nanoseconds: its microseconds are what it has
    list(utc(1704103200.123456), "2024-01-01T10:00:00.123456"),
    # finer than the layout the column was read with
    list(structure(utc(1704103230.25), iso8601 = minute), "2024-01-01T10:00:30.25"),
    list(structure(clock(36030.5), iso8601 = minute), "10:00:30.5"))
  for (case in cases) {
    x <- data.frame(V = seq_along(case[[1L]]))
    x$V <- case[[1L]]
    rows <- strsplit(write_dataset_json(x, encoding = "ndjson", name = "X"), "\n")[[1L]][-1L]
    expect_identical(rows, sprintf('["%s"]', case[[2L]]), info = case[[2L]][[1L]])
  }
})

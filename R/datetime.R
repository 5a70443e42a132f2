# ISO 8601 dates, datetimes and times of day, to and from R's classes.
#
# A column becomes Date, POSIXct or a time of day only where every value converts exactly and is
# written back as the same text; otherwise it stays text. Reading keeps, per column, the layout the
# values had (down to which unit, digits of the seconds fraction, the zone suffix) in the attribute
# "iso8601", so that writing gives back the same text. R decides here what a column becomes and says
# why; the values are read and written natively (src/model_dates.cpp), with calendar arithmetic of
# its own rather than strftime's, which writes the year 1 as "1" and cannot read the year 0.

# The values of ISO 8601 text of one type, with each value's form: value (days or seconds; NA where
# the text is not a form R's class holds, or names no real date or time), and the parts of its
# layout: unit, digits of the fraction, zone suffix.
iso_values <- function(x, type) native_iso_values(x, type)

# Seconds east of UTC of a zone suffix ("", "Z", "+hh", "+hh:mm"); NA where it is out of range.
zone_offset <- function(zone) {
  off <- numeric(length(zone))
  long <- nchar(zone) >= 3L
  if (any(long)) {
    z <- zone[long]
    h <- suppressWarnings(as.numeric(substr(z, 2L, 3L)))
    m <- ifelse(nchar(z) == 6L, suppressWarnings(as.numeric(substr(z, 5L, 6L))), 0)
    off[long] <- ifelse(startsWith(z, "-"), -1, 1) * (h * 3600 + m * 60)
    off[long][h > 23 | m > 59] <- NA
  }
  off
}

r_class_words <- c(date = "a date R's Date class", datetime = "a date-time POSIXct",
                   time = "a time of day R's time class")

# The R value of one column's text, or a reason why it stays text. Text converts when every value
# has the same form, names a real date or time, and is written back as the same text. Repeated
# values (the usual case for dates) are converted once.
convert_iso_column <- function(x, type) {
  p <- native_iso_column(x, type)
  if (!is.na(p$bad)) {
    return(sprintf("\"%s\" is not %s holds exactly", x[[p$bad]], r_class_words[[type]]))
  }
  if (!is.na(p$other)) {
    return(sprintf("its values have different forms (\"%s\", \"%s\"), which would not be written back as they were",
                   x[[p$first]], x[[p$other]]))
  }
  # (a fraction may not be held exactly: such values were written back and compared)
  if (!is.na(p$lost)) {
    return(sprintf("\"%s\" is not %s holds exactly", x[[p$lost]], r_class_words[[type]]))
  }
  layout <- if (!is.na(p$first)) list(unit = p$unit, digits = p$digits, zone = p$zone)
            else list(unit = if (type == "date") "day" else "second", digits = 0L, zone = "")
  value <- p$value
  switch(type,
    date = structure(value, class = "Date"),
    datetime = structure(value, class = c("POSIXct", "POSIXt"), tzone = "UTC", iso8601 = layout),
    time = time_of_day(value, iso8601 = layout))
}

# Converts the date-like columns that declare a numeric target; a column that does not convert
# exactly stays text, with one message naming it.
# Columns named in `skip` are left as they are (`col_types` decides them).
convert_date_columns <- function(data, skip = NULL) {
  for (j in seq_along(data)) {
    x <- data[[j]]
    if (!is_date_text(x) || names(data)[[j]] %in% skip) next
    parsed <- convert_iso_column(x, attr(x, "dataType"))
    if (is.character(parsed)) {
      note_kept_as_text(names(data)[[j]], parsed)
      next
    }
    mostattributes(parsed) <- c(attributes(x), attributes(parsed))
    data[[j]] <- parsed
  }
  data
}

# The columns convert_date_columns() would convert: date, datetime and time text with a numeric target.
is_date_text <- function(x) {
  type <- attr(x, "dataType")
  is.character(x) && identical(attr(x, "targetDataType"), "integer") && !is.null(type) &&
    type %in% c("date", "datetime", "time")
}

note_kept_as_text <- function(name, reason) {
  message(brenvolt_condition("brenvolt_kept_as_text", sprintf("Column %s is kept as text: %s.\n", name, reason),
                             "message", column = name))
}

# Full values only, as the top-level date-times of a dataset need (seconds, and a zone of "Z" or
# "+hh:mm" if any); NA elsewhere.
full_form <- function(p, type) {
  ok <- !is.na(p$value) & (type == "date" | p$unit == "second") & nchar(p$zone) %in% c(0L, 1L, 6L)
  ifelse(ok, p$value, NA_real_)
}

parse_iso_date <- function(x) {
  structure(full_form(iso_values(x, "date"), "date"), class = "Date")
}

parse_iso_datetime <- function(x) {
  p <- iso_values(x, "datetime")
  structure(full_form(p, "datetime"), class = c("POSIXct", "POSIXt"), tzone = "UTC")
}

parse_iso_time <- function(x) time_of_day(full_form(iso_values(x, "time"), "time"))

# Times of day are hms objects when the hms package is installed (the class haven gives SAS times,
# and the hms namespace is loaded so its methods print them); else the package's own class, a
# difftime in seconds that prints as hh:mm:ss.
time_of_day <- function(secs, ...) {
  cls <- if (requireNamespace("hms", quietly = TRUE)) "hms" else "brenvolt_time"
  structure(secs, units = "secs", class = c(cls, "difftime"), ...)
}

# (a plain difftime is a duration, written as a number of its unit)
is_time_of_day <- function(x) inherits(x, c("hms", "brenvolt_time"))

# The layout to write seconds with: the recorded one where it shows every value as it is, else
# one that does (a value changed after reading is not cut to the unit it was read with).
writing_layout <- function(secs, layout, default_zone = "") {
  recorded <- if (!is.null(layout)) as.character(layout$unit %||% "second")
  l <- native_iso_layout(secs, recorded, as.integer(layout$digits %||% 0L))
  list(unit = l$unit, digits = l$digits, zone = layout$zone %||% default_zone)
}

# Refuses what cannot be written: infinite values, and values more than 2^49 days (1.5 trillion
# years) from 1970, beyond which the calendar is not worked out exactly. `unit`: 1 for days, 86400
# for seconds.
check_finite_times <- function(values, unit = 1) {
  if (any(is.infinite(values))) abort_usage("Infinite dates and times cannot be written as ISO 8601 text.")
  if (any(abs(values) / unit >= 2^49 - 1, na.rm = TRUE)) {
    abort_usage("Dates and times more than a trillion years from 1970 cannot be written as ISO 8601 text.")
  }
}

# The numbers the writer writes as ISO 8601 text of `type` ("date", "datetime", "time"), with the
# layout it writes them in as the attribute "iso8601": unit, digits, zone suffix and its offset in
# seconds. A column is written in one form, so that it reads back as the class it was: a datetime in
# a zone other than UTC (no layout) in that zone's clock time and offset when all its values share
# one offset, else (summer and winter time) in UTC with "Z".
iso_cells <- function(x, type) {
  if (type == "date") {
    days <- as.numeric(x)
    check_finite_times(days)
    return(structure(days, iso8601 = list(unit = "day", digits = 0L, zone = "", offset = 0)))
  }
  if (type == "time") {
    secs <- as.numeric(x, units = "secs")
    check_finite_times(secs, 86400)
    layout <- writing_layout(secs, attr(x, "iso8601"))
    return(structure(secs, iso8601 = list(unit = layout$unit, digits = layout$digits, zone = "", offset = 0)))
  }
  secs <- as.numeric(x)
  check_finite_times(secs, 86400)
  tz <- attr(x, "tzone")
  tz <- if (is.null(tz) || !nzchar(tz[[1L]])) "" else tz[[1L]]
  # Without a layout, a clock time in UTC (haven's convention for SAS datetimes) is written without
  # a zone; a time in another zone is written as that zone's clock time with its offset when the
  # column has one, else in UTC.
  layout <- writing_layout(secs, attr(x, "iso8601"), if (tz %in% c("UTC", "GMT", "Etc/UTC")) "" else "local")
  if (identical(layout$zone, "local")) {
    off <- format(as.POSIXlt(floor(round(secs, layout$digits)), tz = tz, origin = "1970-01-01"), "%z")
    suffixes <- sprintf("%s:%s", substr(off, 1L, 3L), substr(off, 4L, 5L))
    offsets <- zone_offset(suffixes)
    seen <- unique(offsets[!is.na(offsets)])
    # (values that are NA have no offset of their own)
    if (length(seen) == 1L) {
      zone <- suffixes[match(seen, offsets)]
      offset <- seen
    } else {
      zone <- "Z"
      offset <- 0
    }
  } else {
    zone <- layout$zone
    offset <- zone_offset(zone)
    if (is.na(offset)) {
      abort_usage(sprintf("A datetime's zone \"%s\" is no offset from UTC (\"Z\", \"+hh\" or \"+hh:mm\").", zone))
    }
  }
  structure(secs, iso8601 = list(unit = layout$unit, digits = layout$digits, zone = zone, offset = offset))
}

# The text the writer makes of iso_cells().
iso_text <- function(cells, type) {
  l <- attr(cells, "iso8601")
  native_iso_format(cells, type, l$unit, l$digits, if (!is.na(l$zone)) l$zone, l$offset)
}

# The text of a Date, POSIXct or time-of-day vector as a write gives it (the writer makes it from
# iso_cells() in its own loop; these give it as a character vector).
format_iso_date <- function(x) iso_text(iso_cells(x, "date"), "date")

format_iso_datetime <- function(x, layout = attr(x, "iso8601")) {
  attr(x, "iso8601") <- layout
  iso_text(iso_cells(x, "datetime"), "datetime")
}

format_iso_time <- function(x, layout = attr(x, "iso8601")) {
  attr(x, "iso8601") <- layout
  iso_text(iso_cells(x, "time"), "time")
}

# Prints as hh:mm:ss, hours beyond a day and negative times included.
#' @export
format.brenvolt_time <- function(x, ...) {
  secs <- as.numeric(x, units = "secs")
  out <- rep(NA_character_, length(secs))
  ok <- !is.na(secs)
  digits <- native_iso_layout(secs, NULL, 0L)$digits
  a <- round(abs(secs[ok]), digits)
  days <- floor(a / 86400)
  clock <- native_iso_format(a - days * 86400, "time", "second", digits)
  out[ok] <- paste0(ifelse(secs[ok] < 0, "-", ""),
                    sprintf("%02.0f", days * 24 + as.numeric(substr(clock, 1L, 2L))), substring(clock, 3L))
  names(out) <- names(x)
  out
}

#' @export
print.brenvolt_time <- function(x, ...) {
  print(noquote(format(x)), ...)
  invisible(x)
}

# ISO 8601 dates, datetimes and times of day, to and from R's classes.
#
# Reading keeps, per column, the layout the values had (digits of the seconds fraction, the zone
# suffix) in the attribute "iso8601", so that writing gives back the same text.

date_re <- "^([0-9]{4})-([0-9]{2})-([0-9]{2})$"
datetime_re <- "^([0-9]{4}-[0-9]{2}-[0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})?$"
time_re <- "^([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?$"

# Converts the date-like columns that declare a numeric target; counts what would not parse.
convert_date_columns <- function(data) {
  bad <- 0
  bad_cols <- character()
  for (j in seq_along(data)) {
    x <- data[[j]]
    type <- attr(x, "dataType")
    if (!is.character(x) || !identical(attr(x, "targetDataType"), "integer") ||
        is.null(type) || !(type %in% c("date", "datetime", "time"))) next
    parsed <- switch(type, date = parse_iso_date(x), datetime = parse_iso_datetime(x),
                     time = parse_iso_time(x))
    lost <- sum(!is.na(x) & nzchar(x) & is.na(parsed))
    if (lost > 0) {
      bad <- bad + lost
      bad_cols <- c(bad_cols, names(data)[[j]])
    }
    mostattributes(parsed) <- c(attributes(x), attributes(parsed))
    data[[j]] <- parsed
  }
  if (bad > 0) {
    warning(sprintf("%s date/time value(s) in column(s) %s were not full ISO 8601 and were set to NA",
                    format(bad), paste(bad_cols, collapse = ", ")), call. = FALSE)
  }
  data
}

valid_date_parts <- function(x) {
  d <- as.Date(x, format = "%Y-%m-%d", tz = "UTC")
  d[!is.na(d) & format(d, "%Y-%m-%d") != x] <- NA
  d
}

parse_iso_date <- function(x) {
  x[!grepl(date_re, x)] <- NA_character_
  structure(as.numeric(valid_date_parts(x)), class = "Date")
}

# Seconds and the layout of the fraction: digits when every value has the same number, else the
# largest.
fraction_digits <- function(frac) {
  d <- nchar(frac[!is.na(frac)]) - 1L
  d[d < 0L] <- 0L
  if (!length(d)) 0L else max(d)
}

parse_iso_datetime <- function(x) {
  ok <- !is.na(x) & grepl(datetime_re, x)
  day <- rep(NA_character_, length(x)); h <- m <- s <- rep(NA_real_, length(x))
  frac <- zone <- rep(NA_character_, length(x))
  xs <- x[ok]
  day[ok] <- sub(datetime_re, "\\1", xs)
  h[ok] <- as.numeric(sub(datetime_re, "\\2", xs))
  m[ok] <- as.numeric(sub(datetime_re, "\\3", xs))
  s[ok] <- as.numeric(sub(datetime_re, "\\4", xs))
  frac[ok] <- sub(datetime_re, "\\5", xs)
  zone[ok] <- sub(datetime_re, "\\6", xs)
  offset <- ifelse(!is.na(zone) & nchar(zone) == 6L,
                   (ifelse(substr(zone, 1L, 1L) == "-", -1, 1)) *
                     (as.numeric(substr(zone, 2L, 3L)) * 3600 + as.numeric(substr(zone, 5L, 6L)) * 60),
                   0)
  days <- as.numeric(valid_date_parts(day))
  fracv <- ifelse(!is.na(frac) & nzchar(frac), suppressWarnings(as.numeric(paste0("0", frac))), 0)
  secs <- days * 86400 + h * 3600 + m * 60 + s + fracv - offset
  secs[is.na(days) | h > 23 | m > 59 | s > 59] <- NA
  good <- !is.na(secs)
  zones <- unique(zone[good])
  layout <- list(digits = fraction_digits(frac[good]),
                 zone = if (length(zones) == 1L) zones else if (length(zones)) "Z" else "")
  structure(secs, class = c("POSIXct", "POSIXt"), tzone = "UTC", iso8601 = layout)
}

parse_iso_time <- function(x) {
  ok <- !is.na(x) & grepl(time_re, x)
  secs <- rep(NA_real_, length(x))
  frac <- rep(NA_character_, length(x))
  xs <- x[ok]
  h <- as.numeric(sub(time_re, "\\1", xs))
  m <- as.numeric(sub(time_re, "\\2", xs))
  s <- as.numeric(sub(time_re, "\\3", xs))
  f <- sub(time_re, "\\4", xs)
  v <- h * 3600 + m * 60 + s + ifelse(nzchar(f), suppressWarnings(as.numeric(paste0("0", f))), 0)
  v[h > 23 | m > 59 | s > 59] <- NA
  secs[ok] <- v
  frac[ok] <- f
  structure(secs, units = "secs", class = c("hms", "difftime"),
            iso8601 = list(digits = fraction_digits(frac[!is.na(secs)]), zone = ""))
}

is_time_of_day <- function(x) inherits(x, "difftime") && !inherits(x, "POSIXt")

# Seconds as "ss" or "ss.fff" with the given digits (rounded, never "60").
format_seconds <- function(s, digits) {
  if (digits > 0L) {
    s <- round(s, digits)
    out <- formatC(s, format = "f", digits = digits, width = digits + 3L, flag = "0")
  } else {
    out <- formatC(floor(s + 1e-9), format = "d", width = 2L, flag = "0")
  }
  out
}

# Digits needed to show every value exactly (up to microseconds) when no layout was recorded.
needed_digits <- function(secs) {
  secs <- secs[is.finite(secs)]
  for (d in 0:6) if (all(abs(round(secs * 10^d) - secs * 10^d) < 1e-3)) return(d)
  6L
}

format_iso_date <- function(x) {
  out <- format(as.Date(x), "%Y-%m-%d")
  out[is.na(x)] <- NA_character_
  out
}

format_iso_datetime <- function(x, layout = attr(x, "iso8601")) {
  secs <- as.numeric(x)
  tz <- attr(x, "tzone")
  tz <- if (is.null(tz) || !nzchar(tz[[1L]])) "" else tz[[1L]]
  if (is.null(layout)) {
    # A clock time in UTC (haven's convention for SAS datetimes) is written without a zone; a time
    # in another zone is written as that zone's clock time with its offset.
    zone <- if (tz %in% c("UTC", "GMT", "Etc/UTC")) "" else "local"
    layout <- list(digits = needed_digits(secs), zone = zone)
  }
  zone <- layout$zone %||% ""
  digits <- as.integer(layout$digits %||% 0L)
  whole <- floor(round(secs, digits))
  frac <- round(secs - whole, digits)
  if (identical(zone, "local")) {
    lt <- as.POSIXlt(whole, tz = tz, origin = "1970-01-01")
    off <- format(lt, "%z")
    suffix <- paste0(substr(off, 1L, 3L), ":", substr(off, 4L, 5L))
    base <- format(lt, "%Y-%m-%dT%H:%M:")
    sec <- lt$sec
  } else {
    offset <- 0
    if (nchar(zone) == 6L) {
      offset <- (if (substr(zone, 1L, 1L) == "-") -1 else 1) *
        (as.numeric(substr(zone, 2L, 3L)) * 3600 + as.numeric(substr(zone, 5L, 6L)) * 60)
    }
    lt <- as.POSIXlt(whole + offset, tz = "UTC", origin = "1970-01-01")
    suffix <- zone
    base <- format(lt, "%Y-%m-%dT%H:%M:")
    sec <- lt$sec
  }
  out <- paste0(base, format_seconds(sec + frac, digits), suffix)
  out[is.na(secs)] <- NA_character_
  out
}

format_iso_time <- function(x, layout = attr(x, "iso8601")) {
  secs <- as.numeric(x, units = "secs")
  digits <- as.integer(if (is.null(layout)) needed_digits(secs) else layout$digits %||% 0L)
  secs <- round(secs, digits)
  day <- secs %% 86400
  h <- floor(day / 3600)
  m <- floor((day - h * 3600) / 60)
  s <- day - h * 3600 - m * 60
  out <- paste0(formatC(h, format = "d", width = 2L, flag = "0"), ":",
                formatC(m, format = "d", width = 2L, flag = "0"), ":", format_seconds(s, digits))
  out[is.na(secs)] <- NA_character_
  out
}

# Times of day print as hh:mm:ss. With hms installed, its own methods serve; without it, these.
format_time_of_day <- function(x, ...) format_iso_time(x, layout = NULL)

print_time_of_day <- function(x, ...) {
  print(noquote(format_time_of_day(x)), ...)
  invisible(x)
}

.onLoad <- function(libname, pkgname) {
  if (!requireNamespace("hms", quietly = TRUE)) {
    registerS3method("format", "hms", format_time_of_day, envir = asNamespace("base"))
    registerS3method("print", "hms", print_time_of_day, envir = asNamespace("base"))
  }
  invisible()
}

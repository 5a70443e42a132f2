# The R code that read and wrote ISO 8601 values before the work moved to the native library,
# kept as the reference the native routines are compared with (test-r-dates.R).
iso_reference <- local({
  # ISO 8601 dates, datetimes and times of day, to and from R's classes.
  #
  # A column becomes Date, POSIXct or a time of day only where every value converts exactly and is
  # written back as the same text; otherwise it stays text. Reading keeps, per column, the layout the
  # values had (down to which unit, digits of the seconds fraction, the zone suffix) in the attribute
  # "iso8601", so that writing gives back the same text. Calendar arithmetic is done here rather than
  # by strftime, which writes the year 1 as "1" and cannot read the year 0.

  date_re <- "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"
  # hh, hh:mm or hh:mm:ss with a fraction: the clock part of a time, and of a datetime after "T"
  clock_re <- "[0-9]{2}(:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?)?"
  zone_re <- "(Z|[+-][0-9]{2}(:[0-9]{2})?)?"
  datetime_re <- paste0("^[0-9]{4}-[0-9]{2}-[0-9]{2}T", clock_re, zone_re, "$")
  time_re <- paste0("^", clock_re, "$")

  # Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
  days_from_civil <- function(y, m, d) {
    y <- y - (m <= 2)
    era <- y %/% 400
    yoe <- y - era * 400
    doy <- (153 * ((m + 9) %% 12) + 2) %/% 5 + d - 1
    era * 146097 + yoe * 365 + yoe %/% 4 - yoe %/% 100 + doy - 719468
  }

  civil_from_days <- function(z) {
    z <- z + 719468
    era <- z %/% 146097
    doe <- z - era * 146097
    yoe <- (doe - doe %/% 1460 + doe %/% 36524 - doe %/% 146096) %/% 365
    doy <- doe - (365 * yoe + yoe %/% 4 - yoe %/% 100)
    mp <- (5 * doy + 2) %/% 153
    m <- ifelse(mp < 10, mp + 3, mp - 9)
    list(y = yoe + era * 400 + (m <= 2), m = m, d = doy - (153 * mp + 2) %/% 5 + 1)
  }

  month_days <- function(y, m) {
    leap <- (y %% 4 == 0 & y %% 100 != 0) | y %% 400 == 0
    c(31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)[m] + (m == 2 & leap)
  }

  number_at <- function(x, from, to) as.numeric(substr(x, from, to))

  # Days since 1970-01-01 of "YYYY-MM-DD" text (matched by date_re); NA where the day does not exist.
  date_days <- function(x) {
    y <- number_at(x, 1L, 4L); m <- number_at(x, 6L, 7L); d <- number_at(x, 9L, 10L)
    days <- days_from_civil(y, m, d)
    days[!(m >= 1 & m <= 12) | !(d >= 1 & d <= month_days(y, pmin(pmax(m, 1), 12)))] <- NA
    days
  }

  format_days <- function(days) {
    p <- civil_from_days(days)
    year <- ifelse(p$y < 0, sprintf("-%04.0f", -p$y),
                   ifelse(p$y > 9999, sprintf("+%.0f", p$y), sprintf("%04.0f", p$y)))
    out <- paste0(year, sprintf("-%02.0f-%02.0f", p$m, p$d))
    out[is.na(days)] <- NA_character_
    out
  }

  # A clock part (matched by clock_re, possibly followed by a zone): seconds since midnight, the unit
  # it stops at, the digits of its fraction, and the rest of the text.
  clock_parts <- function(s) {
    has_m <- substr(s, 3L, 3L) == ":"
    has_s <- has_m & substr(s, 6L, 6L) == ":"
    h <- number_at(s, 1L, 2L)
    m <- sec <- numeric(length(s))
    m[has_m] <- number_at(s[has_m], 4L, 5L)
    sec[has_s] <- number_at(s[has_s], 7L, 8L)
    unit <- rep("hour", length(s))
    unit[has_m] <- "minute"
    unit[has_s] <- "second"
    tail <- substring(s, 3L + 3L * (has_m + has_s))
    value <- h * 3600 + m * 60 + sec
    digits <- integer(length(s))
    rest <- tail
    dot <- startsWith(tail, ".")
    if (any(dot)) {
      frac <- sub("^(\\.[0-9]+).*$", "\\1", tail[dot], perl = TRUE)
      value[dot] <- value[dot] + as.numeric(paste0("0", frac))
      digits[dot] <- nchar(frac) - 1L
      rest[dot] <- substring(tail[dot], nchar(frac) + 1L)
    }
    value[h > 23 | m > 59 | sec > 59] <- NA
    list(value = value, unit = unit, digits = digits, rest = rest)
  }

  # Seconds east of UTC of a zone suffix ("", "Z", "+hh", "+hh:mm"); NA where it is out of range.
  zone_offset <- function(zone) {
    off <- numeric(length(zone))
    long <- nchar(zone) >= 3L
    if (any(long)) {
      z <- zone[long]
      h <- number_at(z, 2L, 3L)
      m <- ifelse(nchar(z) == 6L, number_at(z, 5L, 6L), 0)
      off[long] <- ifelse(startsWith(z, "-"), -1, 1) * (h * 3600 + m * 60)
      off[long][h > 23 | m > 59] <- NA
    }
    off
  }

  # The values of ISO 8601 text of one type, with each value's form: value (days or seconds; NA where
  # the text is not a form R's class holds, or names no real date or time), and the parts of its
  # layout: unit, digits of the fraction, zone suffix.
  iso_values <- function(x, type) {
    n <- length(x)
    value <- rep(NA_real_, n)
    unit <- zone <- rep(NA_character_, n)
    digits <- rep(NA_integer_, n)
    ok <- !is.na(x) & grepl(switch(type, date = date_re, datetime = datetime_re, time = time_re),
                            x, perl = TRUE, useBytes = TRUE)
    xs <- x[ok]
    if (type == "date") {
      value[ok] <- date_days(xs)
      unit[ok] <- "day"; digits[ok] <- 0L; zone[ok] <- ""
    } else {
      clock <- clock_parts(if (type == "datetime") substring(xs, 12L) else xs)
      secs <- clock$value
      if (type == "datetime") {
        offset <- zone_offset(clock$rest)
        secs <- date_days(substr(xs, 1L, 10L)) * 86400 + secs - offset
      }
      value[ok] <- secs
      unit[ok] <- clock$unit; digits[ok] <- clock$digits; zone[ok] <- clock$rest
    }
    list(value = value, unit = unit, digits = digits, zone = zone)
  }

  r_class_words <- c(date = "a date R's Date class", datetime = "a date-time POSIXct",
                     time = "a time of day R's time class")

  # The R value of one column's text, or a reason why it stays text. Text converts when every value
  # has the same form, names a real date or time, and is written back as the same text. Repeated
  # values (the usual case for dates) are converted once.
  convert_iso_column <- function(x, type) {
    u <- unique(x[!is.na(x)])
    p <- iso_values(u, type)
    bad <- which(is.na(p$value))
    if (length(bad)) {
      return(sprintf("\"%s\" is not %s holds exactly", u[[bad[[1L]]]], r_class_words[[type]]))
    }
    other <- which(p$unit != p$unit[1L] | p$digits != p$digits[1L] | p$zone != p$zone[1L])
    if (length(other)) {
      return(sprintf("its values have different forms (\"%s\", \"%s\"), which would not be written back as they were",
                     u[[1L]], u[[other[[1L]]]]))
    }
    layout <- if (length(u)) list(unit = p$unit[[1L]], digits = p$digits[[1L]], zone = p$zone[[1L]])
              else list(unit = if (type == "date") "day" else "second", digits = 0L, zone = "")
    # Whole dates and seconds are exact by construction; a fraction may not be (a double holds about
    # 16 digits), so those values are written back and compared.
    if (layout$digits > 0L) {
      back <- switch(type, datetime = format_iso_datetime(structure(p$value, tzone = "UTC"), layout),
                     time = format_iso_time(p$value, layout))
      lost <- which(back != u)
      if (length(lost)) {
        return(sprintf("\"%s\" is not %s holds exactly", u[[lost[[1L]]]], r_class_words[[type]]))
      }
    }
    value <- p$value[match(x, u)]
    switch(type,
      date = structure(value, class = "Date"),
      datetime = structure(value, class = c("POSIXct", "POSIXt"), tzone = "UTC", iso8601 = layout),
      time = time_of_day(value, iso8601 = layout))
  }

  # Digits needed to show every value exactly (up to microseconds) when no layout was recorded.
  needed_digits <- function(secs) {
    secs <- secs[is.finite(secs)]
    for (d in 0:6) if (all(abs(round(secs * 10^d) - secs * 10^d) < 1e-3)) return(d)
    6L
  }

  # The layout to write seconds with: the recorded one where it shows every value as it is, else
  # one that does (a value changed after reading is not cut to the unit it was read with).
  writing_layout <- function(secs, layout, default_zone = "") {
    need <- needed_digits(secs)
    if (is.null(layout)) return(list(unit = "second", digits = need, zone = default_zone))
    unit <- layout$unit %||% "second"
    digits <- as.integer(layout$digits %||% 0L)
    if (need > digits) {
      unit <- "second"; digits <- need
    }
    whole <- round(secs, digits)
    step <- switch(unit, hour = 3600, minute = 60, 1)
    if (any(whole %% step != 0, na.rm = TRUE)) unit <- "second"
    list(unit = unit, digits = digits, zone = layout$zone %||% default_zone)
  }

  # Seconds since midnight (0 to 86400) as "hh", "hh:mm" or "hh:mm:ss[.fff]" (already rounded to
  # the digits; never "60").
  format_clock <- function(secs, unit, digits) {
    whole <- floor(secs)
    frac <- pmax(round(secs - whole, digits), 0)
    carry <- !is.na(frac) & frac >= 1
    whole[carry] <- whole[carry] + 1
    frac[carry] <- 0
    h <- whole %/% 3600
    m <- (whole %% 3600) %/% 60
    s <- whole %% 60
    out <- sprintf("%02.0f", h)
    if (unit != "hour") out <- paste0(out, sprintf(":%02.0f", m))
    if (unit == "second") {
      out <- paste0(out, sprintf(":%02.0f", s))
      if (digits > 0L) out <- paste0(out, substring(formatC(frac, format = "f", digits = digits), 2L))
    }
    out
  }

  check_finite_times <- function(values) {
    if (any(is.infinite(values))) abort_usage("Infinite dates and times cannot be written as ISO 8601 text.")
  }

  format_iso_date <- function(x) {
    days <- as.numeric(x)
    check_finite_times(days)
    format_days(floor(days))
  }

  format_iso_datetime <- function(x, layout = attr(x, "iso8601")) {
    secs <- as.numeric(x)
    check_finite_times(secs)
    tz <- attr(x, "tzone")
    tz <- if (is.null(tz) || !nzchar(tz[[1L]])) "" else tz[[1L]]
    # Without a layout, a clock time in UTC (haven's convention for SAS datetimes) is written without
    # a zone; a time in another zone as that zone's clock time with its offset, when it has one.
    layout <- writing_layout(secs, layout, if (tz %in% c("UTC", "GMT", "Etc/UTC")) "" else "local")
    secs <- round(secs, layout$digits)
    if (identical(layout$zone, "local")) {
      off <- format(as.POSIXlt(floor(secs), tz = tz, origin = "1970-01-01"), "%z")
      suffix <- paste0(substr(off, 1L, 3L), ":", substr(off, 4L, 5L))
      offset <- zone_offset(suffix)
      # one form for the column: its one offset, else UTC
      seen <- unique(offset[!is.na(offset)])
      if (length(seen) == 1L) {
        suffix <- suffix[match(seen, offset)]
        offset <- seen
      } else {
        suffix <- "Z"
        offset <- 0
      }
    } else {
      suffix <- layout$zone
      offset <- zone_offset(suffix)
    }
    local <- secs + offset
    days <- floor(local / 86400)
    out <- paste0(format_days(days), "T", format_clock(local - days * 86400, layout$unit, layout$digits),
                  suffix)
    out[is.na(secs)] <- NA_character_
    out
  }

  format_iso_time <- function(x, layout = attr(x, "iso8601")) {
    secs <- as.numeric(x, units = "secs")
    check_finite_times(secs)
    layout <- writing_layout(secs, layout)
    secs <- round(secs, layout$digits) %% 86400
    out <- format_clock(secs, layout$unit, layout$digits)
    out[is.na(secs)] <- NA_character_
    out
  }

  environment()
}, envir = new.env(parent = asNamespace("brenvolt")))

# R types and Dataset-JSON data types: how an R column is described and the values the writer takes.

# A matrix or array column (not a data frame's) is refused, naming it: its values would be written as
# one long column, more rows than the frame has, or cut to its first column. Named by what each row
# holds: the chunked writer describes its columns on no rows.
refuse_array_column <- function(v, name) {
  if (length(dim(v)) < 2L || is.data.frame(v)) return(invisible())
  per_row <- dim(v)[-1L]
  shape <- if (length(per_row) == 1L) sprintf("a matrix of %d column%s", per_row, if (per_row == 1L) "" else "s")
           else sprintf("an array of %s values per row", paste(per_row, collapse = " x "))
  abort_usage(sprintf(paste0("Column %s is %s; a Dataset-JSON column holds one value per row. Make each ",
                             "of its values per row a column of its own (as.data.frame(x$%s) does it for ",
                             "a matrix), or drop it."), name, shape, name))
}

# One column's description, the values to write and how the writer writes them (`kind`: "decimal"
# for decimal strings, "whole" for whole values held as doubles, "date", "datetime" and "time" for
# ISO 8601 text the writer makes from iso_cells(), "cell" for the JSON text of a conversion's number
# column (`as_cells`), "auto" as the R type says), from the
# metadata `a` (as column_attrs() gives it) where that fits the R type. A column described from the metadata kept with the data frame
# (`restored`) that no longer fits is described afresh without a warning: the user changed it on
# purpose. Without `derive_length`, a string column whose length is not given has none (the chunked
# writer describes its columns before it has seen their values).
describe_column <- function(v, name, dataset, as_decimal, quiet, a,
                            raise_length = TRUE, restored = FALSE, read_fractions = FALSE, derive_length = TRUE,
                            as_cells = FALSE) {
  refuse_array_column(v, name)
  kept_type <- a$dataType
  kept_target <- a$targetDataType
  fresh <- is.null(kept_type)
  if (!as_decimal) as_decimal <- identical(kept_type, "decimal") && identical(kept_target, "decimal")
  out <- v
  kind <- "auto"
  target <- NULL
  # what the message names when the written type is not the one the metadata gave
  told <- NULL
  # a difftime described as a time (hms + 1 is a plain difftime) is still a time of day
  clock <- is_time_of_day(v) || (inherits(v, "difftime") && identical(kept_type, "time"))
  if (inherits(v, "difftime") && !clock) {
    # a duration (TRTEDT - TRTSDT + 1) is a number of its unit, not a time of day
    unit <- switch(units(v), secs = "seconds", mins = "minutes", units(v))
    v <- as.vector(unclass(v))
    if (fresh && all(is.na(v) | (v == floor(v) & abs(v) <= .Machine$integer.max))) v <- as.integer(v)
    out <- v
    if (!quiet) message(sprintf("Column %s is a difftime: written as numbers of %s.", name, unit))
  }
  if (as_cells) {
    # a conversion's number column, each value the JSON text the source spelled: written as it is,
    # described as the source described it
    type <- kept_type; target <- kept_target; out <- plain_vector(v); kind <- "cell"
  } else if (inherits(v, "Date")) {
    # dates and times are written by the writer from their numbers (iso_cells)
    # a date is written as its day: a time of day (the mean of two dates) would be cut
    days <- as.numeric(v)
    part <- which(is.finite(days) & days != floor(days))
    if (length(part)) {
      abort_usage(sprintf(paste("Column %s holds dates with a time of day (%s: %s days), which a date would cut;",
                                "round them to whole days (round(), floor()) or make the column POSIXct to write the time."),
                          name, located_at("row", part), paste(utils::head(as.character(days[part]), 3L), collapse = ", ")))
    }
    type <- "date"; target <- "integer"; out <- iso_cells(v, "date"); kind <- "date"
  } else if (inherits(v, "POSIXt")) {
    type <- "datetime"; target <- "integer"; out <- iso_cells(as.POSIXct(v), "datetime"); kind <- "datetime"
  } else if (clock) {
    secs <- as.numeric(v, units = "secs")
    outside <- which(!is.na(secs) & (secs < 0 | secs >= 86400))
    if (length(outside)) {
      abort_usage(sprintf("Column %s holds times outside 00:00:00 to 23:59:59, which are no times of day (%s: %s).",
                          name, located_at("row", outside),
                          paste(paste(utils::head(as.character(secs[outside]), 3L), collapse = ", "), "seconds")))
    }
    type <- "time"; target <- "integer"; out <- iso_cells(v, "time"); kind <- "time"
  } else if (is.factor(v) || is.character(v)) {
    # the writer takes factors as they are and writes their labels
    out <- if (is.factor(v)) v else plain_vector(v)
    type <- if (as_decimal) "decimal" else if (!fresh && kept_type %in% text_types) kept_type else "string"
    if (type == "decimal" && (as_decimal || identical(kept_target, "decimal"))) target <- "decimal"
    if (type %in% date_types && identical(kept_target, "integer")) target <- "integer"
  } else if (is.logical(v)) {
    type <- "boolean"; out <- plain_vector(v)
  } else if ((is.integer(v) || is.double(v)) && !inherits(v, "integer64")) {
    out <- plain_vector(v)
    if (!is.null(why <- native_infinite_column(out, name))) abort_usage(why)
    # numbers described as numeric dates (SAS day numbers, say) are written as the numbers they are
    numeric_date <- kept_type %in% date_types && identical(kept_target, "integer")
    if (!restored && !fresh && kept_type %in% c("string", "URI")) {
      # the metadata asks for text: the numbers are written as text, each as the double it is
      type <- kept_type; out <- numbers_as_text(out)
    } else if (as_decimal || identical(kept_type, "decimal")) {
      type <- "decimal"; target <- "decimal"; out <- as.double(out); kind <- "decimal"
    } else if (identical(kept_type, "integer") || numeric_date || (fresh && is.integer(v))) {
      whole <- is.integer(out) || all(is.na(out) | (out == floor(out) & abs(out) <= .Machine$integer.max))
      fractions <- !whole && any(!is.na(out) & out != floor(out))
      if (whole) {
        type <- "integer"
      } else if (fractions && !read_fractions) {
        # fractions given by an edit (AGE + 0.5): "integer" would no longer be true
        type <- "double"
        if (!quiet) told <- kept_type
      } else {
        # a column declared integer that the file itself gave fractions or values beyond R's integer
        # range (a read gives them as double) stays "integer": the writer writes its whole values as
        # integers and the others as the numbers they are, as the file read had them
        type <- "integer"; kind <- "whole"
      }
      if (whole) out <- as.integer(out)
    } else {
      type <- if (!fresh && kept_type %in% numeric_types) kept_type else "double"
    }
  } else if (inherits(v, "integer64") && is.double(v)) {
    # bit64's 64-bit integers: the writer reads their bits and writes them as exact JSON integers
    if (as_decimal) {
      abort_usage(sprintf("Column %s holds 64-bit integers (integer64), which cannot be written as decimal.", name))
    }
    type <- "integer"; out <- structure(as.vector(unclass(v)), class = "integer64")
  } else {
    abort_usage(sprintf("Column %s is of type %s; only atomic columns can be written.", name,
                        paste(class(v), collapse = "/")))
  }
  if (kind %in% date_types && !fresh && !identical(kept_target, "integer") &&
      (kept_type %in% c("string", "URI") || identical(kept_type, kind))) {
    # R dates put in a column described as text (an SDTM --DTC): the column stays as it was
    # described, its values written as ISO 8601 text
    type <- kept_type; target <- NULL
  }
  if (!is.null(told)) {
    message(sprintf("Column %s holds fractions: written as dataType \"%s\", not \"%s\".", name, type, told))
  } else if (restored && !quiet && kind %in% date_types && !identical(kept_type, type)) {
    message(sprintf("Column %s holds R %ss: written as dataType \"%s\" with targetDataType \"integer\", not \"%s\".",
                    name, if (kind == "time") "time" else kind, type, kept_type))
  } else if (!fresh && !quiet && !restored && !identical(kept_type, type)) {
    warning(sprintf("Column %s: dataType \"%s\" does not fit its R type (%s); written as \"%s\"",
                    name, kept_type, class(v)[[1L]], type), call. = FALSE)
  }
  len <- a$length
  if (is.null(len) && fresh && derive_length && (is.character(v) || is.factor(v))) {
    len <- max(1, longest_chars(out))
  } else if (raise_length && !is.null(len) && kind != "cell" && (is.character(out) || is.factor(out) || kind %in% date_types) &&
             length(out)) {
    longest <- longest_chars(if (kind %in% date_types) iso_text(out, kind) else out)
    if (longest > len) {
      if (!quiet) {
        warning(sprintf("Column %s: length %d is shorter than its longest value (%d characters); written as %d",
                        name, as.integer(len), longest, longest), call. = FALSE)
      }
      len <- longest
    }
  }
  for (f in intersect(column_integers, names(a))) {
    k <- a[[f]]
    # (below 1 is refused with the other metadata problems, all at once)
    if (is.numeric(k) && (k != round(k) || k > .Machine$integer.max)) {
      abort_usage(sprintf("Column %s: `%s` is %s; it must be a whole number from 1 to %d.", name, f,
                          format(k), .Machine$integer.max))
    }
  }
  column <- list(itemOID = a$itemOID %||% paste0("IT.", dataset, ".", name),
                 name = name,
                 label = a$label %||% name,
                 dataType = type,
                 targetDataType = target,
                 length = if (is.null(len)) NULL else as.integer(len),
                 displayFormat = a$displayFormat,
                 keySequence = if (is.null(a$keySequence)) NULL else as.integer(a$keySequence))
  # (a length that is no number is NA: the writer leaves it out, as it leaves out what is NULL)
  list(column = column[!vapply(column, function(v) is.null(v) || is.na(v), NA)], data = out, kind = kind)
}

# The vector the writer takes for a column: without a class it is passed as it is (the writer ignores
# other attributes), so that nothing is copied.
plain_vector <- function(v) if (is.null(attr(v, "class", exact = TRUE))) v else as.vector(unclass(v))

# Numbers as text, each with the fewest digits (15 to 17) that give back the double it is.
numbers_as_text <- function(x) {
  if (is.integer(x)) return(as.character(x))
  out <- sprintf("%.15g", x)
  for (digits in 16:17) {
    again <- !is.na(x) & as.numeric(out) != x
    if (!any(again)) break
    out[again] <- sprintf(paste0("%.", digits, "g"), x[again])
  }
  out[is.na(x)] <- NA_character_
  out
}

# The longest value of a character or factor column (the levels in use), in characters as the library
# counts them for a column's length.
longest_chars <- function(x) {
  if (is.factor(x)) native_max_chars(levels(x)[tabulate(x, nlevels(x)) > 0]) else native_max_chars(x)
}

# The columns of a read frame (or chunk) in the R types `col_types` asks for (checked; the engine has
# already read the decimal and 64-bit ones it can). Every conversion is exact or refused with an
# error that names the column and a value: a read never changes a value without saying so.
apply_col_types <- function(frame, col_types, label) {
  if (is.null(col_types)) return(frame)
  missing <- setdiff(names(col_types), names(frame))
  if (length(missing)) {
    abort_usage(sprintf("`col_types` names column(s) the read does not have: %s.", paste(missing, collapse = ", ")))
  }
  for (name in names(col_types)) {
    x <- frame[[name]]
    frame[[name]] <- as_col_type(x, col_types[[name]], name, label)
  }
  frame
}

# One column as R type `type`, keeping its metadata attributes.
as_col_type <- function(x, type, name, label) {
  refuse <- function(value, why) {
    abort_read(sprintf("column %s cannot be read as \"%s\": %s%s.", name, type,
                       if (is.null(value)) "" else sprintf("\"%s\" ", value), why), label)
  }
  has <- switch(type, character = is.character(x), double = is.double(x) && !inherits(x, c("integer64", "Date", "POSIXct", "difftime")),
                integer = is.integer(x), integer64 = inherits(x, "integer64"), logical = is.logical(x),
                Date = inherits(x, "Date"), POSIXct = inherits(x, "POSIXct"), time = inherits(x, "difftime"))
  if (has) return(x)
  if (inherits(x, c("Date", "POSIXct", "difftime")) && type != "character") {
    refuse(NULL, sprintf("it holds %s values", class(x)[[1L]]))
  }
  values <- as.vector(if (inherits(x, "integer64")) as.character(x) else x)
  if (inherits(x, c("Date", "POSIXct", "difftime"))) values <- format(x)
  seen <- !is.na(values)
  out <- switch(type,
    character = {
      if (is.double(values)) {
        text <- as.character(values)
        lost <- seen & as.double(text) != values
        text[lost] <- sprintf("%.17g", values[lost])
        text
      } else as.character(values)
    },
    double = {
      if (is.logical(values)) refuse(values[seen][1L], "is a logical value")
      v <- suppressWarnings(as.double(values))
      if (is.character(values)) {
        bad <- seen & !(native_standard_decimals(values) %in% TRUE)
        if (any(bad)) refuse(values[bad][[1L]], "is not a decimal number")
      }
      v
    },
    integer = {
      if (is.logical(values)) refuse(values[seen][1L], "is a logical value")
      v <- suppressWarnings(as.double(values))
      bad <- seen & (is.na(v) | v != trunc(v) | abs(v) > .Machine$integer.max)
      if (any(bad)) refuse(values[bad][[1L]], "is no whole number R's integer holds")
      as.integer(v)
    },
    integer64 = {
      if (is.logical(values)) refuse(values[seen][1L], "is a logical value")
      if (is.double(values)) {
        bad <- seen & (values != trunc(values) | abs(values) > 2^53)
        if (any(bad)) refuse(format(values[bad][[1L]], digits = 17), "is no whole number a double holds exactly")
      }
      v <- bit64::as.integer64(values)
      if (is.character(values)) {
        bad <- seen & (is.na(v) | as.character(v) != sub("^[+]", "", values))
        if (any(bad)) refuse(values[bad][[1L]], "is no 64-bit integer")
      }
      v
    },
    logical = {
      if (is.character(values)) {
        v <- c(true = TRUE, false = FALSE)[values]
        bad <- seen & is.na(v)
        if (any(bad)) refuse(values[bad][[1L]], "is not \"true\" or \"false\"")
        unname(v)
      } else {
        bad <- seen & !(values %in% c(0, 1))
        if (any(bad)) refuse(values[bad][[1L]], "is not 0 or 1")
        as.logical(values)
      }
    },
    {
      # Date, POSIXct, time: ISO 8601 text converted exactly
      iso <- c(Date = "date", POSIXct = "datetime", time = "time")[[type]]
      if (!is.character(values)) refuse(values[seen][1L], "is not ISO 8601 text")
      parsed <- convert_iso_column(values, iso)
      if (is.character(parsed)) refuse(NULL, parsed)
      parsed
    })
  kept <- attributes(x)
  kept <- kept[setdiff(names(kept), c("class", "levels", "tzone", "iso8601", "units", "names"))]
  attributes(out) <- c(attributes(out), kept)
  out
}

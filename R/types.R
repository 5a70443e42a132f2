# R types and Dataset-JSON data types: how an R column is described and the values the writer takes.

# One column's description and the values to write, from the metadata `a` (as column_attrs() gives
# it) where that fits the R type. A column described from the metadata kept with the data frame
# (`restored`) that no longer fits is described afresh without a warning: the user changed it on
# purpose. Without `derive_length`, a string column whose length is not given has none (the chunked
# writer describes its columns before it has seen their values).
describe_column <- function(v, name, dataset, as_decimal, quiet, a,
                            raise_length = TRUE, restored = FALSE, derive_length = TRUE) {
  kept_type <- a$dataType
  kept_target <- a$targetDataType
  fresh <- is.null(kept_type)
  if (!as_decimal) as_decimal <- identical(kept_type, "decimal") && identical(kept_target, "decimal")
  out <- v
  flag <- FALSE
  target <- NULL
  if (inherits(v, "Date")) {
    type <- "date"; target <- "integer"; out <- format_iso_date(v)
  } else if (inherits(v, "POSIXt")) {
    type <- "datetime"; target <- "integer"; out <- format_iso_datetime(as.POSIXct(v))
  } else if (is_time_of_day(v)) {
    secs <- as.numeric(v, units = "secs")
    if (any(!is.na(secs) & (secs < 0 | secs >= 86400))) {
      abort_usage(sprintf("Column %s holds times outside 00:00:00 to 23:59:59, which are no times of day.", name))
    }
    type <- "time"; target <- "integer"; out <- format_iso_time(v)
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
    if (has_infinite(out)) {
      abort_usage(sprintf("Column %s holds infinite values, which Dataset-JSON cannot represent.", name))
    }
    # numbers described as numeric dates (SAS day numbers, say) are written as the numbers they are
    numeric_date <- kept_type %in% date_types && identical(kept_target, "integer")
    if (as_decimal) {
      type <- "decimal"; target <- "decimal"; out <- as.double(out); flag <- TRUE
    } else if (identical(kept_type, "integer") || numeric_date || (fresh && is.integer(v))) {
      whole <- is.integer(out) || all(is.na(out) | (out == floor(out) & abs(out) <= .Machine$integer.max))
      # a column declared integer that holds fractions or values beyond R's integer range (as a read
      # gives them, as double) stays "integer": the writer writes its whole values as integers and
      # the others as the numbers they are, as the file read had them
      type <- if (whole || identical(kept_type, "integer")) "integer" else "double"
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
  if (!fresh && !quiet && !restored && !identical(kept_type, type)) {
    warning(sprintf("Column %s: dataType \"%s\" does not fit its R type (%s); written as \"%s\"",
                    name, kept_type, class(v)[[1L]], type), call. = FALSE)
  }
  len <- a$length
  if (is.null(len) && fresh && derive_length && (is.character(v) || is.factor(v))) {
    len <- max(1, longest_chars(out))
  } else if (raise_length && !is.null(len) && (is.character(out) || is.factor(out)) && length(out)) {
    longest <- longest_chars(out)
    if (longest > len) {
      if (!quiet) {
        warning(sprintf("Column %s: length %d is shorter than its longest value (%d characters); written as %d",
                        name, as.integer(len), longest, longest), call. = FALSE)
      }
      len <- longest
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
  list(column = column[!vapply(column, function(v) is.null(v) || is.na(v), NA)], data = out, decimal = flag)
}

# The vector the writer takes for a column: without a class it is passed as it is (the writer ignores
# other attributes), so that nothing is copied.
plain_vector <- function(v) if (is.null(attr(v, "class", exact = TRUE))) v else as.vector(unclass(v))

# Whether a numeric vector holds an infinity; a finite sum (one pass, no copy) rules that out.
has_infinite <- function(x) is.double(x) && !is.finite(sum(x, na.rm = TRUE)) && any(is.infinite(x))

# The same for a character or factor column (the levels in use).
longest_chars <- function(x) {
  if (is.factor(x)) native_max_chars(levels(x)[tabulate(x, nlevels(x)) > 0]) else native_max_chars(x)
}

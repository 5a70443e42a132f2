#' Convert between SAS transport (XPT) files and Dataset-JSON
#'
#' `xpt_to_dataset_json()` reads a SAS transport file (version 5, the form submissions use) with
#' haven and writes it as Dataset-JSON in any encoding, keeping the variable labels, the lengths
#' of character variables, the display formats and the dataset's name and label.
#' `dataset_json_to_xpt()` goes the other way: labels, lengths (as the width of character
#' variables) and display formats go into the transport file. SAS dates, datetimes and times
#' come and go as `date`, `datetime` and `time` columns with `targetDataType` `"integer"`;
#' booleans are written as the numbers 1 and 0.
#'
#' With `define`, the column metadata comes from a Define-XML file instead: the itemOID, label,
#' `dataType`, `length`, `displayFormat` and `keySequence` of each variable, and the dataset's
#' `itemGroupOID`, label, `studyOID`, `metaDataVersionOID` and `metaDataRef`, as
#' [read_define()] describes. This is how a submission's transport files become Dataset-JSON with
#' the metadata the define promises. Where the define gives no display format or length for a
#' variable, the transport file's are kept; where the define's label, display format or length is
#' not the transport file's, the define's is written and one message lists each such variable with
#' both values. Without `define`, itemOIDs are `IT.<member>.<variable>`, and a member without a
#' label keeps none (its Dataset-JSON label is empty, and so is the transport file's written back).
#'
#' Transport files hold numbers as IBM floating point: 14 hexadecimal digits (about 16 decimal
#' ones), and a number SAS computed and prints as 8.55 may come from a transport file as
#' 8.549999999999999, which Dataset-JSON keeps as it is. `digits = 15` rounds each number to 15
#' significant digits, as SAS prints them, so that it is written `8.55`. The other way, numbers
#' that a transport file cannot hold (infinite, or from about 9.0e74 in magnitude on, where haven
#' writes the format's largest number) are refused, naming the column and rows, and nonzero
#' numbers nearer to 0 than about 5.4e-79 are written as 0 with a warning naming them. A
#' transport file has no missing text: `NA` strings are written as `""`, with one warning naming
#' the columns. Text longer than the 200 bytes a version 5 transport file holds in a value is
#' refused, naming the columns and rows. A transport file whose size is not whole 80-byte records, or whose last
#' observation is incomplete, is refused as cut short, and a path that is not a regular file (a
#' FIFO, a device) is refused at once, to read or to write.
#'
#' Both need the haven package; `define` needs xml2. A long write to Dataset-JSON shows the
#' progress bar of [write_dataset_json()] (see option `brenvolt.progress` there).
#'
#' @param xpt Path of the transport file to read or write.
#' @param file Path of the Dataset-JSON file to write (`xpt_to_dataset_json()`, or `NULL` to
#'   return the output) or read (`dataset_json_to_xpt()`).
#' @param ... Passed on to [write_dataset_json()] (`xpt_to_dataset_json()`) or
#'   [read_dataset_json()] (`dataset_json_to_xpt()`).
#' @param define,metadata A Define-XML file (or what [read_define()] returns) and a metadata
#'   table to describe the columns with, as in [write_dataset_json()].
#' @param name Member name of the transport file, at most 8 characters; by default the
#'   dataset's name.
#' @param digits `NULL` (the default) to write each number as the transport file holds it, or a
#'   number of significant digits (1 to 17) to round numbers to before writing: `15` gives them as
#'   SAS prints them. Dates, datetimes and times are not rounded.
#' @return `xpt_to_dataset_json()`: as [write_dataset_json()]. `dataset_json_to_xpt()`: the data
#'   frame that was written, invisibly.
#' @examplesIf requireNamespace("haven", quietly = TRUE)
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' xpt <- tempfile(fileext = ".xpt")
#' suppressWarnings(dataset_json_to_xpt(path, xpt))
#' back <- read_dataset_json(text = xpt_to_dataset_json(xpt, encoding = "ndjson"))
#' column_metadata(back)[, c("name", "label", "length", "displayFormat")]
#'
#' # numbers as SAS prints them: 8.55 rather than 8.549999999999999
#' json <- xpt_to_dataset_json(xpt, digits = 15)
#'
#' \dontrun{
#' # a submission's transport file with the metadata of its define.xml
#' xpt_to_dataset_json("adsl.xpt", "adsl.json", define = "define.xml")
#' }
#' @export
xpt_to_dataset_json <- function(xpt, file = NULL, ..., define = NULL, metadata = NULL, digits = NULL) {
  if (!is.null(digits) && (!is.numeric(digits) || length(digits) != 1L || is.na(digits) ||
                           digits != round(digits) || digits < 1 || digits > 17)) {
    abort_usage("`digits` must be NULL or a whole number of significant digits from 1 to 17.")
  }
  x <- read_xpt_frame(xpt)
  if (!is.null(digits)) {
    for (j in seq_along(x)) {
      # plain numbers only: classed columns (dates, times) count days or seconds
      if (is.double(x[[j]]) && is.null(attr(x[[j]], "class"))) x[[j]][] <- signif(x[[j]], digits)
    }
  }
  write_dataset_json(x, file, ..., define = define, metadata = metadata)
}

#' @rdname xpt_to_dataset_json
#' @export
dataset_json_to_xpt <- function(file, xpt, ..., name = NULL) {
  x <- read_dataset_json(file, ...)
  write_xpt_frame(x, xpt, name)
  invisible(x)
}

need_haven <- function() {
  if (!requireNamespace("haven", quietly = TRUE)) {
    abort_usage("Converting SAS transport files needs the haven package: install.packages(\"haven\").")
  }
}

# A data frame from a transport file, with our column and dataset attributes; lengths and formats
# come from the file's variable descriptors, since haven keeps neither for every variable. Each
# column gets the itemOID IT.<member>.<variable>, also kept with the frame, so that a column copied
# or renamed from it is told apart when writing.
read_xpt_frame <- function(path) {
  need_haven()
  check_regular_file(path)
  # the descriptors first: they refuse a file cut short, which haven would read in part
  info <- xpt_descriptors(path)
  x <- tryCatch(as.data.frame(haven::read_xpt(path.expand(path))),
                error = function(e) abort_read(conditionMessage(e), path))
  member <- if (nzchar(info$name)) info$name else toupper(sub("\\.[^.]*$", "", basename(path)))
  for (j in seq_along(x)) {
    v <- x[[j]]
    d <- info$vars[match(toupper(names(x)[[j]]), toupper(info$vars$name)), ]
    attr(v, "format.sas") <- NULL
    if (nrow(d) == 1L && !is.na(d$name)) {
      if (is.character(v)) attr(v, "length") <- d$length
      if (nzchar(d$format)) attr(v, "displayFormat") <- d$format
      if (is.null(attr(v, "label")) && nzchar(d$label)) attr(v, "label") <- d$label
    }
    attr(v, "itemOID") <- paste0("IT.", member, ".", names(x)[[j]])
    x[[j]] <- v
  }
  # a member without a label keeps none (an empty label), rather than being given its name
  meta <- list(name = member, label = info$label)
  meta$columns <- attrs_table(lapply(x, column_attrs), names(x))
  attr(x, "dataset_json") <- meta
  attr(x, "label") <- NULL
  as_dataset_frame(x)
}

# The first member's name, label and variable descriptors (NAMESTR records) of a version 5
# transport file: big-endian 140-byte records after the "NAMESTR HEADER RECORD". A file cut short
# is refused: one that is not whole 80-byte records, whose descriptors run past its end, or whose
# last observation is incomplete (the format pads the last record with blanks only).
xpt_descriptors <- function(path) {
  b <- readBin(path.expand(path), "raw", file.size(path.expand(path)))
  chars <- function(r) {
    r[r == as.raw(0)] <- as.raw(0x20)
    rawToChar(r)
  }
  text <- function(from, n) trimws(chars(b[from + seq_len(n) - 1L]), "right")
  rec <- function(i) chars(b[(i - 1L) * 80L + 1:80])
  cut <- function(what) abort_read(sprintf("the transport file is cut short: %s", what), path)
  nrec <- length(b) %/% 80L
  heads <- vapply(seq_len(min(nrec, 64L)), function(i) rec(i), "")
  mem <- grep("MEMBER  HEADER RECORD", heads)[1L]
  ns <- grep("NAMESTR HEADER RECORD", heads)[1L]
  if (is.na(mem) || is.na(ns)) abort_read("not a version 5 SAS transport file", path)
  if (length(b) %% 80L != 0L) cut(sprintf("%.0f bytes are not whole 80-byte records", length(b)))
  desc_len <- as.integer(substr(heads[[mem]], 75L, 78L))
  if (is.na(desc_len)) desc_len <- 140L
  name <- text((mem + 1L) * 80L + 9L, 8L)
  label <- text((mem + 2L) * 80L + 33L, 40L)
  nvar <- as.integer(substr(heads[[ns]], 55L, 58L))
  short <- function(at) {
    v <- as.integer(b[at]) * 256L + as.integer(b[at + 1L])
    if (v >= 32768L) v - 65536L else v
  }
  start <- ns * 80L
  obs <- start + ceiling(nvar * desc_len / 80) * 80
  if (obs + 80 > length(b)) cut("the variable descriptors run past its end")
  vars <- lapply(seq_len(nvar), function(i) {
    at <- start + (i - 1L) * desc_len
    fmt <- text(at + 57L, 8L)
    fl <- short(at + 65L)
    fd <- short(at + 67L)
    # a format may be decimals alone (.1, .3)
    format <- if (nzchar(fmt) || fl > 0L || fd > 0L) {
      paste0(fmt, if (fl > 0L) fl else "", ".", if (fd > 0L) fd else "")
    } else ""
    data.frame(name = text(at + 9L, 8L), label = text(at + 17L, 40L), length = short(at + 5L),
               format = format, stringsAsFactors = FALSE)
  })
  vars <- do.call(rbind, vars)
  if (grepl("OBS     HEADER RECORD", rec(obs %/% 80 + 1), fixed = TRUE)) {
    check_observations(b, obs + 80, sum(vars$length), cut)
  }
  list(name = name, label = label, vars = vars)
}

# The observations of the first member start after byte `from` and end at the next member or the end
# of the file; what follows the last whole observation must be the blanks that pad the last record.
check_observations <- function(b, from, row_length, cut) {
  if (is.null(row_length) || row_length <= 0L) return(invisible())
  member <- grepRaw("HEADER RECORD*******MEMBER  HEADER RECORD", b, offset = from + 1, fixed = TRUE)
  end <- if (length(member)) member - 1 else length(b)
  rest <- (end - from) %% row_length
  if (rest > 0 && any(b[end - rest + seq_len(rest)] != as.raw(0x20))) {
    cut(sprintf("its last observation has %.0f of its %d bytes", rest, as.integer(row_length)))
  }
  invisible()
}

write_xpt_frame <- function(x, path, name = NULL) {
  need_haven()
  meta <- dataset_metadata(x)
  name <- name %||% meta$name %||% toupper(sub("\\.[^.]*$", "", basename(path)))
  fail <- function(msg) abort_write(sprintf("Failed to write '%s': %s", path, msg), path)
  # version 5 limits, which haven does not enforce
  long <- names(x)[nchar(names(x), "bytes") > 8L]
  if (length(long)) fail(sprintf("transport files allow names of at most 8 characters: %s",
                                 paste(long, collapse = ", ")))
  if (nchar(name, "bytes") > 8L) fail(sprintf("the member name \"%s\" is longer than 8 characters", name))
  labels <- vapply(x, function(v) attr(v, "label", exact = TRUE) %||% "", "")
  if (any(nchar(labels, "bytes") > 40L)) {
    fail(sprintf("transport files allow labels of at most 40 bytes: %s",
                 paste(names(x)[nchar(labels, "bytes") > 40L], collapse = ", ")))
  }
  check_xpt_numbers(x, fail)
  check_xpt_strings(x, fail)
  warn_missing_strings(x)
  for (j in seq_along(x)) {
    v <- x[[j]]
    if (is.logical(v)) {
      v <- structure(as.numeric(v), label = attr(v, "label", exact = TRUE))
    }
    fmt <- attr(v, "displayFormat", exact = TRUE)
    # a numeric format on a character variable (a date kept as text) would not survive SAS
    if (!is.null(fmt) && (!is.character(v) || startsWith(fmt, "$"))) {
      attr(v, "format.sas") <- sub("\\.$", "", fmt)
    }
    len <- attr(v, "length", exact = TRUE)
    if (is.character(v) && !is.null(len)) {
      # lengths count characters, transport widths count bytes
      bytes <- max(c(0L, nchar(v[!is.na(v)], type = "bytes")))
      attr(v, "width") <- max(as.integer(len), bytes)
    }
    x[[j]] <- v
  }
  frame <- x
  attr(frame, "dataset_json") <- NULL
  # through a temporary file, so that a failed write leaves an existing file as it was
  with_atomic_file(path, function(tmp) {
    label <- if (is.null(meta$label) || !nzchar(meta$label)) NULL else meta$label
    holding_file_size_signal(haven::write_xpt(frame, tmp, version = 5, name = name, label = label))
  }, fail = function(msg) abort_write(msg, path))
  invisible(x)
}

# IBM floating point, the transport format's numbers, holds magnitudes up to about 7.2e75, but
# haven writes those from 2^249 (about 9.0e74) on as the format's largest number, which reads back
# as infinite: magnitudes from `xpt_too_large` on are not written. Below 16^-65 (about 5.4e-79),
# the smallest normalised number, they become 0.
xpt_too_large <- 2^249
xpt_smallest <- 16^-65

# Numbers a transport file cannot hold: too large ones (and infinities) are refused, nonzero
# numbers below the smallest would be written as 0 and are warned. Both name the column and rows.
check_xpt_numbers <- function(x, fail) {
  rows_of <- function(at) {
    shown <- paste(at[seq_len(min(5L, length(at)))], collapse = ", ")
    sprintf("%s %s%s", if (length(at) > 1L) "rows" else "row", shown,
            if (length(at) > 5L) sprintf(" (%d values)", length(at)) else "")
  }
  tiny <- character()
  for (j in seq_along(x)) {
    v <- x[[j]]
    if (!is.double(v)) next
    v <- unclass(v)
    big <- which(abs(v) >= xpt_too_large)
    if (length(big)) {
      first <- trimws(formatC(v[big][seq_len(min(3L, length(big)))], digits = 3L, format = "g"))
      fail(sprintf("column %s holds numbers a transport file cannot hold (magnitudes from 9.0e74 on): %s (%s)",
                   names(x)[[j]], rows_of(big), paste(first, collapse = ", ")))
    }
    small <- which(v != 0 & abs(v) < xpt_smallest)
    if (length(small)) tiny <- c(tiny, sprintf("column %s %s", names(x)[[j]], rows_of(small)))
  }
  if (length(tiny)) {
    warning(sprintf("Numbers nearer to 0 than a transport file holds (5.4e-79) are written as 0: %s",
                    paste(tiny, collapse = "; ")), call. = FALSE)
  }
}

# Version 5 transport files hold at most 200 bytes of text in a value (haven writes longer ones
# without a word, and SAS cuts them): refused, naming the columns and rows.
xpt_longest_text <- 200L

check_xpt_strings <- function(x, fail) {
  long <- character()
  for (j in seq_along(x)) {
    v <- x[[j]]
    if (is.factor(v)) v <- as.character(v)
    if (!is.character(v)) next
    bytes <- nchar(v, type = "bytes")
    at <- which(!is.na(v) & bytes > xpt_longest_text)
    if (length(at)) {
      long <- c(long, sprintf("column %s %s %s (%s bytes)", names(x)[[j]], if (length(at) > 1L) "rows" else "row",
                              paste(utils::head(at, 5L), collapse = ", "),
                              paste(utils::head(bytes[at], 5L), collapse = ", ")))
    }
  }
  if (length(long)) {
    fail(sprintf("transport files hold text of at most %d bytes: %s", xpt_longest_text, paste(long, collapse = "; ")))
  }
}

# A transport file has no missing text: haven writes NA strings as "". Told once, naming the columns.
warn_missing_strings <- function(x) {
  counts <- vapply(x, function(v) if (is.character(v) || is.factor(v)) sum(is.na(v)) else 0L, 0L)
  at <- which(counts > 0L)
  if (length(at)) {
    warning(sprintf("Transport files have no missing text: NA strings are written as \"\" (%s)",
                    paste(sprintf("%s: %d", names(x)[at], counts[at]), collapse = ", ")), call. = FALSE)
  }
}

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
#' the metadata the define promises. Without it, itemOIDs are `IT.<member>.<variable>`.
#'
#' Both need the haven package; `define` needs xml2.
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
#' @return `xpt_to_dataset_json()`: as [write_dataset_json()]. `dataset_json_to_xpt()`: the data
#'   frame that was written, invisibly.
#' @examplesIf requireNamespace("haven", quietly = TRUE)
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' xpt <- tempfile(fileext = ".xpt")
#' suppressWarnings(dataset_json_to_xpt(path, xpt))
#' back <- read_dataset_json(text = xpt_to_dataset_json(xpt, encoding = "ndjson"))
#' column_metadata(back)[, c("name", "label", "length", "displayFormat")]
#'
#' \dontrun{
#' # a submission's transport file with the metadata of its define.xml
#' xpt_to_dataset_json("adsl.xpt", "adsl.json", define = "define.xml")
#' }
#' @export
xpt_to_dataset_json <- function(xpt, file = NULL, ..., define = NULL, metadata = NULL) {
  x <- read_xpt_frame(xpt)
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
  x <- tryCatch(as.data.frame(haven::read_xpt(path)),
                error = function(e) abort_read(conditionMessage(e), path))
  info <- xpt_descriptors(path)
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
  meta <- list(name = member, label = if (nzchar(info$label)) info$label else NULL)
  meta <- meta[!vapply(meta, is.null, NA)]
  meta$columns <- attrs_table(lapply(x, column_attrs), names(x))
  attr(x, "dataset_json") <- meta
  attr(x, "label") <- NULL
  x
}

# The first member's name, label and variable descriptors (NAMESTR records) of a version 5
# transport file: big-endian 140-byte records after the "NAMESTR HEADER RECORD".
xpt_descriptors <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  chars <- function(r) {
    r[r == as.raw(0)] <- as.raw(0x20)
    rawToChar(r)
  }
  text <- function(from, n) trimws(chars(b[from + seq_len(n) - 1L]), "right")
  rec <- function(i) chars(b[(i - 1L) * 80L + 1:80])
  nrec <- length(b) %/% 80L
  heads <- vapply(seq_len(min(nrec, 64L)), function(i) rec(i), "")
  mem <- grep("MEMBER  HEADER RECORD", heads)[1L]
  ns <- grep("NAMESTR HEADER RECORD", heads)[1L]
  if (is.na(mem) || is.na(ns)) abort_read("not a version 5 SAS transport file", path)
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
  vars <- lapply(seq_len(nvar), function(i) {
    at <- start + (i - 1L) * desc_len
    fmt <- text(at + 57L, 8L)
    fl <- short(at + 65L)
    fd <- short(at + 67L)
    format <- if (nzchar(fmt) || fl > 0L) {
      paste0(fmt, if (fl > 0L) fl else "", ".", if (fd > 0L) fd else "")
    } else ""
    data.frame(name = text(at + 9L, 8L), label = text(at + 17L, 40L), length = short(at + 5L),
               format = format, stringsAsFactors = FALSE)
  })
  list(name = name, label = label, vars = do.call(rbind, vars))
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
  with_atomic_file(path, function(tmp) haven::write_xpt(frame, tmp, version = 5, name = name, label = meta$label),
                   fail = function(msg) abort_write(msg, path))
  invisible(x)
}

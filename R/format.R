# Text for people: control characters escaped, tables aligned, and the print() and format()
# methods of what dataset_metadata() and column_metadata() return, which read as the command
# line's summary does (it prints through the same functions).

# Control characters shown as escapes (\x1b, \r, \n, \u202e), so that a name, label or message
# taken from a file cannot move the cursor, erase or fake a line, or reorder what a terminal shows:
# C0 and C1 controls, DEL, and the bidirectional marks and overrides. Invalid UTF-8 bytes are shown
# as <e9>.
cli_escape <- function(x) {
  x <- enc2utf8(as.character(x))
  bad <- !validUTF8(x)
  x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "byte")
  # the characters themselves (not \x{...}), so that the pattern is UTF-8 and matched as such
  pattern <- "[\u0001-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]"
  hit <- which(grepl(pattern, x, perl = TRUE))
  if (!length(hit)) return(x)
  found <- gregexpr(pattern, x[hit], perl = TRUE)
  regmatches(x[hit], found) <- lapply(regmatches(x[hit], found), function(ch) {
    code <- vapply(ch, utf8ToInt, 0L, USE.NAMES = FALSE)
    named <- c("\\t", "\\n", "\\r")[match(code, c(9L, 10L, 13L))]
    ifelse(is.na(named), sprintf(ifelse(code < 256L, "\\x%02x", "\\u%04x"), code), named)
  })
  x
}

# A table's lines, left-aligned under its column names, each cell escaped before it is measured.
cli_table <- function(table) {
  cells <- lapply(table, function(v) cli_escape(ifelse(is.na(v), "NA", as.character(v))))
  columns <- Map(function(name, v) {
    all <- c(name, v)
    width <- max(nchar(all, "width"))
    paste0(all, strrep(" ", width - nchar(all, "width")))
  }, cli_escape(names(table)), cells)
  sub(" +$", "", paste0(" ", do.call(paste, unname(columns))))
}

# The dataset's attributes, one a line; absent ones are left out.
dataset_metadata_lines <- function(meta) {
  shown <- meta[!vapply(meta, is.null, NA)]
  vapply(names(shown), function(k) {
    v <- shown[[k]]
    if (is.list(v)) v <- paste(unlist(v), collapse = " ")
    cli_escape(sprintf("  %-28s %s", k, paste(format(v), collapse = " ")))
  }, "", USE.NAMES = FALSE)
}

blank_na <- function(v) ifelse(is.na(v), "", as.character(v))

# One line a column, under a header: its name and types, `extra` columns, then its label.
column_metadata_lines <- function(cols, extra = list()) {
  table <- c(list(name = cols$name, dataType = cols$dataType, target = blank_na(cols$targetDataType),
                  length = blank_na(cols$length)), extra, list(label = cols$label))
  cli_table(do.call(data.frame, c(table, stringsAsFactors = FALSE, check.names = FALSE)))
}

#' @export
format.brenvolt_dataset_metadata <- function(x, ...) {
  c(cli_escape(sprintf("<dataset metadata> %s", x$name %||% "")), dataset_metadata_lines(x))
}

#' @export
print.brenvolt_dataset_metadata <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# A selection of some of its columns is shown as the data frame it is.
whole_column_metadata <- function(x) all(column_attributes %in% names(x))

#' @export
format.brenvolt_column_metadata <- function(x, ...) {
  if (!whole_column_metadata(x)) return(NextMethod())
  c(sprintf("<column metadata> %d column(s)", nrow(x)),
    column_metadata_lines(x, list(format = blank_na(x$displayFormat), key = blank_na(x$keySequence),
                                  itemOID = x$itemOID)))
}

#' @export
print.brenvolt_column_metadata <- function(x, ...) {
  if (!whole_column_metadata(x)) return(NextMethod())
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

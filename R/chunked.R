#' Read a large Dataset-JSON file in chunks of rows
#'
#' Reads the rows of a Dataset-NDJSON file, of a Dataset-JSON Compressed file (in any framing:
#' zlib, gzip or the 8-byte prefix) or of a Dataset-JSON file, `chunk_size` rows at a time, and
#' calls `callback` with each chunk as a data frame (typed, with its metadata, exactly as
#' [read_dataset_json()] returns it). Every file is streamed: memory is bounded by the chunk (plus a
#' buffer and the inflate window), whatever the size of the file. A Dataset-JSON document's rows are
#' read one by one from its text; one whose `rows` come before its `columns` is parsed whole first.
#'
#' With `dates = TRUE`, the first chunk decides for each date, datetime and time column, as
#' [read_dataset_json()] does for a whole file: a column that converts exactly becomes `Date`,
#' `POSIXct` or time of day, one that does not stays text (with one message). Every later chunk
#' gives the column the same class: text stays text, and dates are converted in the form the
#' first chunk had. A later chunk whose values cannot be converted so (`"2024-07"` after full
#' dates, or date-times with seconds after ones to the minute) stops the reading with an error
#' naming the column, the chunk's first row and the value, since earlier chunks were already
#' given out as dates: read with `dates = FALSE` to keep the text of every chunk. No value is
#' lost either way, and a column's class never changes from one chunk to the next. A first chunk
#' whose date column holds only nulls fixes nothing: the column has its date class, and the first
#' chunk with values decides the form. An integer column that meets a fraction, or a value beyond
#' R's integer, after earlier chunks gave it as integer stops the read with an error naming the
#' column and the `col_types` that reads it in one class from the start (`c(N = "double")` or
#' `c(N = "integer64")`).
#'
#' A long read of an NDJSON or compressed file shows a progress bar (cli) once it has taken about
#' two seconds: in interactive sessions, or
#' wherever `options(brenvolt.progress = TRUE)` asks for it (a script, a log), on standard error
#' (the console in an interactive session); `options(brenvolt.progress = FALSE)` turns it off.
#'
#' Warnings are raised per chunk; [problems()] of a chunk gives its problems. A row count that
#' differs from `records` is reported with the last chunk. Errors name the file and give the
#' physical line number and its text.
#'
#' @param file A path (`"-"` or `"/dev/stdin"` for standard input, read whole first).
#' @param callback A function of two arguments: the chunk (a data frame) and the number of its
#'   first row in the file (1 for the first chunk). Returning `FALSE` stops the reading early.
#'   Other return values are collected.
#' @param chunk_size Number of rows per chunk, a whole number from 1 to 2147483647.
#' @inheritParams read_dataset_json
#' @return The list of the values `callback` returned (`NULL` values and a final `FALSE` left
#'   out), invisibly.
#' @examples
#' path <- system.file("extdata", "adlb_sample.ndjson", package = "brenvolt")
#' # the sum of AVAL by parameter in each chunk of ten rows, then over the whole file
#' parts <- read_dataset_json_chunked(path, function(x, pos) {
#'   aggregate(AVAL ~ PARAMCD, data = x, FUN = sum)
#' }, chunk_size = 10)
#' length(parts)
#' aggregate(AVAL ~ PARAMCD, data = do.call(rbind, parts), FUN = sum)
#' @export
read_dataset_json_chunked <- function(file, callback, chunk_size = 10000L, encoding = NULL,
                                      dates = TRUE, col_select = NULL, skip = 0, n_max = Inf,
                                      decimals = c("double", "character"), col_types = NULL,
                                      threads = NULL) {
  read_chunks(file, callback, chunk_size, encoding, dates, col_select, skip, n_max, decimals, col_types, threads)
}

# The chunked read; with `number_text`, every number column not in `col_types` is read as the JSON text of
# its values (for a conversion that writes them back as they were).
read_chunks <- function(file, callback, chunk_size = 10000L, encoding = NULL, dates = TRUE, col_select = NULL,
                        skip = 0, n_max = Inf, decimals = "double", col_types = NULL, threads = NULL,
                        number_text = FALSE) {
  if (!is.function(callback)) abort_usage("`callback` must be a function.")
  decimals <- check_decimals(decimals)
  col_types <- check_col_types(col_types)
  chunk_size <- check_count(chunk_size, "chunk_size", min = 1, max = .Machine$integer.max)
  col_select <- check_col_select(col_select)
  skip <- check_count(skip, "skip")
  n_max <- check_count(n_max, "n_max", infinite = TRUE)
  threads <- thread_count(threads, fallback = 1L)
  src <- dataset_source(file, NULL, encoding)
  if (src$kind != "path") abort_usage("`file` must be a path.")
  cursor <- engine_open(src, col_select, skip, decimals = decimals, col_types = col_types, threads = threads,
                        cells = number_text)
  progress <- read_progress(src)
  on.exit({
    close_progress(progress)
    engine_close(cursor)
  })
  results <- list()
  kept <- list()  # per date column: "text", or the layout its values were converted with
  classes <- NULL  # the column classes of the first chunk, which every later one keeps
  pos <- skip + 1
  left <- n_max
  repeat {
    ds <- engine_next(cursor, src, min(chunk_size, left), progress)
    ds$cells <- number_text
    if (!is.null(progress)) progress(ds$consumed[[1L]], ds$consumed[[2L]])
    raise_read_warnings(ds, src$label)
    n <- length(ds$data[[1L]])
    if (n == 0 && pos > skip + 1) break
    chunk <- frame_with_problems(ds, dates = FALSE)
    if (isTRUE(dates)) {
      chunk <- chunk_dates(chunk, kept, pos, src$label, skip = names(col_types))
      kept <- attr(chunk, "kept")
      attr(chunk, "kept") <- NULL
    }
    chunk <- apply_col_types(chunk, col_types, src$label)
    if (is.null(classes)) classes <- lapply(chunk, chunk_class)
    else same_classes(chunk, classes, pos, src$label)
    value <- callback(chunk, if (pos <= .Machine$integer.max) as.integer(pos) else pos)
    if (identical(value, FALSE)) break
    if (!is.null(value)) results[[length(results) + 1L]] <- value
    value <- NULL
    pos <- pos + n
    left <- left - n
    cells <- n * length(ds$data)
    if (isTRUE(ds$done) || left <= 0) break
    ds <- chunk <- NULL
    # R collects the old chunk only when it next runs short, after the new one is made: the peak
    # would hold two chunks. A collection between large chunks keeps it at one.
    if (cells >= 1e6) invisible(gc(verbose = FALSE))
  }
  invisible(results)
}

# Converts the date columns of a chunk as the first chunk decided (`kept`: per column "text" or the
# layout of its values); returns the chunk with the decisions so far as its "kept" attribute. A
# chunk that cannot follow the decision is refused: its column would change class, or lose values.
chunk_dates <- function(chunk, kept, pos, label, skip = NULL) {
  for (j in seq_along(chunk)) {
    x <- chunk[[j]]
    name <- names(chunk)[[j]]
    if (!is_date_text(x) || identical(kept[[name]], "text") || name %in% skip) next
    type <- attr(x, "dataType")
    parsed <- convert_iso_column(as.vector(x), type)
    if (is.null(kept[[name]]) && all(is.na(x))) {
      # a chunk without values fixes nothing: the column is of its class, in NA, and the first
      # chunk with values decides the form
    } else if (is.null(kept[[name]])) {
      if (is.character(parsed)) {
        note_kept_as_text(name, parsed)
        kept[[name]] <- "text"
        next
      }
      kept[[name]] <- list(layout = attr(parsed, "iso8601"))
    } else {
      values <- x[!is.na(x)]
      layout <- kept[[name]]$layout
      if (is.character(parsed) || (length(values) && !identical(attr(parsed, "iso8601"), layout))) {
        reason <- if (is.character(parsed)) parsed
                  else sprintf("\"%s\" is in another form than the values of the first chunk", values[[1L]])
        abort_read(sprintf(paste0("column %s of the chunk from row %s: %s. Earlier chunks gave the column as ",
                                  "%s; read with `col_types = c(%s = \"character\")` (or `dates = FALSE`) to ",
                                  "keep every chunk's text."),
                           name, format(pos, scientific = FALSE), reason,
                           c(date = "Date", datetime = "POSIXct", time = "time of day")[[type]], name), label)
      }
      if (!is.null(layout)) attr(parsed, "iso8601") <- layout
    }
    mostattributes(parsed) <- c(attributes(x), attributes(parsed))
    chunk[[j]] <- parsed
  }
  attr(chunk, "kept") <- kept
  chunk
}

# The class of a chunk's column as far as its values go: "integer", "integer64", "double",
# "character", "logical", "Date", "POSIXct", "time".
chunk_class <- function(x) {
  if (inherits(x, "integer64")) return("integer64")
  if (inherits(x, "Date")) return("Date")
  if (inherits(x, "POSIXct")) return("POSIXct")
  if (inherits(x, "difftime")) return("time")
  typeof(x)
}

# Refuses a chunk whose column changed class from the first chunk's (an integer column that met a
# fraction or a value beyond R's integer): the error names the column, a value and the `col_types`
# that reads the column in one class from the start.
same_classes <- function(chunk, classes, pos, label) {
  for (name in names(chunk)) {
    now <- chunk_class(chunk[[name]])
    if (identical(now, classes[[name]])) next
    found <- problems(chunk)
    value <- found$text[found$column %in% name][1L]
    abort_read(sprintf(paste0("column %s of the chunk from row %s holds %s, which the column's class in earlier ",
                              "chunks (%s) cannot hold; read it with `col_types = c(%s = \"%s\")`."),
                       name, format(pos, scientific = FALSE),
                       if (is.na(value)) "a value" else sprintf("\"%s\"", value), classes[[name]], name, now),
               label)
  }
}

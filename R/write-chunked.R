#' Write a Dataset-JSON file in chunks of rows
#'
#' `dataset_json_writer()` opens a Dataset-JSON target in any of the three encodings; its
#' `write()` method appends a data frame of rows, as often as needed, and `close()` finishes the
#' file. Memory is bounded by one chunk and an output buffer, whatever the number of rows, so a
#' dataset larger than memory can be written (or converted, see [convert_dataset_json()]).
#'
#' The dataset and its columns are described once, at the opening, by `x`: a data frame with the
#' columns the rows will have, and their metadata as [write_dataset_json()] takes it (kept by a
#' reader, set with [column_metadata()], from `define` or from `metadata`). A string column
#' whose `length` is not given has none in the file, since its values are not known yet; one
#' whose `length` is given refuses longer values. A first chunk does,
#' or `read_dataset_json(file, n_max = 0)` for the columns of an existing file; the rows of `x`
#' are not written. Each chunk given to `write()` is checked against these columns as a whole
#' write checks a data frame (names, types, lengths, strings valid in their encoding); a chunk
#' that does not fit is refused and the writer is then discarded.
#'
#' `records` is the number of rows written, set when the file is closed (its digits right-aligned
#' in a field of blanks, which JSON allows, so that it is set in place). The file appears only
#' when `close()` returns: until then the rows go to one temporary file beside it (a hidden
#' `.brenvolt-*.tmp`, created exclusively and readable by its owner only; a `.dsjc` needs no
#' other file, so the write needs room for the target alone), and a writer that fails, or is
#' never closed (its finalizer runs when it is garbage collected, or R ends), leaves no file and
#' no temporary file. `discard()` drops an unfinished write at once. A process killed outright
#' (`kill -9`, a power cut) cannot remove its temporary file: the next write in that folder
#' removes such files of this user untouched for more than a day that no live write holds (a
#' write locks its temporary file until the close, so a writer left idle keeps its own).
#'
#' A long write shows a progress bar (cli) of the rows written so far once it has taken about two
#' seconds: in interactive sessions, or
#' wherever `options(brenvolt.progress = TRUE)` asks for it (a script, a log), on standard error
#' (the console in an interactive session); `options(brenvolt.progress = FALSE)` turns it off. Inside [convert_dataset_json()] the conversion's
#' bar stands for both.
#'
#' Date-time and time columns are written in one form in every chunk, so that they read back as
#' `POSIXct` and times of day: the layout (unit, digits of the seconds, zone) of `x`'s column
#' when it has one (a column read from a file), else of the first chunk with values, where a
#' date-time in UTC is written without a zone, one in a zone of one offset at that offset, and
#' one in a zone with summer and winter time in UTC with `Z` (as [write_dataset_json()] does).
#' Later chunks' values, whatever their zone, are written at that offset: the same instants. (A
#' later value that needs more digits of the seconds than that layout has is written with them,
#' not rounded: such a column then reads back as text.)
#'
#' @param file The path to write (a writer always writes a file: there is no text or raw vector
#'   to return).
#' @param x A data frame whose columns (names, R types, metadata) describe the rows to come.
#' @param encoding `NULL` to take it from the extension of `file` (`.json`, `.ndjson`, `.dsjc`),
#'   or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @inheritParams write_dataset_json
#' @return `dataset_json_writer()`: a writer, an environment with the methods
#'   `write(chunk)` (appends the rows of a data frame; returns the writer invisibly),
#'   `close()` (finishes the file; returns the number of rows written, invisibly) and
#'   `discard()`, and the field `records` (rows written so far).
#'   `write_dataset_json_chunks()`: a callback for [read_dataset_json_chunked()].
#' @examples
#' path <- system.file("extdata", "adlb_sample.ndjson", package = "brenvolt")
#' out <- tempfile(fileext = ".dsjc")
#' w <- dataset_json_writer(out, read_dataset_json(path, n_max = 0))
#' read_dataset_json_chunked(path, function(chunk, pos) w$write(chunk), chunk_size = 50)
#' w$close()
#'
#' # the callback form, keeping some rows only
#' out2 <- tempfile(fileext = ".json")
#' w2 <- dataset_json_writer(out2, read_dataset_json(path, n_max = 0))
#' read_dataset_json_chunked(path, write_dataset_json_chunks(w2, function(x) x$AVAL > 50))
#' w2$close()
#' @export
dataset_json_writer <- function(file, x, encoding = NULL, name = NULL, label = NULL, itemGroupOID = NULL, ...,
                                decimal = NULL, define = NULL, metadata = NULL, pretty = FALSE, level = 9L,
                                compression = c("gzip", "zlib"), threads = NULL) {
  open_writer(file, x, encoding, name, label, itemGroupOID, list(...), decimal, define, metadata, pretty, level,
              compression, threads)
}

# The chunked writer; `cells` names the columns that hold the JSON text of each value, as a
# conversion reads number columns (see number_cells()), written as they are.
open_writer <- function(file, x, encoding = NULL, name = NULL, label = NULL, itemGroupOID = NULL, extra = list(),
                        decimal = NULL, define = NULL, metadata = NULL, pretty = FALSE, level = 9L,
                        compression = c("gzip", "zlib"), threads = NULL, cells = NULL) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
  if (!is.character(file) || length(file) != 1L || is.na(file)) abort_usage("`file` must be a single path.")
  encoding <- check_encoding(encoding) %||% encoding_from_extension(file) %||%
    abort_usage(sprintf("Cannot tell the encoding from '%s'; give `encoding`.", file))
  level <- check_level(level)
  compression <- check_compression(compression)
  threads <- thread_count(threads)
  fail <- function(message) abort_write(message, file)
  # before the rows are dropped: an array column loses its shape with them
  Map(refuse_array_column, x, names(x))
  x <- zero_rows(x)
  opened <- write_inputs(x, file = file, name = name, label = label, itemGroupOID = itemGroupOID,
                         extra = extra, decimal = decimal, define = define, metadata = metadata, check = TRUE,
                         derive_length = FALSE, cells = cells)
  # each chunk described as the opening described `x`, with the columns it settled on
  again <- list(name = opened$meta$name, label = opened$meta$label, itemGroupOID = opened$meta$itemGroupOID,
                decimal = names(x)[opened$kinds == "decimal"], cells = names(x)[opened$kinds == "cell"],
                metadata = as.data.frame(column_table(opened$columns), stringsAsFactors = FALSE))
  # the layout (unit, digits, zone) each date-time and time column is written in, for every chunk
  clocks <- names(x)[opened$kinds %in% c("datetime", "time")]
  layouts <- lapply(stats::setNames(nm = clocks), function(name) attr(x[[name]], "iso8601"))
  a <- atomic_begin(file, fail)
  w <- new.env(parent = emptyenv())
  w$records <- 0
  handle <- NULL
  # rows written so far, with no end known; none inside a conversion, whose bar shows its progress
  progress <- progress_bar(sprintf("Writing %s: rows", basename(file)), claim = FALSE)
  drop <- function() {
    close_progress(progress)
    if (!is.null(handle)) native_writer_discard(handle)
    handle <<- NULL
    atomic_abandon(a)
  }
  failed <- function(e) {
    drop()
    if (inherits(e, "brenvolt_usage_error")) stop(e)
    fail(atomic_message(a, conditionMessage(e)))
  }
  tryCatch({
    handle <- native_writer_open(opened$meta, opened$columns, opened$data, opened$kinds, encoding,
                                 isTRUE(pretty), compression, level, a$through, file, threads)
  }, error = failed, interrupt = function(e) {
    drop()
    stop(e)
  })
  # a writer never closed leaves nothing behind
  reg.finalizer(w, function(e) drop(), onexit = TRUE)
  live <- function() {
    if (is.null(handle)) abort_usage(sprintf("The writer of '%s' is closed.", file))
  }
  w$write <- function(chunk) {
    live()
    if (!is.data.frame(chunk)) {
      drop()
      abort_usage("A chunk must be a data frame.")
    }
    withCallingHandlers({
      if (!identical(names(chunk), names(x))) {
        abort_usage(sprintf("A chunk's columns (%s) are not the writer's (%s).",
                            paste(names(chunk), collapse = ", "), paste(names(x), collapse = ", ")))
      }
      chunk <- in_layouts(chunk, layouts)
      inputs <- write_inputs(chunk, file = file, name = again$name, label = again$label,
                             itemGroupOID = again$itemGroupOID, decimal = again$decimal,
                             metadata = again$metadata, quiet = TRUE, check = TRUE, cells = again$cells)
      differ <- which(!mapply(fits_column, inputs$columns, opened$columns))
      if (length(differ)) {
        abort_usage(sprintf(paste0("A chunk does not fit the columns the writer was opened with: %s ",
                                   "(a type, or values longer than the length). Describe them in `x` or `metadata`."),
                            paste(names(x)[differ], collapse = ", ")))
      }
      # quiet while another job's bar shows (a chunked read whose callback writes here)
      moving <- !is.null(progress) && is.null(the$progress)
      native_writer_rows(handle, opened$meta, opened$columns, inputs$data, inputs$kinds,
                         if (moving) function(done, total) progress(w$records + done))
      w$records <- w$records + nrow(chunk)
      for (name in clocks) {
        if (is.null(layouts[[name]]) && any(!is.na(chunk[[name]]))) {
          layouts[[name]] <<- attr(inputs$data[[match(name, names(chunk))]], "iso8601")[c("unit", "digits", "zone")]
        }
      }
    }, error = function(e) drop(), interrupt = function(e) drop())
    invisible(w)
  }
  w$close <- function() {
    live()
    tryCatch({
      rows <- native_writer_close(handle)
      handle <<- NULL
      close_progress(progress)
      atomic_commit(a)
    }, error = failed, interrupt = function(e) {
      drop()
      stop(e)
    })
    w$records <- rows
    invisible(rows)
  }
  w$discard <- function() {
    drop()
    invisible(NULL)
  }
  class(w) <- "dataset_json_writer"
  w
}

#' @export
print.dataset_json_writer <- function(x, ...) {
  cat(sprintf("<dataset_json_writer> %d row(s) written\n", as.integer(x$records)))
  invisible(x)
}

#' @rdname dataset_json_writer
#' @param writer A writer from `dataset_json_writer()`.
#' @param filter `NULL`, or a function of a chunk returning the rows to keep: a logical vector with
#'   one value per row of the chunk (`NA` counts as `FALSE`), or row numbers within the chunk.
#'   Anything else is an error naming what the function returned.
#' @export
write_dataset_json_chunks <- function(writer, filter = NULL) {
  if (!inherits(writer, "dataset_json_writer")) abort_usage("`writer` must come from dataset_json_writer().")
  if (!is.null(filter) && !is.function(filter)) abort_usage("`filter` must be NULL or a function.")
  function(chunk, pos) {
    if (!is.null(filter)) chunk <- chunk[filter_rows(filter(chunk), nrow(chunk), numbers = TRUE), , drop = FALSE]
    writer$write(chunk)
    NULL
  }
}

# A chunk's column as write_inputs() described it against the column the writer opened with: the
# same, but for a length the chunk derived where the writer declared none (the values are then
# of any length).
fits_column <- function(chunk, opened) {
  if (is.null(opened$length)) chunk$length <- NULL
  identical(chunk, opened)
}

# No rows of `x`, its columns' attributes kept (`[` drops a plain vector's: `length`, `label`, ...).
zero_rows <- function(x) {
  out <- x[0L, , drop = FALSE]
  for (j in seq_along(x)) {
    kept <- attributes(x[[j]])
    kept <- kept[setdiff(names(kept), c(names(attributes(out[[j]])), "names", "dim", "dimnames"))]
    if (length(kept)) attributes(out[[j]]) <- c(attributes(out[[j]]), kept)
  }
  out
}

# A chunk whose date-time and time columns take the writer's layouts: the first values' form is
# every chunk's, whatever zone a chunk's date-times are in (the same instants, at that offset).
in_layouts <- function(chunk, layouts) {
  for (name in names(layouts)) {
    v <- chunk[[name]]
    if (is.null(layouts[[name]]) || !(inherits(v, "POSIXt") || is_time_of_day(v))) next
    if (inherits(v, "POSIXlt")) v <- as.POSIXct(v)
    attr(v, "iso8601") <- layouts[[name]]
    chunk[[name]] <- v
  }
  chunk
}

# The rows a filter keeps, from what it returned for a chunk of `n` rows: a logical vector of length
# `n` (NA is not kept) or, with `numbers`, row numbers within the chunk. Anything else (a single
# TRUE, recycled, would keep one row; row numbers past the chunk would invent rows) is refused.
filter_rows <- function(keep, n, numbers = FALSE) {
  if (is.logical(keep) && is.null(dim(keep)) && length(keep) == n) return(which(keep))
  if (numbers && is.numeric(keep) && is.null(dim(keep)) && !anyNA(keep) && all(keep >= 1 & keep <= n & keep == trunc(keep))) {
    return(as.integer(keep))
  }
  abort_usage(sprintf(paste0("`filter` must return a logical vector with one value per row of the chunk (%d)%s; ",
                             "it returned %s of length %d."),
                      n, if (numbers) ", or row numbers within it" else "",
                      paste(class(keep), collapse = "/"), length(keep)))
}

#' Convert a Dataset-JSON file to another encoding, in chunks
#'
#' Reads `input` in chunks with [read_dataset_json_chunked()] and writes each chunk through
#' [dataset_json_writer()], so memory is bounded by a chunk, whatever the size of the file (but for
#' a Dataset-JSON `.json` source whose `rows` come before its `columns`, parsed whole by the
#' reader). The conversion is lossless: every value is written as the source spells it (a decimal
#' `"7.0"` stays `"7.0"`, a number `20` in a `float` column stays `20`, and a value of the wrong JSON
#' type, such as a string in an integer column, is written back as it was, with the read's warning),
#' with the dataset's and the columns' metadata. A `filter` keeps some rows only; `records`
#' counts the rows written. An XPT source (`.xpt`) is read whole. The target appears only once
#' complete: a failure or an interrupt leaves no file and no temporary file.
#'
#' The reading options are those of [read_dataset_json_chunked()]: `col_select`, `skip` and
#' `n_max` choose the columns and rows converted; `decimals`, `col_types` and `dates` type the
#' chunks `filter` is given, as a read would type them (numbers as numbers, decimals as doubles,
#' dates as text by default), and never change what is written.
#'
#' A long conversion shows one progress bar (cli) of the input read, once it has taken about two
#' seconds: in interactive sessions, or wherever `options(brenvolt.progress = TRUE)` asks for it (a
#' script, a log), on standard error (the console in an interactive session);
#' `options(brenvolt.progress = FALSE)` turns it off.
#'
#' @param input A Dataset-JSON file in any encoding, or an XPT file.
#' @param output The file to write (a path: a conversion returns no text); its extension gives
#'   the encoding unless `encoding` does.
#' @param encoding `NULL` to take it from the extension of `output` (`.json`, `.ndjson`, `.dsjc`),
#'   or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @param chunk_size Rows per chunk.
#' @param filter `NULL`, or a function of a chunk (a data frame) returning the rows to keep: a
#'   logical vector with one value per row of the chunk, `NA` counting as `FALSE`. Anything else
#'   (a single `TRUE`, row numbers, text) is an error naming what it returned.
#' @param ... Passed on to [dataset_json_writer()] (`pretty`, `level`, `compression`, dataset
#'   attributes).
#' @param col_select,skip,n_max The columns (by name, in the order wanted) and rows to convert, as
#'   [read_dataset_json()] takes them.
#' @param decimals,col_types,dates How the chunks given to `filter` are typed, as
#'   [read_dataset_json_chunked()] takes them (`dates = FALSE` by default here: dates as their
#'   text). An XPT source takes `col_types` for the frame written.
#' @param threads How many threads write each chunk, as [write_dataset_json()] takes it, and
#'   parse the input's rows, as [read_dataset_json()] takes it (`NULL`: each its own default).
#' @return The number of rows written, invisibly.
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' out <- tempfile(fileext = ".dsjc")
#' convert_dataset_json(path, out, chunk_size = 100)
#' # the rows of one parameter only, and some columns
#' convert_dataset_json(path, tempfile(fileext = ".ndjson"),
#'                      filter = function(x) x$PARAMCD == "ALB",
#'                      col_select = c("USUBJID", "PARAMCD", "AVAL"))
#' @export
convert_dataset_json <- function(input, output, encoding = NULL, chunk_size = 100000L, filter = NULL, ...,
                                 col_select = NULL, skip = 0, n_max = Inf, decimals = c("double", "character"),
                                 col_types = NULL, dates = FALSE, threads = NULL) {
  if (!is.character(input) || length(input) != 1L || is.na(input)) abort_usage("`input` must be a single path.")
  if (!is.null(filter) && !is.function(filter)) abort_usage("`filter` must be NULL or a function.")
  view <- list(decimals = check_decimals(decimals), col_types = check_col_types(col_types), dates = isTRUE(dates))
  col_select <- check_col_select(col_select)
  skip <- check_count(skip, "skip")
  n_max <- check_count(n_max, "n_max", infinite = TRUE)
  if (tolower(tools::file_ext(input)) == "xpt") {
    x <- read_xpt_frame(input)
    if (!is.null(col_select)) x <- x[col_select]
    x <- x[seq_len(max(0, min(nrow(x) - skip, n_max))) + skip, , drop = FALSE]
    x <- apply_col_types(x, view$col_types, input)
    if (!is.null(filter)) x <- x[filter_rows(filter(x), nrow(x)), , drop = FALSE]
    w <- dataset_json_writer(output, x, encoding = encoding, ..., threads = threads)
    on.exit(if (!is.null(w)) w$discard())
    w$write(x)
    rows <- w$close()
    w <- NULL
    return(invisible(rows))
  }
  invisible(stream_conversion(input, output, encoding, chunk_size, filter, ..., col_select = col_select,
                              skip = skip, n_max = n_max, view = view, threads = threads)$rows)
}

# A conversion of a Dataset-JSON file through the chunked writer: list(rows written, columns). Decimal
# columns are read as their text and number columns as their values' JSON text, both written back
# as they are; `view` (decimals, col_types, dates) types the chunks `filter` sees.
stream_conversion <- function(input, output, encoding = NULL, chunk_size = 100000L, filter = NULL, ...,
                              col_select = NULL, skip = 0, n_max = Inf,
                              view = list(decimals = "double", col_types = NULL, dates = FALSE), threads = NULL) {
  w <- NULL
  columns <- 0L
  cells <- NULL
  args <- list(...)
  # one bar, of the input's bytes, which the reading moves
  progress <- progress_bar(sprintf("Converting %s", basename(input)), reads = TRUE)
  on.exit({
    close_progress(progress)
    if (!is.null(w)) w$discard()
  })
  read_chunks(input, function(chunk, pos) {
    if (is.null(w)) {
      missing <- setdiff(names(view$col_types), names(chunk))
      if (length(missing)) {
        abort_usage(sprintf("`col_types` names column(s) the read does not have: %s.", paste(missing, collapse = ", ")))
      }
      cells <<- names(chunk)[vapply(chunk, is_number_cells, NA)]
      # the writer's own arguments by name, the dataset's attributes as `extra`
      own <- intersect(names(args), setdiff(names(formals(open_writer)), c("file", "x", "extra", "cells")))
      w <<- do.call(open_writer, c(list(output, chunk, encoding = encoding, threads = threads, cells = cells,
                                        extra = args[setdiff(names(args), own)]), args[own]))
      columns <<- ncol(chunk)
    }
    if (!is.null(filter)) {
      typed <- filter_view(chunk, cells, view, input)
      chunk <- chunk[filter_rows(filter(typed), nrow(chunk)), , drop = FALSE]
    }
    w$write(chunk)
    NULL
  }, chunk_size = chunk_size, dates = FALSE, col_select = col_select, skip = skip, n_max = n_max,
  decimals = "character", threads = threads, number_text = TRUE)
  rows <- w$close()
  w <- NULL
  list(rows = rows, columns = columns)
}

# A column a conversion read as its values' JSON text: a number column, now character.
is_number_cells <- function(x) is.character(x) && isTRUE(attr(x, "dataType", exact = TRUE) %in% c("integer", "float", "double"))

# A conversion's chunk as a read with the options `view` would type it, for the filter: number
# columns as numbers (integer where every value is a whole number R's integer holds), decimals as
# doubles unless `view$decimals` is "character", dates converted where `view$dates` and every value
# converts, then `view$col_types` ("character" gives the text as the source spells it).
filter_view <- function(chunk, cells, view, label) {
  keep_attrs <- function(v, x) {
    a <- attributes(x)
    a <- a[setdiff(names(a), c(names(attributes(v)), "class"))]
    attributes(v) <- c(attributes(v), a)
    v
  }
  text <- chunk
  for (name in names(chunk)) {
    x <- chunk[[name]]
    v <- NULL
    if (name %in% cells) {
      v <- rep(NA_real_, length(x))
      num <- !is.na(x) & !startsWith(x, "\"") & !(x %in% c("true", "false"))
      v[num] <- as.numeric(x[num])
      if (identical(attr(x, "dataType"), "integer") &&
          all(is.na(v) | (v == trunc(v) & abs(v) <= .Machine$integer.max))) {
        v <- as.integer(v)
      }
    } else if (view$decimals == "double" && is.character(x) && identical(attr(x, "dataType"), "decimal") &&
               identical(attr(x, "targetDataType"), "decimal")) {
      v <- rep(NA_real_, length(x))
      ok <- !is.na(x) & native_standard_decimals(x) %in% TRUE
      v[ok] <- as.numeric(x[ok])
    } else if (view$dates && is_date_text(x)) {
      parsed <- convert_iso_column(as.vector(x), attr(x, "dataType"))
      if (!is.character(parsed)) v <- parsed
    }
    if (!is.null(v)) chunk[[name]] <- keep_attrs(v, x)
  }
  types <- view$col_types
  for (name in names(types)) {
    chunk[[name]] <- if (types[[name]] == "character" && is.character(text[[name]])) text[[name]]
                     else as_col_type(chunk[[name]], types[[name]], name, label)
  }
  chunk
}

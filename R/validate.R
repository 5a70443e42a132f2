#' Check Dataset-JSON files, or a data frame about to be written
#'
#' Lists every problem found, not only the first:
#'
#' * the required top-level attributes (`datasetJSONCreationDateTime`, `datasetJSONVersion`,
#'   `itemGroupOID`, `records`, `name`, `label`) and their JSON types; `datasetJSONVersion` 1.1.x;
#'   the ISO 8601 form of the two date-times, and the last modification not after the creation;
#'   `sourceSystem` with both `name` and `version`; OIDs and names that are empty; optional
#'   attributes of the wrong JSON type; `records`, `length` and `keySequence` that are not whole
#'   numbers; attributes given twice; extension attributes (those the standard does not name,
#'   which Dataset-JSON 1.1 allows beside its own) are named in a warning, so that a misspelt
#'   attribute is seen;
#' * the required column attributes (`itemOID`, `name`, `label`, `dataType`) and their types; the
#'   allowed `dataType` and `targetDataType` values and their combinations; unique column names,
#'   itemOIDs and `keySequence` values; `length` and `keySequence` of at least 1;
#' * `records` against the actual number of rows;
#' * rows (Dataset-JSON) or lines (NDJSON, compressed) that are not JSON, not arrays, or hold
#'   fewer or more values than there are columns;
#' * values of the wrong JSON type for their column (a string in an integer column, a number in a
#'   string column, ...), integer values with a fraction or beyond 32 bits, decimal strings that
#'   are no numbers; in a `decimal` column with `targetDataType` `"decimal"` also JSON numbers
#'   (the standard asks for strings) and strings that are read as numbers but are no plain
#'   decimals (`"0x1A"`, `"inf"`, `" 1.5"`); empty strings in a `decimal` column (a warning: CDISC's
#'   own samples write missing decimals so, where the standard's missing value is `null`); values of date, datetime and time columns with `targetDataType` `"integer"`
#'   that are not full ISO 8601, and strings longer than their column's `length`, each located
#'   by row (Dataset-JSON) or physical line (NDJSON, counting every line of the file);
#' * NUL bytes anywhere in the content, bytes that are not UTF-8, and whatever else the readers
#'   refuse (line ends of a lone carriage return, a `rows` member in the metadata line of NDJSON);
#'   a byte order mark, which the readers pass over, is a warning;
#' * blank lines in NDJSON and compressed content (the readers pass over them), named by line;
#'   compressed content that is a whole Dataset-JSON document rather than NDJSON (a warning: it
#'   is read as the document it is).
#'
#' The content is read once, by the same engine as [read_dataset_json()], which records every data
#' problem where it finds it (see [problems()]); values are shown as they stand in the file. The
#' rows are checked in chunks of about two million cells (fewer rows the more columns there are)
#' and only the findings are kept, so memory is bounded by a chunk whatever the size or width of
#' the file. The
#' metadata is checked as it stands in the file too, with the package's own parser, whatever its
#' size or nesting, so the findings are the same whichever packages are installed. A check that
#' could not run is reported as an error saying which and why: a file is never reported clean
#' unless every check ran.
#'
#' Compressed content is read in every framing. A gzip file (the framing of CDISC's published
#' files, and the one [write_dataset_json()] writes by default) is no finding; a zlib stream behind
#' the proposed 8-byte prefix is read with a warning, since few tools open it.
#'
#' Several files show a progress bar (cli) of the files checked once the work has taken about two
#' seconds: in interactive sessions, or
#' wherever `options(brenvolt.progress = TRUE)` asks for it (a script, a log), on standard error
#' (the console in an interactive session); `options(brenvolt.progress = FALSE)` turns it off. The findings are the same either way.
#'
#' A data frame is checked as [write_dataset_json()] would write it; its rows are numbered from 1,
#' in their order (row names are not used). What writing it would refuse or warn about (a matrix,
#' array, list or data-frame column, say) is a finding at `"data frame"`.
#'
#' @param x Paths (a character vector: each file is checked, a file that cannot be read is a
#'   finding and the others are still checked), a raw vector of content (compressed or not: bytes
#'   the readers refuse are a finding, never an error), or a data frame.
#' @param encoding `NULL` (the default) to detect it, or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @param text Literal Dataset-JSON or Dataset-NDJSON text (a single string), checked instead of
#'   `x`; findings name it `"<text>"`.
#' @inheritParams read_dataset_json
#' @return A data frame with one row per finding and the columns `file` (the path as given,
#'   `"<text>"`, `"<raw vector>"` or the data frame's name), `severity` (`"error"` or
#'   `"warning"`), `where` (`"file"`, `"top level"`, a column, a row or a line) and `message`.
#'   Clean files give zero rows.
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' validate_dataset_json(path)
#'
#' # many files at once: one result, with the file of each finding
#' validate_dataset_json(c(path, file.path(tempdir(), "missing.json")))
#'
#' broken <- '{"datasetJSONVersion": "1.0", "records": 3, "name": "X", "label": "X",
#'   "columns": [{"itemOID": "IT.A", "name": "A", "label": "A", "dataType": "integer"}],
#'   "rows": [[1], ["two"]]}'
#' validate_dataset_json(text = broken)
#' @export
validate_dataset_json <- function(x, encoding = NULL, text = NULL, threads = NULL) {
  if (!missing(x) && is.data.frame(x)) {
    symbol <- substitute(x)
    name <- if (is.name(symbol)) as.character(symbol) else NULL
    log <- finding_log(name %||% "<data frame>")
    validate_frame(x, log, name)
    return(log$result())
  }
  threads <- thread_count(threads, fallback = 1L)
  if (!is.null(text) || missing(x) || is.raw(x)) {
    src <- dataset_source(x, text, encoding, what = "validate")
    log <- finding_log(src$label)
    validate_source(src, log, threads = threads)
    return(log$result())
  }
  if (!is.character(x) || !length(x)) {
    abort_usage("`x` must be paths (a character vector), a raw vector of compressed content or a data frame.")
  }
  encoding <- check_encoding(encoding)
  # every file is checked, whatever happened to the one before
  progress <- if (length(x) > 1L) progress_bar(sprintf("Validating %d files", length(x)))
  on.exit(close_progress(progress))
  results <- lapply(seq_along(x), function(k) {
    path <- x[[k]]
    log <- finding_log(path)
    src <- if (is.na(path) || !nzchar(path)) {
      log$add("error", "file", "no path: the element is NA or empty")
      NULL
    } else {
      tryCatch(dataset_source(path, NULL, encoding, what = "validate"), error = function(e) {
        log$add("error", "file", conditionMessage(e))
        NULL
      })
    }
    if (!is.null(src)) validate_source(src, log, threads = threads)
    if (!is.null(progress)) progress(k, length(x))
    log$result()
  })
  names(results) <- names(x)
  do.call(rbind, results)
}

validate_source <- function(src, log, chunk_size = NULL, threads = 1L) {
  tree <- tryCatch(metadata_tree(src), error = function(e) {
    log$add("error", "file", conditionMessage(e))
    NULL
  })
  if (is.null(tree)) return(invisible())
  document <- src$encoding == "json" || isTRUE(attr(tree, "document", exact = TRUE))
  if (json_kind(tree) != "object") {
    log$add("error", "file", sprintf("the %s is %s, not an object",
                                     if (document) "document" else "metadata line", type_phrase(tree)))
    return(invisible())
  }
  if (isTRUE(attr(tree, "bom", exact = TRUE))) {
    log$add("warning", "file", "the content starts with a byte order mark, which JSON text must not have")
  }
  unit <- if (document) "row" else "line"
  # The columns' descriptions are checked first and let go: those of a wide file (100,000 columns)
  # are the most validation holds, and the rows need only the engine's own description.
  described <- finding_log(src$label)
  check_column_list(tree[["columns"]], described)
  tree[names(tree) %in% "columns"] <- list(NULL)
  metadata_findings <- function(nrows) {
    check_top_level(tree, nrows, log)
    found <- described$entries()
    log$add(found$severity, found$where, found$message)
  }
  # One read of the content, chunk by chunk, with its problems recorded rather than raised; integer
  # columns that R's integer cannot hold are kept whole, so that every such value is found.
  read <- tryCatch(suppressWarnings(scan_rows(src, unit, chunk_size, threads)), error = function(e) e)
  if (inherits(read, "error")) {
    metadata_findings(NA)
    log$add("error", "file", paste("the rows could not be checked:", conditionMessage(read)))
    return(invisible())
  }
  # gzip framing is what CDISC publishes and what gzip readers open: no finding
  if (identical(read$framing, "prefix")) {
    log$add("warning", "file", "compressed content has an 8-byte prefix before its zlib stream; the standard asks for a bare zlib stream")
  }
  if (document && src$encoding == "dsjc") {
    log$add("warning", "file", "the compressed content is a whole Dataset-JSON document; compressed Dataset-JSON holds NDJSON")
  }
  blank <- read$blank_lines
  if (blank$count > 0) {
    # the engine keeps the first blank lines and counts them all
    log$add("error", "file", sprintf("%s blank: every line of NDJSON holds one JSON value",
                                     located_at("line", blank$lines, total = blank$count)))
  }
  # rows met, those that are no row arrays (and were passed over) included
  metadata_findings(read$rows_seen)
  problem_findings(read$problems, read$columns, unit, log)
  unlocated(read$problem_counts, read$problems$kind, log)
  read$cells$flush(log, unit)
  invisible()
}

# The engine keeps the first problems a call meets (src/engine_cursor.h) and counts the rest: the
# chunks keep as many over the whole content, so that the findings do not depend on the chunk size.
problem_cap <- 10000L

# The cells validation holds at once: a chunk is this many cells, not rows, so that a file of
# 100,000 columns costs no more memory than one of ten.
chunk_cells <- 2097152

# Rows per chunk for `ncol` columns: chunk_cells of them, from 1 to 65536 rows.
chunk_rows <- function(ncol) as.integer(max(1, min(65536, chunk_cells %/% max(ncol, 1))))

# Reads the rows of a source `chunk_size` at a time (NULL: chunk_rows() of the columns whose values
# it keeps) and keeps what validation needs of them: the problems (the first problem_cap), their
# exact counts, the last chunk's report and the totals of the cell checks (`cells`, a cell_tally()).
# Never more than one chunk of rows is held.
scan_rows <- function(src, unit, chunk_size = NULL, threads = 1L) {
  # the columns are described once, by a call for no rows; the chunks bring their vectors alone
  cursor <- engine_open(src, keep_going = TRUE, row_lines = TRUE, threads = threads, bare = TRUE)
  on.exit(engine_close(cursor))
  columns <- engine_next(cursor, src, 0)$columns
  # the columns no check of cell_findings() reads have their cells checked by the engine alone, not
  # kept (a column named twice is kept: the engine takes columns by name)
  name <- columns$name
  unread <- !checked_columns(columns) & !(name %in% name[duplicated(name)])
  if (any(unread)) {
    refused <- native_cursor_column_kinds(cursor, name[unread], rep("check", sum(unread)))
    unread <- unread & !(name %in% refused)
  }
  # a chunk holds chunk_cells of the cells kept
  if (is.null(chunk_size)) chunk_size <- chunk_rows(sum(!unread))
  cells <- cell_tally()
  problems <- NULL
  dropped <- NULL
  counts <- 0
  nread <- 0
  repeat {
    ds <- engine_next(cursor, src, chunk_size)
    ds$columns <- columns
    found <- ds$problems
    room <- problem_cap - NROW(problems)
    if (is.null(problems) || room > 0) {
      kept <- utils::head(found, max(room, 0L))
      problems <- if (is.null(problems)) kept else rbind(problems, kept)
      dropped <- c(dropped, kept$row[kept$kind %in% c("not_json", "not_array")])
    }
    counts <- counts + ds$problem_counts
    # the row of the file behind each row read, and where it stands
    n <- length(ds$row_lines)
    file_rows <- kept_rows(n, dropped, offset = nread)
    places <- if (unit == "line") ds$row_lines else file_rows
    cell_findings(ds, found, file_rows, places, cells)
    nread <- nread + n
    if (isTRUE(ds$done) || n == 0) break
    ds <- NULL
  }
  ds$data <- NULL
  ds$problems <- problems
  ds$problem_counts <- counts
  ds$cells <- cells
  ds
}

# The rows of the file behind the rows `offset + 1` to `offset + n` read when the rows `dropped`
# were passed over: the k-th is k plus the dropped rows before it. Costs the rows read, not the rows
# met (millions of lines that do not parse make no row).
kept_rows <- function(n, dropped, offset = 0) {
  d <- sort(unique(dropped))
  k <- offset + seq_len(n)
  if (!length(d)) return(k)
  k + findInterval(k - 1, d - seq_along(d))
}

# The metadata as it stands in the file (see src/engine_json_tree.cpp): the whole Dataset-JSON document
# without converting its rows, or the metadata line of NDJSON content. Depth 4 reaches the
# attributes of each column; anything deeper is only typed.
metadata_tree <- function(src) {
  what <- if (src$encoding == "json") "document" else src$encoding
  native_json_tree(src$value, src$kind, what, 4L)
}

# A data frame, checked on the values the writer would write (no text is written): the metadata as a
# file's, then the values of each column as cell_findings() checks those of a file, by row.
validate_frame <- function(x, log, symbol) {
  inputs <- tryCatch(withCallingHandlers(
    write_inputs(x, symbol = symbol),
    warning = function(w) {
      log$add("warning", "data frame", conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) {
      log$add("error", "data frame", conditionMessage(e))
      NULL
    })
  if (is.null(inputs)) return(invisible())
  if (!writable_strings(inputs, data = TRUE)) {
    # only then is the writer run, to name the string it refuses as a write would
    tryCatch(write_output(inputs, NULL, "ndjson"),
             error = function(e) log$add("error", "data frame", conditionMessage(e)))
    return(invisible())
  }
  check_metadata_tree(written_metadata(inputs), nrow(x), log)
  cols <- column_table(inputs$columns)
  rows <- seq_len(nrow(x))
  cells <- cell_tally()
  for (j in seq_along(inputs$data)) {
    v <- inputs$data[[j]]
    if (inputs$kinds[[j]] %in% date_types) v <- iso_text(v, inputs$kinds[[j]])
    note <- cells$column(j, cols$name[[j]])
    if (identical(cols$dataType[[j]], "integer") && !is.integer(v)) {
      if (inherits(v, "integer64")) requireNamespace("bit64", quietly = TRUE)
      check_wide_integers(v, empty_problems(), rows, rows, note)
    }
    if (is.factor(v)) v <- as.character(v)
    if (is.character(v)) {
      text_findings(v, !is.na(v), cols$dataType[[j]], cols$targetDataType[[j]], cols$length[[j]], rows, note)
    }
  }
  cells$flush(log, "row")
  invisible()
}

# ---- values ------------------------------------------------------------------------------------

# "row 3", "lines 3, 5, 9, 10, 11 and 12 more"; `total` counts places beyond those in `at`.
located_at <- function(unit, at, shown = 5L, total = length(unique(at))) {
  at <- sort(unique(at))
  numbers <- format(utils::head(at, shown), scientific = FALSE, trim = TRUE)
  out <- paste0(unit, if (total > 1L) "s", " ", paste(numbers, collapse = ", "))
  if (total > shown) out <- paste0(out, " and ", format(total - shown, scientific = FALSE), " more")
  out
}

# Up to three values as they stand in the file.
shown_values <- function(text) paste(utils::head(text, 3L), collapse = ", ")

quoted <- function(x) paste0("\"", x, "\"")

row_kinds <- c("short_row", "extra_values", "not_json", "not_array", "records_mismatch")

integer_kinds <- c("int_fraction", "int_overflow")

not_string_kinds <- c("number_in_string", "bool_in_string", "number_in_decimal")

# What decimal strings that are no numbers, and numbers not spelled as plain decimals, are called.
cell_messages <- list(
  bad_decimal = function(n) sprintf("%d value(s) are not decimal numbers", n),
  odd_decimal = function(n) sprintf(paste("%d value(s) are not plain decimal numbers (digits with an optional",
                                          "sign, point and exponent, nothing around them)"), n),
  # CDISC's own samples write missing decimals so: a warning, where a number that is not one is an error
  empty_decimal = function(n) sprintf("%d value(s) are empty strings, which no decimal is (a missing value is null)", n))

# Findings that are warnings; the other cell findings are errors.
warning_checks <- c("empty_decimal", "long")

# What a value of the wrong JSON type is called, by its column's dataType.
wrong_type_message <- function(type, n) {
  if (type %in% numeric_types) sprintf("%d value(s) are not numbers (dataType %s)", n, type)
  else if (identical(type, "boolean")) sprintf("%d value(s) are not true or false", n)
  else sprintf("%d value(s) are not strings (dataType %s)", n, type)
}

# Findings from the reading engine's record of data problems: per column and kind for cells, per
# kind for rows, located by row (Dataset-JSON) or physical line (NDJSON). Integer values that R's
# integer cannot hold are found in the values read instead (check_wide_integers).
problem_findings <- function(problems, columns, unit, log) {
  if (!nrow(problems)) return(invisible())
  ncol <- length(columns$name)
  # a document's rows are told by number, though the engine records their lines too
  at <- if (unit == "row") problems$row else ifelse(is.na(problems$line), problems$row, problems$line)
  type_of <- stats::setNames(columns$dataType %||% rep(NA_character_, ncol), columns$name)
  cell <- !is.na(problems$column) & !(problems$kind %in% c(row_kinds, integer_kinds))
  class <- ifelse(grepl("^[[{]", problems$text), "nested",
                  ifelse(problems$kind %in% not_string_kinds, "type_mismatch", problems$kind))
  groups <- unique(data.frame(column = problems$column[cell], class = class[cell], stringsAsFactors = FALSE))
  for (g in seq_len(nrow(groups))) {
    name <- groups$column[[g]]
    hit <- which(cell & problems$column == name & class == groups$class[[g]])
    n <- length(hit)
    msg <- switch(groups$class[[g]],
      nested = sprintf("%d value(s) are arrays or objects", n),
      type_mismatch = wrong_type_message(type_of[[name]], n),
      bad_decimal = cell_messages$bad_decimal(n),
      odd_decimal = cell_messages$odd_decimal(n),
      empty_decimal = cell_messages$empty_decimal(n),
      sprintf("%d value(s): %s", n, groups$class[[g]]))
    empty <- groups$class[[g]] %in% warning_checks
    log$add(if (empty) "warning" else "error", paste0("column ", name, ", ", located_at(unit, at[hit])),
            if (empty) msg else paste0(msg, ": ", shown_values(problems$text[hit])))
  }
  row_kind <- function(kind) which(!cell & problems$kind == kind)
  hit <- row_kind("not_json")
  for (i in utils::head(hit, 20L)) log$add("error", paste(unit, at[[i]]), paste("not valid JSON:", problems$text[[i]]))
  if (length(hit) > 20L) log$add("error", located_at(unit, at[hit[-(1:20)]]), "more lines that are not valid JSON")
  hit <- row_kind("not_array")
  if (length(hit)) log$add("error", located_at(unit, at[hit]), sprintf("%s(s) are not arrays of values", unit))
  hit <- row_kind("short_row")
  if (length(hit)) {
    log$add("error", located_at(unit, at[hit]),
            sprintf("%d %s(s) hold fewer values than the %d columns", length(hit), unit, ncol))
  }
  hit <- row_kind("extra_values")
  if (length(hit)) {
    log$add("error", located_at(unit, at[hit]), sprintf("%s(s) hold more values than the %d columns", unit, ncol))
  }
  invisible()
}

# An integer column the read widened (to double, or to integer64 with bit64) for values that R's
# integer cannot hold. The read records the value that made it widen; the others are found here,
# shown as the read recorded them where it did. `places` gives where each value stands.
check_wide_integers <- function(values, recorded, file_rows, places, note) {
  x <- as.double(values)
  text <- trimws(formatC(x, digits = 15, format = "fg"))
  at <- match(recorded$row, file_rows)
  text[at[!is.na(at)]] <- recorded$text[!is.na(at)]
  frac <- which(!is.na(x) & x != trunc(x))
  note("fraction", places[frac], text[frac], function(n, shown, longest) {
    sprintf("%d integer value(s) have a fraction: %s", n, shown_values(shown))
  })
  big <- which(!is.na(x) & x == trunc(x) & abs(x) > 2147483647)
  note("beyond", places[big], text[big], function(n, shown, longest) {
    sprintf("%d integer value(s) are beyond R's 32-bit integer range: %s", n, shown_values(shown))
  })
}

# The read keeps the first problems it meets and counts the rest.
unlocated <- function(counts, recorded, log) {
  for (kind in names(counts)) {
    more <- counts[[kind]] - sum(recorded == kind)
    if (more > 0) {
      log$add(if (kind %in% warning_checks) "warning" else "error", "file", sprintf("%s more problem(s) of kind `%s` were counted but not located",
                                       format(more, scientific = FALSE), kind))
    }
  }
}

# What the read does not record: strings longer than their column's length, decimal text of columns
# read as text, and date and time values that a numeric target cannot hold, noted in `cells` (a
# cell_tally()). `file_rows` and `places` give the row of the file and the place (row or line) of
# each row read.
cell_findings <- function(read, problems, file_rows, places, cells) {
  cols <- read$columns
  get <- function(a, na) if (is.null(cols[[a]])) rep(na, length(cols$name)) else cols[[a]]
  type <- get("dataType", NA_character_)
  target <- get("targetDataType", NA_character_)
  len <- get("length", NA_integer_)
  # Only columns that a check applies to are visited: a chunk of a wide file has few rows, and a
  # pass over all its columns would cost more than its cells.
  checked <- which(checked_columns(cols))
  if (!length(checked)) return(invisible())
  by_column <- split(seq_len(nrow(problems)), factor(problems$column, levels = unique(cols$name[checked])))
  for (j in checked) {
    str <- read$data[[j]]
    name <- cols$name[[j]]
    note <- cells$column(j, name)
    mine <- by_column[[name]]
    if (identical(type[[j]], "integer") && !is.integer(str)) {
      at <- mine[problems$kind[mine] %in% integer_kinds]
      check_wide_integers(str, problems[at, ], file_rows, places, note)
    }
    if (!is.character(str)) next
    # cells the read already reported hold no string of the file
    reported <- match(problems$row[mine], file_rows)
    is_str <- !is.na(str)
    is_str[reported[!is.na(reported)]] <- FALSE
    text_findings(str, is_str, type[[j]], target[[j]], len[[j]], places, note)
  }
  invisible()
}

# Which columns (of a dataset list's `columns`) cell_findings() checks the values of: integer
# columns (that may widen), decimal columns, dates with a numeric target and strings with a length.
checked_columns <- function(cols) {
  n <- length(cols$name)
  type <- cols$dataType %||% rep(NA_character_, n)
  target <- cols$targetDataType %||% rep(NA_character_, n)
  len <- cols$length %||% rep(NA_integer_, n)
  type %in% c("integer", "decimal") | (type %in% date_types & target %in% "integer") | (!is.na(type) & !is.na(len))
}

# Findings on cells totalled over chunks of rows: per column and check, the count, the first places
# and the first values (and the longest string), never the rows. `column(j, name)` gives the
# function the checks call with what a chunk failed: note(check, places, values, message) where
# message(n, values, longest) words the total; `flush(log, unit)` adds the findings by column, then
# by check, as one pass over all rows would.
cell_tally <- function() {
  checks <- c("fraction", "beyond", "empty_decimal", "bad_decimal", "odd_decimal", "iso", "long")
  found <- new.env(parent = emptyenv())
  column <- function(j, name) {
    function(check, at, values, message, longest = NA_real_) {
      if (!length(at)) return(invisible())
      key <- paste(j, check)
      entry <- found[[key]]
      if (is.null(entry)) {
        entry <- list(order = c(j, match(check, checks)), name = name, message = message, n = 0,
                      at = NULL, values = NULL, longest = NA_real_)
      }
      # places only grow from one chunk to the next
      entry$n <- entry$n + length(unique(at))
      entry$at <- utils::head(sort(unique(c(entry$at, at))), 5L)
      entry$values <- utils::head(c(entry$values, values), 3L)
      if (!is.na(longest)) entry$longest <- max(entry$longest, longest, na.rm = TRUE)
      found[[key]] <- entry
      invisible()
    }
  }
  flush <- function(log, unit) {
    entries <- mget(ls(found), envir = found)
    rank <- vapply(entries, function(e) e$order[[1L]] * length(checks) + e$order[[2L]], 0)
    for (e in entries[order(rank)]) {
      severity <- if (checks[[e$order[[2L]]]] %in% warning_checks) "warning" else "error"
      log$add(severity, paste0("column ", e$name, ", ", located_at(unit, e$at, total = e$n)),
              e$message(e$n, e$values, e$longest))
    }
    invisible()
  }
  list(column = column, flush = flush)
}

# The checks of the strings `str[is_str]` of a column of dataType `type`, at `places`, noted with
# `note` (see cell_tally()): decimal text, ISO 8601 values a numeric target needs, and the column's
# length. Decimal strings of a column with targetDataType "decimal" are told apart as the reading
# engine tells them (read as text, only the spelling is checked).
text_findings <- function(str, is_str, type, target, len, places, note) {
  # values repeat (visits, dates): each distinct one is tested once
  failing <- function(test) {
    distinct <- unique(str[is_str & nzchar(str)])
    bad <- distinct[test(distinct)]
    if (!length(bad)) return(integer())
    which(is_str & str %in% bad)
  }
  if (type == "decimal") {
    empty <- which(is_str & !nzchar(str))
    note("empty_decimal", places[empty], character(), function(n, shown, longest) cell_messages$empty_decimal(n))
    bad <- failing(function(v) !native_standard_decimals(v))
    odd <- if (identical(target, "decimal")) bad[!is.na(suppressWarnings(as.numeric(str[bad])))] else integer()
    bad <- setdiff(bad, odd)
    note("bad_decimal", places[bad], quoted(str[bad]), function(n, shown, longest) {
      paste0(cell_messages$bad_decimal(n), ": ", shown_values(shown))
    })
    note("odd_decimal", places[odd], quoted(str[odd]), function(n, shown, longest) {
      paste0(cell_messages$odd_decimal(n), ": ", shown_values(shown))
    })
  }
  if (type %in% date_types && identical(target, "integer")) {
    # the forms the reader converts exactly (reduced precision such as "T10:00" included)
    bad <- failing(function(v) is.na(iso_values(v, type)$value))
    note("iso", places[bad], quoted(str[bad]), function(n, shown, longest) sprintf(
      "%d value(s) are not full ISO 8601 %ss, as targetDataType \"integer\" needs: %s",
      n, type, shown_values(shown)))
  }
  if (!is.na(len)) {
    long <- native_longer_than(str, len)
    long <- long[is_str[long]]
    if (length(long)) {
      note("long", places[long], character(), function(n, shown, longest) sprintf(
        "%d value(s) are longer than the column's length %d (longest %d characters)", n, len, longest),
        longest = native_max_chars(str[long]))
    }
  }
  invisible()
}

#' Check Dataset-JSON files, or a data frame about to be written
#'
#' Lists every problem found, not only the first:
#'
#' * the required top-level attributes (`datasetJSONCreationDateTime`, `datasetJSONVersion`,
#'   `itemGroupOID`, `records`, `name`, `label`) and their JSON types; `datasetJSONVersion` 1.1.x;
#'   the ISO 8601 form of the two date-times, and the last modification not after the creation;
#'   `sourceSystem` with both `name` and `version`; OIDs and names that are empty; optional
#'   attributes of the wrong JSON type; `records`, `length` and `keySequence` that are not whole
#'   numbers; attributes given twice, and attributes the standard does not know (as warnings);
#' * the required column attributes (`itemOID`, `name`, `label`, `dataType`) and their types; the
#'   allowed `dataType` and `targetDataType` values and their combinations; unique column names,
#'   itemOIDs and `keySequence` values; `length` and `keySequence` of at least 1;
#' * `records` against the actual number of rows;
#' * rows (Dataset-JSON) or lines (NDJSON, compressed) that are not JSON, not arrays, or hold
#'   fewer or more values than there are columns;
#' * values of the wrong JSON type for their column (a string in an integer column, a number in a
#'   string column, ...), integer values with a fraction or beyond 32 bits, decimal strings that
#'   are no numbers, values of date, datetime and time columns with `targetDataType` `"integer"`
#'   that are not full ISO 8601, and strings longer than their column's `length`, each located
#'   by row (Dataset-JSON) or physical line (NDJSON, counting every line of the file);
#' * NUL bytes anywhere in the content, and whatever the readers refuse (a byte order mark,
#'   line ends of a lone carriage return).
#'
#' The metadata is checked as it stands in the file, with the package's own parser, whatever its
#' size or nesting. A check that could not run is reported as an error saying which and why: a
#' file is never reported clean unless every check ran.
#'
#' Compressed files wrapped in gzip, or behind the proposed 8-byte prefix, are read, with a
#' warning that the standard asks for a bare zlib stream.
#'
#' A data frame is checked as [write_dataset_json()] would write it.
#'
#' @param x Paths (a character vector: each file is checked, a file that cannot be read is a
#'   finding and the others are still checked), a raw vector of compressed content, or a data
#'   frame.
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
validate_dataset_json <- function(x, encoding = NULL, text = NULL) {
  if (!missing(x) && is.data.frame(x)) {
    symbol <- substitute(x)
    name <- if (is.name(symbol)) as.character(symbol) else NULL
    log <- finding_log(name %||% "<data frame>")
    validate_frame(x, log, name)
    return(log$result())
  }
  if (!is.null(text) || missing(x) || is.raw(x)) {
    src <- dataset_source(x, text, encoding, what = "validate")
    log <- finding_log(src$label)
    validate_source(src, log)
    return(log$result())
  }
  if (!is.character(x) || !length(x)) {
    abort_usage("`x` must be paths (a character vector), a raw vector of compressed content or a data frame.")
  }
  encoding <- check_encoding(encoding)
  # every file is checked, whatever happened to the one before
  results <- lapply(x, function(path) {
    log <- finding_log(if (is.na(path)) NA_character_ else path)
    src <- tryCatch(dataset_source(path, NULL, encoding, what = "validate"), error = function(e) {
      log$add("error", "file", conditionMessage(e))
      NULL
    })
    if (!is.null(src)) validate_source(src, log)
    log$result()
  })
  do.call(rbind, results)
}

finding_log <- function(file) {
  severity <- where <- message <- character()
  list(
    add = function(s, w, m) {
      severity <<- c(severity, rep_len(s, length(m)))
      where <<- c(where, rep_len(w, length(m)))
      message <<- c(message, m)
    },
    errors = function() sum(severity == "error"),
    result = function() data.frame(file = rep(file, length(severity)), severity = severity,
                                   where = where, message = message, stringsAsFactors = FALSE)
  )
}

validate_source <- function(src, log) {
  content <- tryCatch(load_content(src, log), error = function(e) {
    log$add("error", "file", conditionMessage(e))
    NULL
  })
  if (is.null(content)) return(invisible())
  if (src$encoding == "json") validate_json_text(content, src, log)
  else validate_ndjson_text(content, log)
}

# The text of the content, as one string. NUL bytes, which no JSON text may hold and which would end
# an R string early, are reported and replaced by another byte that no JSON text may hold either, so
# that the rest is checked as the readers see it.
load_content <- function(src, log) {
  if (src$kind == "text") return(src$value)
  bytes <- if (src$encoding == "dsjc") inflate_for_check(src, log)
           else if (src$kind == "raw") src$value
           else readBin(src$value, "raw", file.size(src$value))
  nul <- which(bytes == as.raw(0L))
  if (length(nul)) {
    line <- sum(bytes[seq_len(nul[[1L]] - 1L)] == as.raw(10L)) + 1
    log$add("error", paste("line", format(line)), sprintf(
      "%s NUL byte(s) in the %s, the first at byte %s; JSON text holds none",
      format(length(nul)), if (src$encoding == "dsjc") "inflated content" else "file", format(nul[[1L]])))
    bytes[nul] <- as.raw(1L)
  }
  rawToChar(bytes)
}

inflate_for_check <- function(src, log) {
  bytes <- if (src$kind == "raw") src$value else readBin(src$value, "raw", file.size(src$value))
  if (src$wrap == "gzip") {
    log$add("warning", "file", "compressed content has a gzip header; the standard asks for a bare zlib stream")
  } else if (src$wrap == "prefix") {
    log$add("warning", "file", "compressed content has an 8-byte prefix before its zlib stream; the standard asks for a bare zlib stream")
  } else {
    # the library's own reader decides what a valid zlib stream is
    tryCatch(suppressWarnings(read_compressed_raw(bytes, "zlib")), error = function(e) {
      msg <- conditionMessage(e)
      if (grepl("Compressed content", msg)) stop(msg, call. = FALSE)
    })
  }
  if (src$wrap == "prefix") bytes <- bytes[-(1:8)]
  memDecompress(bytes, "gzip")
}

# The metadata as it stands in the file (see src/json_tree.cpp): the whole Dataset-JSON document
# without converting its rows, or the first non-blank line of NDJSON content. Depth 4 reaches the
# attributes of each column; anything deeper is only typed.
metadata_tree <- function(src, text, first_line) {
  if (src$kind == "path" && src$encoding != "dsjc") {
    .Call(C_json_tree, enc2native(src$value), "path", first_line, TRUE, 4L)
  } else {
    .Call(C_json_tree, text, "text", first_line, TRUE, 4L)
  }
}

# Runs a library read, collecting its warnings instead of raising them.
quiet_read <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) structure(list(message = conditionMessage(e)), class = "read_failure")),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings, failed = inherits(value, "read_failure"))
}

warning_count <- function(warnings, pattern) {
  hit <- grep(pattern, warnings, value = TRUE)
  if (!length(hit)) 0 else as.numeric(sub("^([0-9]+).*", "\\1", hit[[1L]]))
}

values_unchecked <- function(log, why) {
  log$add("error", "file", paste("the values could not be checked:", why))
}

validate_json_text <- function(text, src, log) {
  tree <- tryCatch(metadata_tree(src, text, FALSE), error = function(e) {
    log$add("error", "file", conditionMessage(e))
    NULL
  })
  if (is.null(tree)) return(invisible())
  if (json_kind(tree) != "object") {
    log$add("error", "file", sprintf("the document is %s, not an object", type_phrase(tree)))
    return(invisible())
  }
  rows <- tree[["rows"]]
  lens <- if (json_kind(rows) == "array") attr(rows, "row_lengths", exact = TRUE)
  if (is.null(lens)) log$add("error", "top level", "`rows` is missing or not an array")
  check_metadata_tree(tree, if (is.null(lens)) NA else length(lens), log)
  ncol <- if (json_kind(tree[["columns"]]) == "array") length(tree[["columns"]]) else 0L
  place <- function(i) paste("row", i)
  if (!is.null(lens) && ncol > 0L) {
    check_row_lengths(lens, ncol, place, log)
  }
  typed <- quiet_read(.Call(C_read_dsjson_str, text))
  if (typed$failed) return(values_unchecked(log, typed$value$message))
  ds <- typed$value
  with_columns <- function(cols) {
    paste0("{\"columns\":", cols, ",", sub("^[ \t\r\n]*\\{", "", text, useBytes = TRUE))
  }
  modes <- read_modes(length(ds$data), function(cols) .Call(C_read_dsjson_str, with_columns(cols)))
  check_cells(ds, modes, place, log)
  invisible()
}

# Rows that are no arrays, or hold fewer or more values than there are columns; `lens` holds each
# row's number of values (-1 for no array).
check_row_lengths <- function(lens, ncol, place, log) {
  bad <- which(lens < 0)
  if (length(bad)) log$add("error", located(place, bad), "row(s) are not arrays of values")
  short <- which(lens >= 0 & lens < ncol)
  if (length(short)) {
    log$add("error", located(place, short), sprintf("%d row(s) hold fewer values than the %d columns",
                                                    length(short), ncol))
  }
  long <- which(lens > ncol)
  if (length(long)) {
    log$add("error", located(place, long), sprintf("row(s) hold more values than the %d columns", ncol))
  }
}

validate_ndjson_text <- function(text, log) {
  lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
  lines <- sub("\r$", "", lines, useBytes = TRUE)
  nonblank <- which(!grepl("^[ \t]*$", lines, useBytes = TRUE))
  if (!length(nonblank)) {
    log$add("error", "file", "Dataset NDJSON file is empty")
    return(invisible())
  }
  meta_line <- lines[[nonblank[[1L]]]]
  data_at <- nonblank[-1L]
  where_meta <- paste("line", nonblank[[1L]])
  tree <- tryCatch(.Call(C_json_tree, text, "text", TRUE, TRUE, 4L), error = function(e) {
    log$add("error", where_meta, conditionMessage(e))
    NULL
  })
  if (is.null(tree)) return(invisible())
  if (json_kind(tree) != "object" || json_kind(tree[["columns"]]) != "array") {
    log$add("error", where_meta, "the first line is not a JSON object with a `columns` array")
    return(invisible())
  }
  check_metadata_tree(tree, length(data_at), log)
  shape <- .Call(C_ndjson_shape, lines[nonblank])
  if (is.na(shape$ncol) || shape$ncol == 0L) return(values_unchecked(log, "`columns` is empty"))
  ncol <- shape$ncol
  lens <- shape$lengths
  bad_json <- which(is.na(lens))
  not_array <- which(!is.na(lens) & lens < 0L)
  wrong_len <- which(!is.na(lens) & lens >= 0L & lens != ncol)
  for (i in utils::head(bad_json, 20L)) {
    r <- quiet_read(.Call(C_read_dsndjson_str, paste(meta_line, lines[[data_at[[i]]]], sep = "\n")))
    msg <- if (r$failed) sub("^Failed to parse data line [0-9]+: ", "", r$value$message) else "not valid JSON"
    log$add("error", paste("line", data_at[[i]]), paste("not valid JSON:", msg))
  }
  if (length(bad_json) > 20L) {
    log$add("error", located(function(i) paste("line", data_at[i]), bad_json[-(1:20)]),
            "more lines that are not valid JSON")
  }
  if (length(not_array)) {
    log$add("error", located(function(i) paste("line", data_at[i]), not_array),
            "line(s) are not arrays of values")
  }
  for (k in unique(lens[wrong_len])) {
    at <- wrong_len[lens[wrong_len] == k]
    log$add("error", located(function(i) paste("line", data_at[i]), at),
            sprintf("line(s) hold %d value(s), but `columns` declares %d", k, ncol))
  }
  good <- which(!is.na(lens) & lens >= 0L)
  body <- lines[data_at[good]]
  typed <- quiet_read(.Call(C_read_dsndjson_str, paste(c(meta_line, body), collapse = "\n")))
  if (typed$failed) return(values_unchecked(log, typed$value$message))
  ds <- typed$value
  meta_with <- function(cols) paste0("{\"columns\":", cols, ",", sub("^[ \t]*\\{", "", meta_line, useBytes = TRUE))
  modes <- read_modes(length(ds$data), function(cols) {
    .Call(C_read_dsndjson_str, paste(c(meta_with(cols), body), collapse = "\n"))
  })
  check_cells(ds, modes, function(i) paste("line", data_at[good][i]), log)
  invisible()
}

# "row 3", "rows 3, 5, 9 and 12 more"
located <- function(place, at, shown = 5L) {
  first <- place(at[seq_len(min(length(at), shown))])
  label <- sub(" .*", "", first[[1L]])
  nums <- sub("^[a-z]+ ", "", first)
  out <- paste0(if (length(at) > 1L) paste0(label, "s") else label, " ", paste(nums, collapse = ", "))
  if (length(at) > shown) out <- paste0(out, " and ", length(at) - shown, " more")
  out
}

# Reads the rows again with every column declared string, double and boolean (plus one column
# more than declared), which tells each cell's JSON type: a number reads only as double, a
# boolean only as boolean, a string only as string; null, missing and nested values read as none.
read_modes <- function(ncol, reader) {
  names <- sprintf("c%d", seq_len(ncol + 1L))
  decl <- function(type) {
    paste0("[", paste0("{\"name\":\"", names, "\",\"dataType\":\"", type, "\"}", collapse = ","), "]")
  }
  s <- quiet_read(reader(decl("string")))
  d <- quiet_read(reader(decl("double")))
  b <- quiet_read(reader(decl("boolean")))
  failed <- Find(function(r) r$failed, list(s, d, b))
  if (!is.null(failed)) return(failed$value$message)
  extra <- !is.na(s$value$data[[ncol + 1L]]) | !is.na(d$value$data[[ncol + 1L]])
  list(string = s$value$data[seq_len(ncol)], number = d$value$data[seq_len(ncol)],
       boolean = b$value$data[seq_len(ncol)], extra = extra,
       nested = warning_count(s$warnings, "did not match"))
}

string_types <- c("string", "URI", "date", "datetime", "time", "decimal")

check_cells <- function(ds, modes, place, log) {
  if (is.character(modes)) return(values_unchecked(log, modes))
  cols <- ds$columns
  examples <- function(v) paste0("\"", utils::head(v, 3L), "\"", collapse = ", ")
  for (j in seq_along(ds$data)) {
    name <- cols$name[[j]]
    where <- function(at) paste0("column ", name, ", ", located(place, at))
    type <- cols$dataType[[j]] %||% NA_character_
    target <- if (is.null(cols$targetDataType)) NA_character_ else cols$targetDataType[[j]]
    num <- modes$number[[j]]
    is_num <- !is.na(num)
    is_bool <- !is.na(modes$boolean[[j]])
    str <- modes$string[[j]]
    is_str <- !is.na(str) & !is_num & !is_bool
    if (is.na(type)) next
    if (type %in% string_types) {
      bad <- which(is_num | is_bool)
      if (length(bad)) log$add("error", where(bad), sprintf("%d value(s) are not strings (dataType %s): %s",
                                                            length(bad), type, examples(str[bad])))
    } else if (type %in% numeric_types) {
      bad <- which(is_str | is_bool)
      if (length(bad)) log$add("error", where(bad), sprintf("%d value(s) are not numbers (dataType %s): %s",
                                                            length(bad), type, examples(str[bad])))
      if (type == "integer") {
        frac <- which(is_num & num != trunc(num))
        if (length(frac)) log$add("error", where(frac), sprintf(
          "%d integer value(s) have a fraction: %s", length(frac), examples(format(num[frac], digits = 15))))
        big <- which(is_num & num == trunc(num) & abs(num) > 2147483647)
        if (length(big)) log$add("error", where(big), sprintf(
          "%d integer value(s) are beyond R's 32-bit integer range: %s", length(big), examples(format(num[big], digits = 15))))
      }
    } else if (type == "boolean") {
      bad <- which(is_str | is_num)
      if (length(bad)) log$add("error", where(bad), sprintf("%d value(s) are not true or false: %s",
                                                            length(bad), examples(str[bad])))
    }
    if (type == "decimal") {
      bad <- which(is_str & nzchar(str) &
                     !grepl("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$", str))
      if (length(bad)) log$add("error", where(bad), sprintf("%d value(s) are not decimal numbers: %s",
                                                            length(bad), examples(str[bad])))
    }
    if (type %in% c("date", "datetime", "time") && identical(target, "integer")) {
      parsed <- switch(type, date = parse_iso_date(str), datetime = parse_iso_datetime(str),
                       time = parse_iso_time(str))
      bad <- which(is_str & nzchar(str) & is.na(parsed))
      if (length(bad)) log$add("error", where(bad), sprintf(
        "%d value(s) are not full ISO 8601 %ss, as targetDataType \"integer\" needs: %s",
        length(bad), type, examples(str[bad])))
    }
    len <- if (is.null(cols$length)) NA_integer_ else cols$length[[j]]
    if (!is.na(len) && type %in% string_types) {
      long <- which(is_str & nchar(str, type = "chars", allowNA = TRUE) > len)
      if (length(long)) log$add("warning", where(long), sprintf(
        "%d value(s) are longer than the column's length %d (longest %d characters)", length(long),
        len, max(nchar(str[long], type = "chars", allowNA = TRUE))))
    }
  }
  if (modes$nested > 0) {
    log$add("error", "rows", sprintf("%s value(s) are arrays or objects", format(modes$nested)))
  }
  invisible()
}

# ---- metadata, as it stands in the file ------------------------------------------------------

json_kind <- function(v) attr(v, "json_type", exact = TRUE) %||% "missing"

type_phrase <- function(v) {
  switch(json_kind(v), object = "an object", array = "an array", string = "a string",
         number = "a number", boolean = "a boolean", null = "null", "missing")
}

# A number as written in the file.
number_text <- function(v) attr(v, "text", exact = TRUE) %||% format(v)

is_whole_number <- function(v) json_kind(v) == "number" && v == trunc(v)

# The string values of attribute `key` of each object in `objects`, NA where it is no string.
string_field <- function(objects, key) {
  vapply(objects, function(o) {
    v <- if (json_kind(o) == "object") o[[key]]
    if (json_kind(v) == "string") v[[1L]] else NA_character_
  }, NA_character_, USE.NAMES = FALSE)
}

# The same for numbers: their values and their text.
number_field <- function(objects, key) {
  values <- lapply(objects, function(o) {
    v <- if (json_kind(o) == "object") o[[key]]
    if (json_kind(v) == "number") v
  })
  list(value = vapply(values, function(v) if (is.null(v)) NA_real_ else as.numeric(v), NA_real_),
       text = vapply(values, function(v) if (is.null(v)) NA_character_ else number_text(v), NA_character_))
}

required_strings <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "itemGroupOID", "name", "label")
optional_strings <- c("fileOID", "dbLastModifiedDateTime", "originator", "studyOID",
                      "metaDataVersionOID", "metaDataRef")

iso_datetime_ok <- function(x) !is.na(parse_iso_datetime(x))

# Attributes given twice, with the prefix that names where they are.
check_repeated <- function(keys, where, prefix, log) {
  for (k in unique(keys[duplicated(keys)])) {
    log$add("error", where, sprintf("attribute `%s%s` appears more than once", prefix, k))
  }
}

# The top level: `tree` is the metadata object, `nrows` the number of rows (NA when unknown).
check_metadata_tree <- function(tree, nrows, log) {
  top <- "top level"
  keys <- names(tree) %||% character()
  for (k in setdiff(keys, c(meta_order, "columns", "rows"))) {
    log$add("warning", top, sprintf("unknown attribute `%s`; Dataset-JSON 1.1 allows no others", k))
  }
  check_repeated(keys, top, "", log)
  for (k in required_strings) {
    if (json_kind(tree[[k]]) != "string") log$add("error", top, sprintf("`%s` is missing or not a string", k))
  }
  for (k in intersect(optional_strings, keys)) {
    v <- tree[[k]]
    if (json_kind(v) != "string") log$add("error", top, sprintf("`%s` is %s, not a string", k, type_phrase(v)))
  }
  text <- function(k) if (json_kind(tree[[k]]) == "string") tree[[k]][[1L]]
  for (k in c("fileOID", "studyOID", "metaDataVersionOID", "itemGroupOID", "name")) {
    if (identical(text(k), "")) log$add("error", top, sprintf("`%s` is empty", k))
  }
  version <- text("datasetJSONVersion")
  if (!is.null(version) && !grepl("^1\\.1(\\.(0|[1-9][0-9]*))?$", version)) {
    log$add("error", top, sprintf("`datasetJSONVersion` is \"%s\", not 1.1 or 1.1.n", version))
  }
  for (k in c("datasetJSONCreationDateTime", "dbLastModifiedDateTime")) {
    v <- text(k)
    if (!is.null(v) && !iso_datetime_ok(v)) {
      log$add("error", top, sprintf("`%s` is \"%s\", not an ISO 8601 date-time with seconds", k, v))
    }
  }
  created <- text("datasetJSONCreationDateTime")
  modified <- text("dbLastModifiedDateTime")
  if (!is.null(created) && !is.null(modified) && iso_datetime_ok(created) && iso_datetime_ok(modified) &&
      as.numeric(parse_iso_datetime(modified)) > as.numeric(parse_iso_datetime(created))) {
    log$add("warning", top, "`dbLastModifiedDateTime` is after `datasetJSONCreationDateTime`")
  }
  if ("sourceSystem" %in% keys) {
    ss <- tree[["sourceSystem"]]
    if (json_kind(ss) != "object") {
      log$add("error", top, sprintf("`sourceSystem` is %s, not an object", type_phrase(ss)))
    } else {
      for (k in setdiff(names(ss), c("name", "version"))) {
        log$add("warning", top, sprintf("unknown attribute `sourceSystem.%s`", k))
      }
      check_repeated(names(ss), top, "sourceSystem.", log)
      for (k in c("name", "version")) {
        if (json_kind(ss[[k]]) != "string") log$add("error", top, sprintf("`sourceSystem` has no string `%s`", k))
      }
    }
  }
  records <- tree[["records"]]
  if (json_kind(records) != "number") {
    log$add("error", top, "`records` is missing or not a number")
  } else if (!is_whole_number(records)) {
    log$add("error", top, sprintf("`records` is %s, not a whole number", number_text(records)))
  } else if (records < 0) {
    log$add("error", top, sprintf("`records` is %s, below 0", number_text(records)))
  } else if (!is.na(nrows) && records != nrows) {
    log$add("error", top, sprintf("`records` is %s, but there are %s rows", number_text(records), format(nrows)))
  }
  columns <- tree[["columns"]]
  if (json_kind(columns) != "array") {
    log$add("error", top, "`columns` is missing or not an array")
  } else if (!length(columns)) {
    log$add("error", top, "`columns` is empty")
  } else {
    check_columns(columns, log)
  }
}

check_columns <- function(columns, log) {
  n <- length(columns)
  get <- function(a) string_field(columns, a)
  name <- get("name")
  at <- ifelse(is.na(name), sprintf("columns[%d]", seq_len(n)), sprintf("columns[%d] %s", seq_len(n), name))
  for (j in seq_len(n)) {
    column <- columns[[j]]
    if (json_kind(column) != "object") {
      log$add("error", at[[j]], sprintf("the column is %s, not an object", type_phrase(column)))
      next
    }
    keys <- names(column) %||% character()
    for (k in setdiff(keys, column_attributes)) log$add("warning", at[[j]], sprintf("unknown attribute `%s`", k))
    check_repeated(keys, at[[j]], "", log)
    for (k in c("itemOID", "name", "label", "dataType")) {
      if (json_kind(column[[k]]) != "string") log$add("error", at[[j]], sprintf("`%s` is missing or not a string", k))
    }
    for (k in intersect(c("targetDataType", "displayFormat"), keys)) {
      if (json_kind(column[[k]]) != "string") {
        log$add("error", at[[j]], sprintf("`%s` is %s, not a string", k, type_phrase(column[[k]])))
      }
    }
    for (k in intersect(c("length", "keySequence"), keys)) {
      v <- column[[k]]
      if (!is_whole_number(v)) {
        log$add("error", at[[j]], sprintf("`%s` is %s, not a whole number", k,
                                          if (json_kind(v) == "number") number_text(v) else type_phrase(v)))
      }
    }
  }
  for (a in c("itemOID", "name")) {
    empty <- which(get(a) %in% "")
    if (length(empty)) log$add("error", at[empty], sprintf("`%s` is empty", a))
  }
  type <- get("dataType")
  target <- get("targetDataType")
  allowed <- c("string", "integer", "decimal", "float", "double", "boolean", "datetime", "date",
               "time", "URI")
  bad <- which(!is.na(type) & !(type %in% allowed))
  if (length(bad)) log$add("error", at[bad], sprintf("`dataType` \"%s\" is not one of %s", type[bad],
                                                     paste(allowed, collapse = ", ")))
  bad <- which(!is.na(target) & !(target %in% c("integer", "decimal")))
  if (length(bad)) log$add("error", at[bad], sprintf("`targetDataType` \"%s\" is not integer or decimal",
                                                     target[bad]))
  bad <- which(target %in% "decimal" & !(type %in% "decimal"))
  if (length(bad)) log$add("error", at[bad], sprintf(
    "`targetDataType` \"decimal\" goes with dataType decimal, not %s", type[bad]))
  bad <- which(target %in% "integer" & !(type %in% c("date", "datetime", "time")))
  if (length(bad)) log$add("error", at[bad], sprintf(
    "`targetDataType` \"integer\" goes with dataType date, datetime or time, not %s", type[bad]))
  bad <- which(type %in% "decimal" & is.na(target))
  if (length(bad)) log$add("warning", at[bad],
                           "dataType decimal without targetDataType \"decimal\": values are read as text")
  len <- number_field(columns, "length")
  bad <- which(!is.na(len$value) & len$value < 1)
  if (length(bad)) log$add("error", at[bad], sprintf("`length` is %s, below 1", len$text[bad]))
  key <- number_field(columns, "keySequence")
  bad <- which(!is.na(key$value) & key$value < 1)
  if (length(bad)) log$add("error", at[bad], sprintf("`keySequence` is %s, below 1", key$text[bad]))
  keys <- key$value[!is.na(key$value) & key$value >= 1 & key$value == trunc(key$value)]
  if (anyDuplicated(keys)) {
    log$add("error", "columns", sprintf("`keySequence` value(s) %s are used more than once",
                                        paste(format(unique(keys[duplicated(keys)])), collapse = ", ")))
  } else if (length(keys) && !setequal(keys, seq_along(keys))) {
    log$add("warning", "columns", sprintf("`keySequence` values %s are not 1 to %d",
                                          paste(format(sort(keys)), collapse = ", "), length(keys)))
  }
  for (a in c("name", "itemOID")) {
    v <- get(a)
    dup <- unique(v[!is.na(v) & duplicated(v)])
    for (d in dup) {
      log$add("error", "columns", sprintf("%s \"%s\" is used by %d columns (%s)",
                                          if (a == "name") "column name" else "itemOID", d,
                                          sum(v == d, na.rm = TRUE),
                                          paste(which(v == d), collapse = ", ")))
    }
  }
}

validate_frame <- function(x, log, symbol) {
  spec <- tryCatch(withCallingHandlers(
    dataset_spec(x, symbol = symbol),
    warning = function(w) {
      log$add("warning", "data frame", conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) {
      log$add("error", "data frame", conditionMessage(e))
      NULL
    })
  if (is.null(spec)) return(invisible())
  text <- tryCatch(write_spec(spec, NULL, "ndjson"), error = function(e) {
    log$add("error", "data frame", conditionMessage(e))
    NULL
  })
  if (!is.null(text)) validate_ndjson_text(text, log)
  invisible()
}

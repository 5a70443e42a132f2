#' Check a Dataset-JSON file, or a data frame about to be written
#'
#' Lists every problem found, not only the first:
#'
#' * the required top-level attributes (`datasetJSONCreationDateTime`, `datasetJSONVersion`,
#'   `itemGroupOID`, `records`, `name`, `label`) and their types; `datasetJSONVersion` 1.1.x;
#'   the ISO 8601 form of the two date-times, and the last modification not after the creation;
#'   `sourceSystem` with both `name` and `version`; OIDs and names that are empty;
#' * the required column attributes (`itemOID`, `name`, `label`, `dataType`) and their types; the
#'   allowed `dataType` and `targetDataType` values and their combinations; unique column names,
#'   itemOIDs and `keySequence` values; `length` and `keySequence` of at least 1;
#' * `records` against the actual number of rows;
#' * for NDJSON (and compressed) content, every line that is not JSON, not an array or whose
#'   number of values differs from the columns; for Dataset-JSON, rows with more values than
#'   columns, and rows with fewer (located when jsonlite is installed, else counted);
#' * values of the wrong JSON type for their column (a string in an integer column, a number in a
#'   string column, ...), integer values with a fraction or beyond 32 bits, decimal strings that
#'   are no numbers, values of date, datetime and time columns with `targetDataType` `"integer"`
#'   that are not full ISO 8601, and strings longer than their column's `length`, each located
#'   by row (Dataset-JSON) or line (NDJSON);
#' * with jsonlite installed, also attributes the standard does not know (as warnings), optional
#'   attributes of the wrong JSON type, `records`, `length` and `keySequence` that are not whole
#'   numbers, and attributes given twice. For this a Dataset-JSON document is parsed whole, which
#'   is done up to 64 MiB of text; the metadata line of NDJSON content is always checked.
#'
#' Compressed files wrapped in gzip, or behind the proposed 8-byte prefix, are read, with a
#' warning that the standard asks for a bare zlib stream.
#'
#' A data frame is checked as [write_dataset_json()] would write it.
#'
#' @param x A path, a raw vector of compressed content, or a data frame.
#' @inheritParams read_dataset_json
#' @return A data frame with one row per finding and the columns `severity` (`"error"` or
#'   `"warning"`), `where` (`"top level"`, a column, a row or a line) and `message`. A clean file
#'   gives zero rows.
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' validate_dataset_json(path)
#'
#' broken <- '{"datasetJSONVersion": "1.0", "records": 3, "name": "X", "label": "X",
#'   "columns": [{"itemOID": "IT.A", "name": "A", "label": "A", "dataType": "integer"}],
#'   "rows": [[1], ["two"]]}'
#' validate_dataset_json(text = broken)
#' @export
validate_dataset_json <- function(x, encoding = NULL, text = NULL) {
  log <- finding_log()
  if (!missing(x) && is.data.frame(x)) {
    symbol <- substitute(x)
    validate_frame(x, log, if (is.name(symbol)) as.character(symbol) else NULL)
    return(log$result())
  }
  src <- dataset_source(x, text, encoding, what = "validate")
  content <- tryCatch(load_content(src, log), error = function(e) {
    log$add("error", "file", conditionMessage(e))
    NULL
  })
  if (!is.null(content)) {
    if (src$encoding == "json") validate_json_text(content, log)
    else validate_ndjson_lines(content, log)
  }
  log$result()
}

finding_log <- function() {
  severity <- where <- message <- character()
  list(
    add = function(s, w, m) {
      severity <<- c(severity, rep_len(s, length(m)))
      where <<- c(where, rep_len(w, length(m)))
      message <<- c(message, m)
    },
    errors = function() sum(severity == "error"),
    result = function() data.frame(severity = severity, where = where, message = message,
                                   stringsAsFactors = FALSE)
  )
}

# The text of a Dataset-JSON document, or the lines of NDJSON content.
load_content <- function(src, log) {
  if (src$encoding == "json") {
    return(switch(src$kind, text = src$value, raw = rawToChar(src$value),
                  path = readChar(src$value, file.size(src$value), useBytes = TRUE)))
  }
  text <- if (src$kind == "text") src$value else if (src$encoding == "ndjson") {
    if (src$kind == "raw") rawToChar(src$value)
    else readChar(src$value, max(file.size(src$value), 1), useBytes = TRUE)
  } else {
    inflate_for_check(src, log)
  }
  if (!length(text)) text <- ""
  lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
  sub("\r$", "", lines, useBytes = TRUE)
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
  rawToChar(memDecompress(bytes, "gzip"))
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

validate_json_text <- function(text, log) {
  typed <- quiet_read(.Call(C_read_dsjson_str, text))
  if (typed$failed) {
    log$add("error", "file", typed$value$message)
    return(invisible())
  }
  ds <- typed$value
  nrows <- if (length(ds$data)) length(ds$data[[1L]]) else 0L
  check_metadata(ds, nrows, log)
  doc <- if (nchar(text, "bytes") <= full_parse_limit) parse_with_jsonlite(text)
  if (is.list(doc)) check_metadata_types(doc, log)
  with_columns <- function(cols) {
    paste0("{\"columns\":", cols, ",", sub("^[ \t\r\n]*\\{", "", text, useBytes = TRUE))
  }
  modes <- read_modes(length(ds$data), function(cols) .Call(C_read_dsjson_str, with_columns(cols)))
  place <- function(i) paste("row", i)
  check_cells(ds, modes, place, log)
  extra <- which(modes$extra)
  if (length(extra)) {
    log$add("error", located(place, extra), sprintf("row(s) hold more values than the %d columns",
                                                    length(ds$data)))
  }
  short <- warning_count(typed$warnings, "fewer values than")
  if (short > 0) {
    if (is.null(doc)) doc <- parse_with_jsonlite(text)
    rows <- if (is.list(doc)) which(lengths(doc$rows) < length(ds$data))
    where <- if (length(rows)) located(place, rows) else "rows"
    log$add("error", where, sprintf("%s row(s) hold fewer values than the %d columns",
                                    format(short), length(ds$data)))
  }
  invisible()
}

validate_ndjson_lines <- function(lines, log) {
  nonblank <- which(!grepl("^[ \t]*$", lines, useBytes = TRUE))
  if (!length(nonblank)) {
    log$add("error", "file", "Dataset NDJSON file is empty")
    return(invisible())
  }
  meta_line <- lines[[nonblank[[1L]]]]
  data_at <- nonblank[-1L]
  shape <- .Call(C_ndjson_shape, lines[nonblank])
  where_meta <- paste("line", nonblank[[1L]])
  meta <- quiet_read(.Call(C_read_dsndjson_str, meta_line))
  if (meta$failed || is.na(shape$ncol)) {
    log$add("error", where_meta, if (meta$failed) meta$value$message else
      "the first line is not a JSON object with a `columns` array")
    return(invisible())
  }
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
  if (typed$failed) {
    log$add("error", "file", typed$value$message)
    return(invisible())
  }
  ds <- typed$value
  check_metadata(ds, length(data_at), log)
  meta_obj <- parse_with_jsonlite(meta_line)
  if (is.list(meta_obj)) check_metadata_types(meta_obj, log)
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
  if (s$failed || d$failed || b$failed) return(NULL)
  extra <- !is.na(s$value$data[[ncol + 1L]]) | !is.na(d$value$data[[ncol + 1L]])
  list(string = s$value$data[seq_len(ncol)], number = d$value$data[seq_len(ncol)],
       boolean = b$value$data[seq_len(ncol)], extra = extra,
       nested = warning_count(s$warnings, "did not match"))
}

string_types <- c("string", "URI", "date", "datetime", "time", "decimal")

check_cells <- function(ds, modes, place, log) {
  if (is.null(modes)) return(invisible())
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

# Exact JSON types and unknown attributes need a parser of our own; jsonlite serves when it is
# installed. A whole Dataset-JSON document is parsed only up to this size (jsonlite's lists take
# about fifteen times the text).
full_parse_limit <- 64 * 1024^2

parse_with_jsonlite <- function(text) {
  if (!requireNamespace("jsonlite", quietly = TRUE)) return(NULL)
  tryCatch(jsonlite::parse_json(text), error = function(e) NULL)
}

optional_strings <- c("fileOID", "dbLastModifiedDateTime", "originator", "studyOID",
                      "metaDataVersionOID", "metaDataRef")

json_type <- function(v) {
  if (is.null(v)) "null" else if (is.list(v)) (if (is.null(names(v)) && length(v)) "an array" else "an object")
  else if (is.character(v)) "a string" else if (is.logical(v)) "a boolean" else "a number"
}

is_whole <- function(v) is.numeric(v) && length(v) == 1L && v == trunc(v)

check_metadata_types <- function(obj, log) {
  if (!is.list(obj) || is.null(names(obj))) return(invisible())
  top <- "top level"
  keys <- names(obj)
  for (k in setdiff(keys, c(meta_order, "columns", "rows"))) {
    log$add("warning", top, sprintf("unknown attribute `%s`; Dataset-JSON 1.1 allows no others", k))
  }
  for (k in unique(keys[duplicated(keys)])) log$add("error", top, sprintf("attribute `%s` appears more than once", k))
  for (k in intersect(optional_strings, keys)) {
    v <- obj[[k]]
    if (!is.character(v)) log$add("error", top, sprintf("`%s` is %s, not a string", k, json_type(v)))
  }
  if ("records" %in% keys && is.numeric(obj$records) && !is_whole(obj$records)) {
    log$add("error", top, sprintf("`records` is %s, not a whole number", format(obj$records)))
  }
  if ("sourceSystem" %in% keys) {
    ss <- obj$sourceSystem
    if (!is.list(ss) || (length(ss) && is.null(names(ss)))) {
      log$add("error", top, sprintf("`sourceSystem` is %s, not an object", json_type(ss)))
    } else {
      for (k in setdiff(names(ss), c("name", "version"))) {
        log$add("warning", top, sprintf("unknown attribute `sourceSystem.%s`", k))
      }
    }
  }
  columns <- obj$columns
  if (!is.list(columns)) return(invisible())
  for (j in seq_along(columns)) {
    column <- columns[[j]]
    if (!is.list(column) || is.null(names(column))) next
    at <- sprintf("columns[%d] %s", j, if (is.character(column$name)) column$name else "")
    for (k in setdiff(names(column), column_attributes)) {
      log$add("warning", at, sprintf("unknown attribute `%s`", k))
    }
    for (k in intersect(c("targetDataType", "displayFormat"), names(column))) {
      if (!is.character(column[[k]])) {
        log$add("error", at, sprintf("`%s` is %s, not a string", k, json_type(column[[k]])))
      }
    }
    for (k in intersect(c("length", "keySequence"), names(column))) {
      if (!is_whole(column[[k]])) {
        log$add("error", at, sprintf("`%s` is %s, not a whole number", k,
                                     if (is.numeric(column[[k]])) format(column[[k]]) else json_type(column[[k]])))
      }
    }
  }
  invisible()
}

iso_datetime_ok <- function(x) !is.na(parse_iso_datetime(x))

check_metadata <- function(ds, nrows, log) {
  top <- "top level"
  for (k in c("datasetJSONCreationDateTime", "datasetJSONVersion", "itemGroupOID", "name", "label")) {
    if (is.null(ds[[k]])) log$add("error", top, sprintf("`%s` is missing or not a string", k))
  }
  for (k in c("fileOID", "studyOID", "metaDataVersionOID", "itemGroupOID", "name")) {
    if (identical(ds[[k]], "")) log$add("error", top, sprintf("`%s` is empty", k))
  }
  version <- ds$datasetJSONVersion
  if (!is.null(version) && !grepl("^1\\.1(\\.(0|[1-9][0-9]*))?$", version)) {
    log$add("error", top, sprintf("`datasetJSONVersion` is \"%s\", not 1.1 or 1.1.n", version))
  }
  for (k in c("datasetJSONCreationDateTime", "dbLastModifiedDateTime")) {
    v <- ds[[k]]
    if (!is.null(v) && !iso_datetime_ok(v)) {
      log$add("error", top, sprintf("`%s` is \"%s\", not an ISO 8601 date-time with seconds", k, v))
    }
  }
  created <- ds$datasetJSONCreationDateTime
  modified <- ds$dbLastModifiedDateTime
  if (!is.null(created) && !is.null(modified) && iso_datetime_ok(created) && iso_datetime_ok(modified) &&
      as.numeric(parse_iso_datetime(modified)) > as.numeric(parse_iso_datetime(created))) {
    log$add("warning", top, "`dbLastModifiedDateTime` is after `datasetJSONCreationDateTime`")
  }
  if (!is.null(ds$sourceSystem)) {
    for (k in c("name", "version")) {
      if (is.null(ds$sourceSystem[[k]])) {
        log$add("error", top, sprintf("`sourceSystem` has no string `%s`", k))
      }
    }
  }
  records <- ds$records
  if (is.null(records)) {
    log$add("error", top, "`records` is missing or not a number")
  } else if (records < 0) {
    log$add("error", top, sprintf("`records` is %s, below 0", format(records)))
  } else if (records != nrows) {
    log$add("error", top, sprintf("`records` is %s, but there are %d rows", format(records), nrows))
  }
  check_columns(ds$columns, log)
}

check_columns <- function(cols, log) {
  n <- length(cols$name)
  at <- sprintf("columns[%d] %s", seq_len(n), cols$name)
  get <- function(a, na) if (is.null(cols[[a]])) rep(na, n) else cols[[a]]
  for (a in c("itemOID", "label", "dataType")) {
    miss <- which(is.na(get(a, NA_character_)))
    if (length(miss)) log$add("error", at[miss], sprintf("`%s` is missing or not a string", a))
  }
  for (a in c("itemOID", "name")) {
    empty <- which(get(a, NA_character_) %in% "")
    if (length(empty)) log$add("error", at[empty], sprintf("`%s` is empty", a))
  }
  type <- get("dataType", NA_character_)
  target <- get("targetDataType", NA_character_)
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
  len <- get("length", NA_integer_)
  bad <- which(!is.na(len) & len < 1L)
  if (length(bad)) log$add("error", at[bad], sprintf("`length` is %d, below 1", len[bad]))
  key <- get("keySequence", NA_integer_)
  bad <- which(!is.na(key) & key < 1L)
  if (length(bad)) log$add("error", at[bad], sprintf("`keySequence` is %d, below 1", key[bad]))
  keys <- key[!is.na(key) & key >= 1L]
  if (anyDuplicated(keys)) {
    log$add("error", "columns", sprintf("`keySequence` value(s) %s are used more than once",
                                        paste(unique(keys[duplicated(keys)]), collapse = ", ")))
  } else if (length(keys) && !setequal(keys, seq_along(keys))) {
    log$add("warning", "columns", sprintf("`keySequence` values %s are not 1 to %d",
                                          paste(sort(keys), collapse = ", "), length(keys)))
  }
  for (a in c("name", "itemOID")) {
    v <- get(a, NA_character_)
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
  if (!is.null(text)) validate_ndjson_lines(strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1L]], log)
  invisible()
}

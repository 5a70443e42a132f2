# The checks of dataset and column metadata that validation and writing share: a file's metadata as
# it stands (a JSON tree, see native_json_tree()), and a write's before anything is written.

# Collects findings (severity, where, message) for one file; result() gives them as a data frame.
# The vectors grow by doubling and are cut to length when read: adding stays amortised constant time
# however many findings a file has.
finding_log <- function(file) {
  severity <- where <- message <- character(64L)
  n <- 0L
  list(
    add = function(s, w, m) {
      k <- length(m)
      if (!k) return(invisible())
      if (n + k > length(message)) {
        size <- max(2L * length(message), n + k)
        length(severity) <<- size
        length(where) <<- size
        length(message) <<- size
      }
      at <- n + seq_len(k)
      severity[at] <<- rep_len(s, k)
      where[at] <<- rep_len(w, k)
      message[at] <<- m
      n <<- n + k
      invisible()
    },
    entries = function() list(severity = severity[seq_len(n)], where = where[seq_len(n)],
                              message = message[seq_len(n)]),
    result = function() data.frame(file = rep(file, n), severity = severity[seq_len(n)],
                                   where = where[seq_len(n)], message = message[seq_len(n)],
                                   stringsAsFactors = FALSE)
  )
}

# The top level: `tree` is the metadata object, `nrows` the number of rows (NA when unknown).
check_metadata_tree <- function(tree, nrows, log) {
  check_top_level(tree, nrows, log)
  check_column_list(tree[["columns"]], log)
}

# The top level but for the columns' descriptions.
check_top_level <- function(tree, nrows, log) {
  top <- "top level"
  keys <- names(tree) %||% character()
  for (k in setdiff(keys, c(meta_order, "columns", "rows"))) {
    log$add("warning", top, extension_note(k))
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
  if (!is.null(version) && !grepl(version_pattern, version)) {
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
        log$add("warning", top, extension_note(paste0("sourceSystem.", k)))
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
}

# The `columns` member of the top level.
check_column_list <- function(columns, log) {
  if (json_kind(columns) != "array") {
    log$add("error", "top level", "`columns` is missing or not an array")
  } else if (!length(columns)) {
    log$add("error", "top level", "`columns` is empty")
  } else {
    check_columns(columns, log)
  }
}

check_columns <- function(columns, log) {
  n <- length(columns)
  get <- function(a) string_field(columns, a)
  name <- get("name")
  # where the columns `j` stand, made only for those with a finding: a wide file has 100,000 columns
  at <- function(j) ifelse(is.na(name[j]), sprintf("columns[%d]", j), sprintf("columns[%d] %s", j, name[j]))
  for (j in seq_len(n)) {
    column <- columns[[j]]
    if (json_kind(column) != "object") {
      log$add("error", at(j), sprintf("the column is %s, not an object", type_phrase(column)))
      next
    }
    keys <- names(column) %||% character()
    for (k in setdiff(keys, column_attributes)) log$add("warning", at(j), extension_note(k))
    check_repeated(keys, at(j), "", log)
    for (k in column_required) {
      if (json_kind(column[[k]]) != "string") log$add("error", at(j), sprintf("`%s` is missing or not a string", k))
    }
    for (k in intersect(setdiff(column_attributes, c(column_required, column_integers)), keys)) {
      if (json_kind(column[[k]]) != "string") {
        log$add("error", at(j), sprintf("`%s` is %s, not a string", k, type_phrase(column[[k]])))
      }
    }
    for (k in intersect(column_integers, keys)) {
      v <- column[[k]]
      if (!is_whole_number(v)) {
        log$add("error", at(j), sprintf("`%s` is %s, not a whole number", k,
                                          if (json_kind(v) == "number") number_text(v) else type_phrase(v)))
      }
    }
  }
  for (a in c("itemOID", "name")) {
    empty <- which(get(a) %in% "")
    if (length(empty)) log$add("error", at(empty), sprintf("`%s` is empty", a))
  }
  type <- get("dataType")
  target <- get("targetDataType")
  bad <- which(!is.na(type) & !(type %in% data_types))
  if (length(bad)) log$add("error", at(bad), sprintf("`dataType` \"%s\" is not one of %s", type[bad],
                                                     paste(data_types, collapse = ", ")))
  bad <- which(!is.na(target) & !(target %in% target_data_types))
  if (length(bad)) log$add("error", at(bad), sprintf("`targetDataType` \"%s\" is not integer or decimal",
                                                     target[bad]))
  bad <- which(target %in% "decimal" & !(type %in% "decimal"))
  if (length(bad)) log$add("error", at(bad), sprintf(
    "`targetDataType` \"decimal\" goes with dataType decimal, not %s", type[bad]))
  bad <- which(target %in% "integer" & !(type %in% date_types))
  if (length(bad)) log$add("error", at(bad), sprintf(
    "`targetDataType` \"integer\" goes with dataType date, datetime or time, not %s", type[bad]))
  bad <- which(type %in% "decimal" & is.na(target))
  if (length(bad)) log$add("warning", at(bad),
                           "dataType decimal without targetDataType \"decimal\": values are read as text")
  len <- number_field(columns, "length")
  bad <- which(!is.na(len$value) & len$value < 1)
  if (length(bad)) log$add("error", at(bad), sprintf("`length` is %s, below 1", len$text[bad]))
  key <- number_field(columns, "keySequence")
  bad <- which(!is.na(key$value) & key$value < 1)
  if (length(bad)) log$add("error", at(bad), sprintf("`keySequence` is %s, below 1", key$text[bad]))
  usable <- !is.na(key$value) & key$value >= 1 & key$value == trunc(key$value)
  keys <- key$value[usable]
  if (anyDuplicated(keys)) {
    # named by the columns that share it, by position where a column has no name
    shown <- ifelse(is.na(name), sprintf("columns[%d]", seq_len(n)), name)
    for (d in unique(keys[duplicated(keys)])) {
      at_d <- which(usable & key$value == d)
      log$add("error", "columns", sprintf("`keySequence` %s is used by %d columns (%s)", format(d),
                                          length(at_d), paste(shown[at_d], collapse = ", ")))
    }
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

# An attribute the standard does not name is an extension, which Dataset-JSON 1.1 allows: said, so
# that a misspelt attribute is seen, without calling the file wrong.
extension_note <- function(k) {
  sprintf("extension attribute `%s`: not one of the standard's, which readers that do not know it ignore", k)
}

# Attributes given twice, with the prefix that names where they are.
check_repeated <- function(keys, where, prefix, log) {
  for (k in unique(keys[duplicated(keys)])) {
    log$add("error", where, sprintf("attribute `%s%s` appears more than once", prefix, k))
  }
}

# Dataset attributes as a user gives them (`...` of a write, `dataset_metadata<-`): the strings
# single strings, sourceSystem its `name` and `version`; refused at once otherwise.
check_dataset_attrs <- function(meta) {
  for (k in intersect(meta_string_keys, names(meta))) if (!is.null(meta[[k]])) check_string(meta[[k]], k)
  if (!is.null(meta$sourceSystem)) {
    ss <- as.list(meta$sourceSystem)
    if (!setequal(names(ss), c("name", "version")) ||
        !all(vapply(ss, function(v) is.character(v) && length(v) == 1L && !is.na(v), NA))) {
      abort_usage("`sourceSystem` must hold the strings `name` and `version`.")
    }
    meta$sourceSystem <- ss[c("name", "version")]
  }
  meta
}

# The number of rows as `records` holds it.
row_count <- function(x) if (nrow(x) <= .Machine$integer.max) nrow(x) else as.double(nrow(x))

iso_datetime_ok <- function(x) !is.na(parse_iso_datetime(x))

# JSON values as native_json_tree() gives them: each with its "json_type", numbers with their "text".

# The JSON type of a value: as native_json_tree() marked it or, for the R values the writer is given,
# the type it writes them as (a named list is an object, another list an array; NA is null, nothing
# is missing).
json_kind <- function(v) {
  kind <- attr(v, "json_type", exact = TRUE)
  if (!is.null(kind)) return(kind)
  if (is.list(v)) return(if (is.null(names(v))) "array" else "object")
  if (!length(v)) return("missing")
  if (is.na(v[[1L]])) return("null")
  switch(typeof(v), character = "string", logical = "boolean", integer = , double = "number", "missing")
}

# The metadata of a write as the checks of a file's take it: the R values the writer is given.
written_metadata <- function(inputs) c(inputs$meta, list(columns = inputs$columns))

# Whether every string of a write's metadata (and, with `data`, of its values) is valid in its
# encoding: the writer refuses the others.
writable_strings <- function(inputs, data = FALSE) {
  valid <- function(v) !is.character(v) || all(validEnc(v))
  valid(unlist(inputs$meta, use.names = FALSE)) && valid(unlist(inputs$columns, use.names = FALSE)) &&
    (!data || all(vapply(inputs$data, function(v) valid(if (is.factor(v)) levels(v) else v), NA)))
}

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

# Refuses, before anything is written, a description that would make a file the validator calls
# invalid: every problem at once, each with what to do about it.
refuse_invalid_metadata <- function(inputs, x) {
  nms <- names(x)
  problems <- character()
  empty <- which(is.na(nms) | !nzchar(nms))
  if (length(empty)) {
    problems <- c(problems, sprintf("column(s) %s have no name: name them, e.g. names(x)[%d] <- \"NEWNAME\"",
                                    paste(empty, collapse = ", "), empty[[1L]]))
  }
  for (d in unique(nms[!is.na(nms) & nzchar(nms) & duplicated(nms)])) {
    problems <- c(problems, sprintf(
      "the name %s is used by columns %s: give each column its own name, e.g. names(x) <- make.unique(names(x))",
      d, paste(which(nms == d), collapse = ", ")))
  }
  if (!length(problems)) {
    # the metadata as it would be written, checked as the validator checks a file's
    log <- finding_log("")
    # (a string that is not valid in its encoding is left to the writer, which names it)
    if (writable_strings(inputs)) check_metadata_tree(written_metadata(inputs), inputs$meta$records, log)
    found <- log$entries()
    errors <- found$severity == "error"
    found <- list(where = found$where[errors], message = found$message[errors])
    fix <- ifelse(found$where == "top level",
                  "give it as an argument of write_dataset_json() or with `dataset_metadata(x) <-`",
                  "correct the column metadata with `column_metadata(x) <-` or `metadata =`")
    problems <- c(problems, sprintf("%s: %s: %s", found$where, found$message, fix))
  }
  problems <- c(problems, value_problems(inputs, x))
  if (length(problems)) {
    stop(brenvolt_condition(c("brenvolt_metadata_error", "brenvolt_usage_error"),
                            paste0("Cannot write: the metadata would not make valid Dataset-JSON.\n",
                                   paste0("* ", problems, collapse = "\n")),
                            problems = problems))
  }
  invisible()
}

# Text that its column's metadata says is a decimal number (refused when it is not) or an ISO 8601
# value (a warning when it is not): columns of R dates and numbers are written in that form by
# construction, text columns are checked.
value_problems <- function(inputs, x) {
  problems <- character()
  examples <- function(v) paste0("\"", utils::head(unique(v), 3L), "\"", collapse = ", ")
  for (j in seq_along(inputs$columns)) {
    col <- inputs$columns[[j]]
    v <- x[[j]]
    if (!(is.character(v) || is.factor(v))) next
    out <- inputs$data[[j]]
    if (col$dataType == "decimal") {
      bad <- out[!is.na(out) & nzchar(out) & !native_standard_decimals(out)]
      if (length(bad)) problems <- c(problems, sprintf(paste0(
        "column %s: %d value(s) are not decimal numbers (%s): give it dataType \"string\" ",
        "(`column_metadata(x) <-`), or correct the values"), col$name, length(bad), examples(bad)))
    }
    if (col$dataType %in% date_types && identical(col$targetDataType, "integer")) {
      # Text that is no ISO 8601 value R can hold is written as it is: a read and a write give back
      # every cell. Such a file may have been like this when it was read, so it is said, not refused.
      parsed <- iso_values(as.character(out), col$dataType)$value
      bad <- out[!is.na(out) & nzchar(out) & is.na(parsed)]
      if (length(bad)) warning(sprintf(paste0(
        "column %s: %d value(s) are not ISO 8601 %ss (%s) although targetDataType is \"integer\"; ",
        "they are written as they are. To silence this, leave the targetDataType out or complete the values"),
        col$name, length(bad), col$dataType, examples(bad)), call. = FALSE)
    }
  }
  problems
}


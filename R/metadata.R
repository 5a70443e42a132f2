#' Dataset and column metadata of a Dataset-JSON data frame
#'
#' `dataset_metadata()` returns the dataset-level attributes that [read_dataset_json()] kept
#' with the data frame: the eleven string attributes (`datasetJSONCreationDateTime`,
#' `datasetJSONVersion`, `fileOID`, `dbLastModifiedDateTime`, `originator`, `studyOID`,
#' `metaDataVersionOID`, `metaDataRef`, `itemGroupOID`, `name`, `label`), `sourceSystem` (a list
#' of `name` and `version`) and `records`. Absent attributes are `NULL`.
#'
#' `dataset_metadata<-` replaces them; [write_dataset_json()] takes its defaults from there.
#'
#' `column_metadata()` returns one row per column with the column descriptions that
#' [write_dataset_json()] would write: the kept attributes where they fit the column's R type,
#' derived values otherwise (itemOIDs of a data frame without a dataset name are made from the
#' name of `x`).
#'
#' `column_metadata<-` is the way to apply a metadata spreadsheet: give it a data frame with one
#' row per column and the columns of `column_metadata()` (read from a spreadsheet, say, or taken
#' from [read_define()]). Rows are matched to columns by `name`; each other column of `value`
#' that is present replaces that piece of metadata, and `NA` (or an empty string) leaves it out,
#' so that it is derived when writing. Columns of `value` that are absent keep what the data
#' frame has. A column without a row keeps its metadata; a row without a column is ignored and
#' named in a warning. A `dataset` column (as [read_define()] returns) selects the rows
#' of the data frame's dataset. The same data frame can be given to [write_dataset_json()] as
#' `metadata =`, which applies it to the written file only.
#'
#' A column that carries the metadata of another column (`adsl$AGE2 <- adsl$AGE * 2L` copies the
#' attributes of `AGE`, itemOID `IT.ADSL.AGE` included; so does renaming a column) is recognised
#' by its itemOID, which the data frame's kept metadata gives to a column of another name. Such a
#' column is described afresh (itemOID `IT.<dataset>.<name>`, label from the name, `dataType` from
#' the R type), with a message, unless metadata is given for it.
#'
#' @param x A data frame, usually from [read_dataset_json()]. For `dataset_metadata()` also the
#'   path of a Dataset-JSON file (or a raw vector of compressed content, as [read_dataset_json()]
#'   takes), whose metadata is read without its rows: only the first line of NDJSON and
#'   compressed files is read.
#' @param encoding For a path given to `dataset_metadata()`: `NULL` to detect it, or one of
#'   `"json"`, `"ndjson"`, `"dsjc"`.
#' @param value For `dataset_metadata<-`, a named list of dataset attributes. For
#'   `column_metadata<-`, a data frame with a `name` column and any of the columns `itemOID`,
#'   `label`, `dataType`, `targetDataType`, `length`, `displayFormat`, `keySequence` (and
#'   `dataset`).
#' @param decimal Names of double columns to describe as `decimal`, as in [write_dataset_json()].
#' @return `dataset_metadata()`: a named list. `column_metadata()`: a data frame with the columns
#'   `itemOID`, `name`, `label`, `dataType`, `targetDataType`, `length`, `displayFormat`,
#'   `keySequence`. The replacement functions: `x` with the new metadata.
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' adlb <- read_dataset_json(path)
#' dataset_metadata(adlb)$studyOID
#' dataset_metadata(path)$records  # from the file, without reading its rows
#' column_metadata(adlb)[, c("name", "dataType", "targetDataType", "length")]
#'
#' meta <- dataset_metadata(adlb)
#' meta$originator <- "my company"
#' dataset_metadata(adlb) <- meta
#'
#' # a metadata spreadsheet (here written by hand) applied to the columns it names
#' sheet <- data.frame(name = c("AVAL", "PARAMCD"), label = c("Analysis Value (SI)", "Parameter"),
#'                     displayFormat = c("8.2", NA))
#' column_metadata(adlb) <- sheet
#' cols <- column_metadata(adlb)
#' cols[cols$name %in% sheet$name, c("name", "label", "displayFormat")]
#'
#' # a derived column does not inherit the itemOID and label of its source
#' adlb$AVAL2 <- adlb$AVAL * 2
#' column_metadata(adlb)[ncol(adlb), c("itemOID", "name", "label")]
#' @export
dataset_metadata <- function(x, encoding = NULL) {
  if (is.character(x) || is.raw(x)) {
    # a file: its metadata only (the first line of NDJSON and compressed content), no rows
    ds <- engine_metadata(dataset_source(x, NULL, encoding))
    x <- dataset_to_frame(ds[setdiff(names(ds), engine_extras)], dates = FALSE)
  }
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame or the path of a Dataset-JSON file.")
  meta <- attr(x, "dataset_json", exact = TRUE)
  out <- stats::setNames(vector("list", length(meta_order)), meta_order)
  if (is.list(meta)) {
    for (k in intersect(names(meta), meta_order)) if (!is.null(meta[[k]])) out[k] <- list(meta[[k]])
  }
  out
}

#' @rdname dataset_metadata
#' @export
`dataset_metadata<-` <- function(x, value) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
  if (!is.null(value) && (!is.list(value) || (length(value) && is.null(names(value))))) {
    abort_usage("`value` must be a named list of dataset attributes.")
  }
  unknown <- setdiff(names(value), meta_order)
  if (length(unknown)) {
    abort_usage(sprintf("Unknown dataset attribute(s): %s.", paste(unknown, collapse = ", ")))
  }
  attr(x, "dataset_json") <- c(value, list(columns = attr(x, "dataset_json", exact = TRUE)$columns))
  x
}


#' @rdname dataset_metadata
#' @export
column_metadata <- function(x, decimal = NULL) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
  symbol <- substitute(x)
  name <- attr(x, "dataset_json", exact = TRUE)$name %||%
    (if (is.name(symbol)) toupper(as.character(symbol)) else "DATASET")
  described <- describe_columns(x, name, decimal, quiet = TRUE)
  table <- column_table(described$columns)
  as.data.frame(table[column_attributes], stringsAsFactors = FALSE)
}

#' @rdname dataset_metadata
#' @export
`column_metadata<-` <- function(x, value) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
  kept <- attr(x, "dataset_json", exact = TRUE)
  rows <- metadata_rows(value, kept$name, "`value`")
  warn_unmatched(rows, names(x), "metadata", kept$name)
  resolved <- resolve_column_attrs(x, list(rows))
  note_renamed(resolved, kept$name %||% "DATASET")
  for (j in seq_along(x)) {
    v <- x[[j]]
    for (a in c(metadata_fields, "format.sas")) attr(v, a) <- NULL
    for (a in names(resolved$attrs[[j]])) attr(v, a) <- resolved$attrs[[j]][[a]]
    x[[j]] <- v
  }
  # kept with the frame too, so that subsetting rows (which drops the columns' attributes) keeps it
  kept$columns <- attrs_table(resolved$attrs, names(x))
  attr(x, "dataset_json") <- kept
  x
}

# A column's own metadata attributes, as a named list without the absent ones. A SAS format kept by
# haven (format.sas, "DATE9") stands in for a missing displayFormat.
column_attrs <- function(v) {
  a <- lapply(metadata_fields, function(f) single_attr(v, f))
  names(a) <- metadata_fields
  if (is.null(a$displayFormat)) a$displayFormat <- sas_display_format(single_attr(v, "format.sas"))
  a[!vapply(a, is.null, NA)]
}

# Row k of a table of column descriptions (the form the readers keep), as column_attrs() gives it.
table_attrs <- function(table, k) {
  a <- lapply(intersect(metadata_fields, names(table)), function(f) table[[f]][[k]])
  names(a) <- intersect(metadata_fields, names(table))
  a[!vapply(a, function(v) is.null(v) || is.na(v), NA)]
}

# A table of column descriptions, one vector per attribute and NA for absent ones: the form the
# readers keep with a data frame and the validator checks.
attrs_table <- function(attrs, names) {
  pick <- function(a, na) {
    vapply(attrs, function(x) if (is.null(x[[a]])) na else as.vector(x[[a]], typeof(na)), na)
  }
  list(itemOID = pick("itemOID", NA_character_), name = as.character(names),
       label = pick("label", NA_character_), dataType = pick("dataType", NA_character_),
       targetDataType = pick("targetDataType", NA_character_), length = pick("length", NA_integer_),
       keySequence = pick("keySequence", NA_integer_),
       displayFormat = pick("displayFormat", NA_character_))
}

column_table <- function(columns) {
  attrs_table(columns, vapply(columns, function(col) col$name, ""))
}

# The metadata each column is described with: its own attributes, completed from those kept with the
# data frame under its name (subsetting rows drops a column's attributes); none when its itemOID is
# kept for a column of another name (a copy or a renamed column); then the rows of each table in
# `overrides` that name it. `restored` marks columns described from the kept metadata alone.
resolve_column_attrs <- function(x, overrides = list()) {
  nms <- names(x)
  n <- length(x)
  kept <- attr(x, "dataset_json", exact = TRUE)$columns
  if (!is.list(kept) || is.null(kept$name)) kept <- NULL
  attrs <- vector("list", n)
  restored <- logical(n)
  renamed <- rep(NA_character_, n)
  for (j in seq_len(n)) {
    a <- column_attrs(x[[j]])
    if (is.null(a$dataType) && !is.null(kept)) {
      k <- which(kept$name == nms[[j]])
      if (length(k) == 1L) {
        from <- table_attrs(kept, k)
        a <- c(a, from[setdiff(names(from), names(a))])
        restored[[j]] <- !is.null(a$dataType)
      }
    }
    if (!is.null(a$itemOID) && !is.null(kept$itemOID)) {
      k <- match(a$itemOID, kept$itemOID)
      if (!is.na(k) && !identical(kept$name[[k]], nms[[j]])) {
        renamed[[j]] <- kept$name[[k]]
        a <- list()
        restored[[j]] <- FALSE
      }
    }
    for (o in overrides) {
      r <- match(nms[[j]], o$name)
      if (is.na(r)) next
      for (f in intersect(metadata_fields, names(o))) {
        value <- o[[f]][[r]]
        a[f] <- if (is.na(value)) list(NULL) else list(value)
      }
      renamed[[j]] <- NA_character_
      restored[[j]] <- FALSE
    }
    attrs[[j]] <- a
  }
  list(attrs = attrs, names = nms, restored = restored, renamed = renamed)
}

note_renamed <- function(resolved, dataset) {
  at <- which(!is.na(resolved$renamed) & !is.na(resolved$names) & nzchar(resolved$names))
  if (!length(at)) return(invisible())
  message(sprintf(paste0(
    "Described afresh, as they carry the metadata of another column: %s. ",
    "Describe them with `column_metadata(x) <-` or `metadata =`."),
    paste0(resolved$names[at], " (metadata of ", resolved$renamed[at], ", now itemOID IT.", dataset, ".",
           resolved$names[at], ")", collapse = ", ")))
}

# A metadata table given by the user, checked and in the form resolve_column_attrs() applies: a list
# of a `name` vector and one vector per metadata field it holds. Rows of other datasets are dropped.
metadata_rows <- function(value, dataset = NULL, what = "`metadata`") {
  fail <- function(...) abort_usage(sprintf(...))
  if (!is.data.frame(value)) {
    fail("%s must be a data frame with one row per column, as column_metadata() returns.", what)
  }
  unknown <- setdiff(names(value), c("dataset", "name", metadata_fields))
  if (length(unknown)) {
    fail("%s has column(s) that are no column metadata: %s. Keep only name, %s (and dataset).",
         what, paste(unknown, collapse = ", "), paste(metadata_fields, collapse = ", "))
  }
  if (!("name" %in% names(value))) fail("%s needs a `name` column naming the columns it describes.", what)
  if ("dataset" %in% names(value)) {
    sets <- unique(as.character(value$dataset))
    if (length(sets) > 1L) {
      if (is.null(dataset)) {
        fail("%s describes several datasets (%s); keep the rows of one, e.g. value[value$dataset == \"%s\", ].",
             what, paste(sets, collapse = ", "), sets[[1L]])
      }
      value <- value[toupper(as.character(value$dataset)) %in% toupper(dataset), , drop = FALSE]
      if (!nrow(value)) fail("%s has no rows for the dataset %s (it has %s).", what, dataset,
                             paste(sets, collapse = ", "))
    }
  }
  text <- function(v, f) {
    if (is.factor(v)) v <- as.character(v)
    if (is.logical(v) && all(is.na(v))) v <- as.character(v)
    if (!is.character(v)) fail("%s: `%s` must hold text, not %s.", what, f, class(v)[[1L]])
    v[!is.na(v) & !nzchar(trimws(v))] <- NA_character_
    v
  }
  out <- list(name = text(value$name, "name"))
  if (anyNA(out$name)) {
    fail("%s: `name` is missing in row(s) %s; every row must name a column.", what,
         paste(which(is.na(out$name)), collapse = ", "))
  }
  if (anyDuplicated(out$name)) {
    fail("%s names column(s) more than once: %s; keep one row per column.", what,
         paste(unique(out$name[duplicated(out$name)]), collapse = ", "))
  }
  for (f in intersect(metadata_fields, names(value))) {
    v <- value[[f]]
    if (f %in% c("length", "keySequence")) {
      if (is.logical(v) && all(is.na(v))) v <- as.integer(v)
      if (is.character(v)) v <- suppressWarnings(as.numeric(ifelse(nzchar(trimws(v)), v, NA)))
      bad <- !is.numeric(v) || any(!is.na(v) & (v != round(v) | v < 1 | v > .Machine$integer.max))
      if (bad) fail("%s: `%s` must hold whole numbers of at least 1 (or NA), as in row(s) %s.", what, f,
                    if (is.numeric(v)) paste(which(!is.na(v) & (v != round(v) | v < 1)), collapse = ", ")
                    else "all")
      v <- as.integer(v)
    } else {
      v <- text(v, f)
      if (f == "dataType" && any(bad <- !is.na(v) & !(v %in% data_types))) {
        fail("%s: dataType %s of %s is not one of %s.", what, paste0("\"", v[bad], "\"", collapse = ", "),
             paste(out$name[bad], collapse = ", "), paste(data_types, collapse = ", "))
      }
      if (f == "targetDataType" && any(bad <- !is.na(v) & !(v %in% c("integer", "decimal")))) {
        fail("%s: targetDataType %s of %s is not \"integer\" or \"decimal\".", what,
             paste0("\"", v[bad], "\"", collapse = ", "), paste(out$name[bad], collapse = ", "))
      }
    }
    out[[f]] <- v
  }
  out
}

warn_unmatched <- function(rows, names, source, dataset = NULL) {
  of <- if (is.null(dataset)) "" else paste0(" of ", dataset)
  undescribed <- setdiff(names, rows$name)
  unused <- setdiff(rows$name, names)
  if (source == "define") {
    if (length(undescribed)) warning(sprintf(
      "The define does not describe column(s)%s: %s; their metadata comes from the data frame",
      of, paste(undescribed, collapse = ", ")), call. = FALSE)
    if (length(unused)) warning(sprintf(
      "The define describes column(s)%s that the data frame does not have: %s",
      of, paste(unused, collapse = ", ")), call. = FALSE)
  } else {
    # a table may describe a few columns on purpose; a row that matches none is a mistake
    if (length(unused)) warning(sprintf(
      "The metadata describes column(s) that the data frame does not have: %s",
      paste(unused, collapse = ", ")), call. = FALSE)
  }
  invisible()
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
    # the metadata line as it would be written, checked as the validator checks a file's
    log <- finding_log("")
    # (a string that is not valid in its encoding stops the line; the writer then names it)
    line <- tryCatch(.Call(C_write_dsndjson, inputs$meta, inputs$columns, lapply(inputs$data, function(v) v[0L]),
                           inputs$decimal, NULL), error = function(e) NULL)
    if (!is.null(line)) {
      check_metadata_tree(.Call(C_json_tree, line, "text", "ndjson", TRUE, 4L), inputs$meta$records, log)
    }
    found <- log$result()
    found <- found[found$severity == "error", , drop = FALSE]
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

decimal_re <- "^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"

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
      bad <- out[!is.na(out) & nzchar(out) & !grepl(decimal_re, out)]
      if (length(bad)) problems <- c(problems, sprintf(paste0(
        "column %s: %d value(s) are not decimal numbers (%s): give it dataType \"string\" ",
        "(`column_metadata(x) <-`), or correct the values"), col$name, length(bad), examples(bad)))
    }
    if (col$dataType %in% c("date", "datetime", "time") && identical(col$targetDataType, "integer")) {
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

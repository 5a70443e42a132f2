#' Dataset and column metadata of a Dataset-JSON data frame
#'
#' `dataset_metadata()` returns the dataset-level attributes that [read_dataset_json()] kept
#' with the data frame: the eleven string attributes (`datasetJSONCreationDateTime`,
#' `datasetJSONVersion`, `fileOID`, `dbLastModifiedDateTime`, `originator`, `studyOID`,
#' `metaDataVersionOID`, `metaDataRef`, `itemGroupOID`, `name`, `label`), `sourceSystem` (a list
#' of `name` and `version`) and `records`: for a data frame its number of rows (rows dropped
#' or added after the read are counted, as a write counts them), for a file its `records`.
#' Absent attributes are `NULL`.
#'
#' `dataset_metadata<-` replaces them; [write_dataset_json()] takes its defaults from there. The
#' types are checked at once: the string attributes must be single strings and `sourceSystem`
#' must hold the strings `name` and `version` (`studyOID = 123` is refused here, not at a later
#' write).
#'
#' A data frame read (and one given metadata by these replacement functions) has the class
#' `dataset_json_frame` besides `data.frame`, so that base R keeps its metadata where it keeps the
#' columns: `x[i, j]`, `subset()`, `head()`, `rbind()`, `merge()` (whose columns from `y` keep
#' theirs), `transform()` and `within()` keep the dataset's attributes and each column's label,
#' itemOID and the rest. `as.data.frame()` gives a plain data frame; `data.frame()` and `cbind()`
#' make one, without the dataset's metadata. Writing such a frame says what is written by
#' default, and `dataset_metadata(sub) <- dataset_metadata(adsl)` and
#' `column_metadata(sub) <- column_metadata(adsl)` take it back from the frame read.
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
#' named in a warning, unless `value` describes each of its columns whole (an `itemOID`, `label` and
#' `dataType` in every row, as another frame's `column_metadata()` gives): such a description is
#' taken for the columns whose names match. A `dataset` column (as [read_define()] returns) selects the rows
#' of the data frame's dataset. The same data frame can be given to [write_dataset_json()] as
#' `metadata =`, which applies it to the written file only.
#'
#' A column that carries the metadata of another column (`adsl$AGE2 <- adsl$AGE * 2L` and
#' `transform(adsl, AGE2 = AGE * 2L)` copy the attributes of `AGE`, itemOID `IT.ADSL.AGE` included;
#' so does renaming a column) is recognised by its itemOID, which the data frame's kept metadata
#' gives to a column of another name, or, in a plain data frame, which names another column
#' (`IT.ADSL.AGE` names `AGE`) that has the same attributes. Such a column is described afresh
#' (itemOID `IT.<dataset>.<name>`, label from the name, `dataType` from the R type), with a
#' message, unless metadata is given for it.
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
#' @return `dataset_metadata()`: a named list (class `brenvolt_dataset_metadata`). `column_metadata()`:
#'   a data frame (class `brenvolt_column_metadata`) with the columns `itemOID`, `name`, `label`,
#'   `dataType`, `targetDataType`, `length`, `displayFormat`, `keySequence`. Both print as the
#'   command line's `summary` does: the attributes present, one a line, and one line a column
#'   (`format()` gives those lines; a selection of some columns prints as a data frame). The
#'   replacement functions: `x` with the new metadata.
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
#' # base R keeps the metadata; a plain data frame takes it back from the frame read
#' measured <- subset(adlb, !is.na(AVAL), select = c(USUBJID, PARAMCD, AVAL))
#' attr(measured$AVAL, "label")
#' plain <- data.frame(USUBJID = adlb$USUBJID, AVAL = as.vector(adlb$AVAL))
#' column_metadata(plain) <- column_metadata(adlb)
#' dataset_metadata(plain) <- dataset_metadata(adlb)
#'
#' # a derived column does not inherit the itemOID and label of its source
#' adlb$AVAL2 <- adlb$AVAL * 2
#' column_metadata(adlb)[ncol(adlb), c("itemOID", "name", "label")]
#' @export
dataset_metadata <- function(x, encoding = NULL) {
  file <- is.character(x) || is.raw(x)
  if (file) {
    # a file: its metadata only (the first line of NDJSON and compressed content), no rows
    ds <- engine_metadata(dataset_source(x, NULL, encoding))
    x <- dataset_to_frame(ds[setdiff(names(ds), engine_extras)], dates = FALSE)
  }
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame or the path of a Dataset-JSON file.")
  meta <- attr(x, "dataset_json", exact = TRUE)
  out <- stats::setNames(vector("list", length(meta_order)), meta_order)
  if (is.list(meta)) {
    for (k in intersect(names(meta), meta_order)) if (!is.null(meta[[k]])) out[k] <- list(meta[[k]])
    # the rows the frame has now (rows dropped or added after the read), as a write gives them
    if (!file) out["records"] <- list(row_count(x))
  }
  structure(out, class = "brenvolt_dataset_metadata")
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
  # checked now, so that a wrong type is not met only at every later write
  value <- check_dataset_attrs(value)
  kept <- attr(x, "dataset_json", exact = TRUE)
  value <- c(value, list(columns = kept$columns))
  value$extensions <- kept$extensions
  attr(x, "dataset_json") <- value
  as_dataset_frame(x)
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
  out <- as.data.frame(table[column_attributes], stringsAsFactors = FALSE)
  class(out) <- c("brenvolt_column_metadata", "data.frame")
  out
}

#' @rdname dataset_metadata
#' @export
`column_metadata<-` <- function(x, value) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
  kept <- attr(x, "dataset_json", exact = TRUE)
  rows <- metadata_rows(value, kept$name, "`value`")
  # a whole description (another frame's column_metadata(), a define) is taken for the columns it
  # shares with `x`; the rows of a hand-made sheet that name no column are mistakes, and said
  whole <- all(c("itemOID", "label", "dataType") %in% names(rows)) &&
    !anyNA(rows$itemOID) && !anyNA(rows$label) && !anyNA(rows$dataType)
  if (!whole) warn_unmatched(rows, names(x), "metadata", kept$name)
  resolved <- resolve_column_attrs(x, list(rows))
  note_renamed(resolved, kept$name %||% "DATASET")
  for (j in seq_along(x)) {
    v <- x[[j]]
    for (a in c(metadata_fields, "format.sas")) attr(v, a) <- NULL
    for (a in names(resolved$attrs[[j]])) attr(v, a) <- resolved$attrs[[j]][[a]]
    x[[j]] <- v
  }
  # kept with the frame too, so that subsetting rows (which drops the columns' attributes) keeps it
  extensions <- column_extensions(x, resolved)
  kept$columns <- attrs_table(resolved$attrs, names(x))
  if (!is.null(extensions)) kept$columns$extensions <- extensions
  attr(x, "dataset_json") <- kept
  as_dataset_frame(x)
}

# Read frames carry this class beside "data.frame" so that base R's row and column subsetting,
# merge() and transform() keep the dataset's and the columns' metadata: a plain data frame's `[`
# drops the frame's attributes and each subset vector's.
frame_class <- "dataset_json_frame"

as_dataset_frame <- function(x) {
  if (!inherits(x, frame_class)) class(x) <- c(frame_class, setdiff(oldClass(x), frame_class))
  x
}

# `out`, rebuilt by base R from `from`, given back what it lost: the dataset's metadata, the class,
# and each column's metadata attributes where a column of `from` has its name and class. (Setting
# them copies each such column once: a subset of rows costs about a tenth to a third more.)
restore_metadata <- function(out, from) {
  if (!is.data.frame(out) || !is.data.frame(from)) return(out)
  cls <- oldClass(out)
  oldClass(out) <- NULL
  src <- names(from)
  # the attributes that describe a column, as a read or read_xpt_frame() sets them
  carried_attrs <- c(metadata_fields, "format.sas")
  for (j in which(names(out) %in% src)) {
    v <- out[[j]]
    s <- .subset2(from, match(names(out)[[j]], src))
    if (!identical(class(v), class(s))) next
    # in the source's order (a read puts the label first, as haven does)
    take <- setdiff(intersect(names(attributes(s)), carried_attrs), names(attributes(v)))
    if (!length(take)) next
    for (a in take) attr(v, a) <- attr(s, a, exact = TRUE)
    out[[j]] <- v
  }
  oldClass(out) <- c(frame_class, setdiff(cls, frame_class))
  if (is.null(attr(out, "dataset_json", exact = TRUE))) {
    attr(out, "dataset_json") <- attr(from, "dataset_json", exact = TRUE)
  }
  out
}

#' @export
`[.dataset_json_frame` <- function(x, ...) restore_metadata(NextMethod(), x)

#' @export
merge.dataset_json_frame <- function(x, y, ...) {
  out <- restore_metadata(NextMethod(), x)
  # the columns that come from `y` keep their own metadata too
  if (is.data.frame(y)) restore_metadata(out, y) else out
}

#' @export
transform.dataset_json_frame <- function(`_data`, ...) restore_metadata(NextMethod(), `_data`)

# A data frame whose columns carry metadata of a read but that lost its dataset-level metadata
# (data.frame(), cbind() and a plain data frame's subsetting drop it) is written with defaults: one
# message says which, names the columns described from their names alone, and how to take both back.
note_defaults <- function(x, meta, given) {
  if (!is.null(attr(x, "dataset_json", exact = TRUE)$name)) return(invisible())
  described <- vapply(x, function(v) !is.null(attr(v, "itemOID", exact = TRUE)), NA)
  if (!any(described)) return(invisible())
  defaulted <- setdiff(c("name", "label", "itemGroupOID"), given)
  absent <- setdiff(c("studyOID", "metaDataVersionOID", "fileOID", "originator", "sourceSystem"), given)
  bare <- names(x)[!described & !(names(x) %in% attr(x, "dataset_json", exact = TRUE)$columns$name)]
  message(sprintf(paste0(
    "`x` has no dataset-level metadata (data.frame(), cbind() and a plain data frame's `[` drop it): ",
    "written with %s%s%s. Take it from the data frame read: ",
    "`dataset_metadata(x) <- dataset_metadata(<the data frame read>)`%s."),
    if (length(defaulted)) paste0(defaulted, " \"", unlist(meta[defaulted]), "\"", collapse = ", ")
    else "the attributes given",
    if (length(absent)) paste0(" and no ", paste(absent, collapse = ", ")) else "",
    if (length(bare)) paste0("; columns described from their names and types alone: ", paste(bare, collapse = ", "))
    else "",
    if (length(bare)) ", and `column_metadata(x) <- column_metadata(<the data frame read>)` for the columns it has"
    else ""))
}

meta_string_keys <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                      "dbLastModifiedDateTime", "originator", "studyOID", "metaDataVersionOID",
                      "metaDataRef", "itemGroupOID", "name", "label")

# The recommended order of the top-level attributes, which streaming readers rely on.
meta_order <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                "dbLastModifiedDateTime", "originator", "sourceSystem", "studyOID",
                "metaDataVersionOID", "metaDataRef", "itemGroupOID", "records", "name", "label")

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
#' @param x A data frame, usually from [read_dataset_json()].
#' @param value A named list of dataset attributes.
#' @param decimal Names of double columns to describe as `decimal`, as in [write_dataset_json()].
#' @return `dataset_metadata()`: a named list. `column_metadata()`: a data frame with the columns
#'   `itemOID`, `name`, `label`, `dataType`, `targetDataType`, `length`, `displayFormat`,
#'   `keySequence`.
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' adlb <- read_dataset_json(path)
#' dataset_metadata(adlb)$studyOID
#' column_metadata(adlb)[, c("name", "dataType", "targetDataType", "length")]
#'
#' meta <- dataset_metadata(adlb)
#' meta$originator <- "my company"
#' dataset_metadata(adlb) <- meta
#' @export
dataset_metadata <- function(x) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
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
  spec <- describe_columns(x, name, decimal, quiet = TRUE)
  pick <- function(a, na) {
    vapply(spec$columns, function(col) if (is.null(col[[a]])) na else col[[a]], na)
  }
  data.frame(itemOID = pick("itemOID", NA_character_), name = pick("name", NA_character_),
             label = pick("label", NA_character_), dataType = pick("dataType", NA_character_),
             targetDataType = pick("targetDataType", NA_character_),
             length = pick("length", NA_integer_), displayFormat = pick("displayFormat", NA_character_),
             keySequence = pick("keySequence", NA_integer_), stringsAsFactors = FALSE)
}

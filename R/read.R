#' Read a Dataset-JSON file
#'
#' Reads a CDISC Dataset-JSON 1.1 file into a data frame.
#'
#' @param file Path to a `.json` file.
#' @return A data frame with one column per Dataset-JSON column. Each column keeps its
#'   metadata as attributes (`label`, `itemOID`, `dataType`, ...); the dataset-level metadata
#'   is kept in the attribute `"dataset_json"`.
#' @export
read_dataset_json <- function(file) {
  stopifnot(is.character(file), length(file) == 1L, !is.na(file))
  path <- path.expand(file)
  ds <- .Call(C_read_dsjson_file, enc2native(path))
  dataset_to_frame(ds)
}

# Turns the library's dataset list into a data frame with its metadata as attributes.
dataset_to_frame <- function(ds) {
  data <- ds$data
  cols <- ds$columns
  for (j in seq_along(data)) {
    for (attr_name in names(cols)) {
      value <- cols[[attr_name]][[j]]
      if (!is.na(value)) attr(data[[j]], attr_name) <- value
    }
  }
  frame <- structure(data, class = "data.frame",
                     row.names = .set_row_names(if (length(data)) length(data[[1L]]) else 0L))
  attr(frame, "dataset_json") <- ds[setdiff(names(ds), c("columns", "data"))]
  frame
}

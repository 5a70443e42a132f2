# The command line front (inst/bin/brenvolt). Returns the exit status.
cli_usage <- "Usage:
  brenvolt convert IN OUT [--encoding=json|ndjson|dsjc] [--level=0-9] [--pretty] [--no-dates]
      Converts between .json, .ndjson, .dsjc and SAS transport (.xpt) files.
  brenvolt summary FILE
      Prints the dataset's metadata and one line per column.
  brenvolt validate FILE...
      Prints every finding; exits with status 1 when any is an error.
"

cli_main <- function(args) {
  if (!length(args) || args[[1L]] %in% c("-h", "--help", "help")) {
    cat(cli_usage)
    return(if (length(args)) 0L else 2L)
  }
  opts <- grep("^--", args[-1L], value = TRUE)
  pos <- grep("^--", args[-1L], value = TRUE, invert = TRUE)
  opt <- function(key) {
    hit <- grep(paste0("^--", key, "(=|$)"), opts, value = TRUE)
    if (!length(hit)) return(NULL)
    val <- sub(paste0("^--", key, "=?"), "", hit[[1L]])
    if (nzchar(val)) val else TRUE
  }
  known <- c("encoding", "level", "pretty", "no-dates")
  unknown <- setdiff(sub("=.*", "", sub("^--", "", opts)), known)
  status <- tryCatch({
    if (length(unknown)) stop("unknown option(s): ", paste0("--", unknown, collapse = ", "), call. = FALSE)
    switch(args[[1L]],
      convert = cli_convert(pos, opt),
      summary = cli_summary(pos),
      validate = cli_validate(pos),
      stop("unknown command '", args[[1L]], "'", call. = FALSE))
  }, error = function(e) {
    message("brenvolt: ", conditionMessage(e))
    2L
  })
  status
}

is_xpt <- function(path) tolower(tools::file_ext(path)) == "xpt"

cli_convert <- function(pos, opt) {
  if (length(pos) != 2L) stop("convert takes an input and an output file", call. = FALSE)
  dates <- is.null(opt("no-dates"))
  x <- if (is_xpt(pos[[1L]])) read_xpt_frame(pos[[1L]]) else read_dataset_json(pos[[1L]], dates = dates)
  if (is_xpt(pos[[2L]])) {
    write_xpt_frame(x, pos[[2L]])
  } else {
    level <- opt("level")
    write_dataset_json(x, pos[[2L]], encoding = opt("encoding"), pretty = isTRUE(opt("pretty")),
                       level = if (is.null(level)) 9L else suppressWarnings(as.integer(level)))
  }
  message(sprintf("%s -> %s: %d rows, %d columns", pos[[1L]], pos[[2L]], nrow(x), ncol(x)))
  0L
}

cli_summary <- function(pos) {
  if (length(pos) != 1L) stop("summary takes one file", call. = FALSE)
  x <- if (is_xpt(pos[[1L]])) read_xpt_frame(pos[[1L]]) else read_dataset_json(pos[[1L]])
  meta <- dataset_metadata(x)
  shown <- meta[!vapply(meta, is.null, NA)]
  cat(sprintf("%s: %s\n", pos[[1L]], shown$name %||% ""))
  for (k in names(shown)) {
    v <- shown[[k]]
    if (is.list(v)) v <- paste(unlist(v), collapse = " ")
    cat(sprintf("  %-28s %s\n", k, format(v)))
  }
  cat(sprintf("  %-28s %d rows x %d columns\n", "data", nrow(x), ncol(x)))
  cols <- column_metadata(x)
  table <- data.frame(name = cols$name, dataType = cols$dataType,
                      target = ifelse(is.na(cols$targetDataType), "", cols$targetDataType),
                      length = ifelse(is.na(cols$length), "", cols$length),
                      R = vapply(x, function(v) class(v)[[1L]], ""),
                      missing = vapply(x, function(v) sum(is.na(v)), 0L),
                      label = cols$label, stringsAsFactors = FALSE)
  print(table, row.names = FALSE, right = FALSE)
  0L
}

cli_validate <- function(pos) {
  if (!length(pos)) stop("validate takes one or more files", call. = FALSE)
  errors <- 0L
  for (path in pos) {
    v <- validate_dataset_json(path)
    n_err <- sum(v$severity == "error")
    errors <- errors + n_err
    cat(sprintf("%s: %d error(s), %d warning(s)\n", path, n_err, sum(v$severity == "warning")))
    for (i in seq_len(nrow(v))) cat(sprintf("  %-7s %s: %s\n", v$severity[[i]], v$where[[i]], v$message[[i]]))
  }
  if (errors > 0L) 1L else 0L
}

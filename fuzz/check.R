# The fuzz targets' judge: runs one entry point on one input and says what is wrong with the outcome,
# or "" when it is a result of the right shape or an R error with one of the library's messages.

fuzz_errors <- paste0("^(", paste(c(
  # Dataset-JSON
  "Failed to parse JSON: .+ \\(at byte [0-9]+\\)",
  "Dataset JSON must be a JSON object at the top level",
  "`columns` is missing or not an array",
  "`rows` is missing or not an array",
  "`columns` is empty",
  "Column [0-9]+ in `columns` has no `name`",
  "Row [0-9]+ is not an array; Dataset JSON rows must be arrays of values",
  # Dataset-NDJSON
  "Dataset NDJSON file is empty",
  "Failed to parse the metadata line: .+ \\(at byte [0-9]+\\)",
  "The first NDJSON line must be a JSON object of dataset metadata",
  "`columns` is missing from the metadata line or is not an array",
  "Failed to parse data line [0-9]+: .+",
  "NDJSON line [0-9]+ is not an array of values",
  # compressed
  "Could not read Dataset JSON Compressed content: .+",
  # R refuses a string holding U+0000, which JSON can spell as \u0000
  "embedded nul in string: .*"
), collapse = "|"), ")$")

fuzz_warnings <- paste0("^[0-9]+ (", paste(c(
  "value\\(s\\) did not match the declared column dataType and were set to NA",
  "decimal value\\(s\\) could not be parsed as numbers",
  "integer value\\(s\\) exceeded R's integer range and were set to NA",
  "row\\(s\\) had fewer values than there are columns",
  "integer value\\(s\\) had a fractional part and were truncated"
), collapse = "|"), ")$")

fuzz_list_names <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID", "dbLastModifiedDateTime",
                     "originator", "studyOID", "metaDataVersionOID", "metaDataRef", "itemGroupOID", "name",
                     "label", "sourceSystem", "records", "columns", "data")
fuzz_column_types <- c(itemOID = "character", name = "character", label = "character", dataType = "character",
                       targetDataType = "character", length = "integer", keySequence = "integer",
                       displayFormat = "character", extensions = "character")

# What is wrong with a dataset list, or "". The engine's list also carries `extensions`: the members
# of the metadata the list does not hold, as JSON text (or NULL).
fuzz_dataset_problem <- function(ds, extensions = FALSE) {
  want <- if (extensions) c(fuzz_list_names, "extensions") else fuzz_list_names
  if (!is.list(ds) || !identical(names(ds), want)) return("not a dataset list")
  x <- ds$extensions
  if (!is.null(x) && !(is.character(x) && length(x) == 1L && !is.na(x))) return("bad extensions")
  if (!extensions && !is.null(ds$columns$extensions)) return("extensions in a specified reader's list")
  for (k in 1:11) {
    v <- ds[[k]]
    if (!is.null(v) && !(is.character(v) && length(v) == 1L)) return(paste("bad metadata", fuzz_list_names[k]))
  }
  s <- ds$sourceSystem
  if (!is.null(s) && !(is.list(s) && identical(names(s), c("name", "version")))) return("bad sourceSystem")
  r <- ds$records
  if (!is.null(r) && !(is.numeric(r) && length(r) == 1L)) return("bad records")
  data <- ds$data
  if (!is.list(data) || length(data) < 1L || length(names(data)) != length(data)) return("bad data list")
  n <- length(data[[1]])
  for (v in data) {
    if (!(typeof(v) %in% c("character", "integer", "double", "logical")) || length(v) != n) {
      return("column vectors of different types or lengths")
    }
  }
  cols <- ds$columns
  if (!is.list(cols) || !all(names(cols) %in% names(fuzz_column_types))) return("bad column metadata")
  for (a in names(cols)) {
    if (typeof(cols[[a]]) != fuzz_column_types[[a]] || length(cols[[a]]) != length(data)) {
      return(paste("bad column attribute", a))
    }
  }
  if (!identical(cols$name, names(data)) && !is.null(cols$name)) return("column names differ from data names")
  ""
}

fuzz_shape_problem <- function(shape, lines) {
  if (!is.list(shape) || !identical(names(shape), c("ncol", "lengths"))) return("not a shape list")
  if (!is.integer(shape$ncol) || length(shape$ncol) != 1L) return("bad ncol")
  if (!is.na(shape$ncol) && shape$ncol < 0L) return("negative ncol")
  l <- shape$lengths
  if (!is.integer(l) || length(l) != max(length(lines) - 1L, 0L)) return("bad lengths")
  if (any(l < -1L, na.rm = TRUE)) return("length below -1")
  if (any(is.na(lines[-1]) & !is.na(l))) return("an NA line has a length")
  ""
}

fuzz_check <- function(routine, arg) {
  shape <- identical(routine$name, "C_ndjson_shape")
  problem <- ""
  value <- withCallingHandlers(
    tryCatch(.Call(routine, arg), error = function(e) e),
    warning = function(w) {
      if (!grepl(fuzz_warnings, conditionMessage(w))) problem <<- paste("unexpected warning:", conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (nzchar(problem)) return(problem)
  if (inherits(value, "error")) {
    message <- conditionMessage(value)
    if (shape) return(paste("the shape probe failed:", message))
    if (!grepl(fuzz_errors, message)) return(paste("unexpected error:", message))
    return("")
  }
  if (shape) fuzz_shape_problem(value, arg) else fuzz_dataset_problem(value)
}

# The decimal target: the one cell must hold `expected` (bit for bit, NA and NaN told apart) and the
# read must warn about a bad decimal exactly when `bad`.
fuzz_decimal <- function(routine, arg, expected, bad) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(.Call(routine, arg), error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (inherits(value, "error")) return(paste("unexpected error:", conditionMessage(value)))
  want <- if (bad) "1 decimal value(s) could not be parsed as numbers" else character()
  if (!identical(warnings, want)) return(paste("warnings:", paste(warnings, collapse = "; ")))
  got <- value$data[[1]]
  if (!identical(got, expected, num.eq = FALSE)) {
    return(sprintf("decimal %s read as %s, strtod gives %s", encodeString(sub("^.*\n\\[\"(.*)\"\\]\n$", "\\1", arg)),
                   sprintf("%a", got), sprintf("%a", expected)))
  }
  ""
}

# The reading engine's target: the first byte of `arg` chooses how the rest is read (see
# fuzz_reader.cpp); every chunk must be a dataset list with a report of the right shape, or the read
# must stop with one of the engine's errors. The engine raises no warnings of its own.
fuzz_engine_errors <- paste0("^(", paste(c(
  "the document is not valid JSON .+ at line [0-9]+: <<.*>>",
  "the row is not (valid JSON .+|an array of values)( \\(its lines end .+\\))? at line [0-9]+: <<.*>>",
  "the row cannot be read: it holds a nested value too large to read at line [0-9]+: <<.*>>",
  "the metadata line is not valid JSON .+ at line [0-9]+: <<.*>>",
  "the compressed content is (damaged: .+|cut short: .+|followed by bytes that are not part of it|empty)",
  "the content is not compressed: .+",
  "Dataset NDJSON file is empty",
  "Dataset JSON must be a JSON object at the top level",
  "The first NDJSON line must be a JSON object of dataset metadata",
  "`columns` is missing or not an array",
  "`columns` is missing from the metadata line or is not an array",
  "`columns` is empty",
  "`rows` is missing or not an array",
  "Column [0-9]+ in `columns` has no `name`",
  "Row [0-9]+ is not an array; Dataset JSON rows must be arrays of values",
  "the metadata line has `rows`: the content is a Dataset-JSON document, not NDJSON \\(read it with encoding = \"json\"\\)",
  "the content is not UTF-8 \\(it looks like UTF-16 or UTF-32\\); Dataset-JSON is UTF-8",
  "line [0-9]+ is longer than [0-9]+ MiB, the most a line may take",
  "embedded nul in string: .*"
), collapse = "|"), ")$")

fuzz_report_names <- c("problems", "counts", "fractions", "overflows", "row_lines", "framing", "encoding", "done",
                       "rows_seen", "consumed", "blank_lines", "blank_count", "int64")

# One read through the engine as fuzz_engine() makes it: list(problem, error, summary), `problem` "" when
# every chunk had the right shape, `summary` what two ways of reading must agree on: the error, or
# the rows (text columns by where they are NA: a .json document parsed whole keeps no number's
# text), their problems and counts, and the last chunk's metadata; NULL when the read stopped early.
fuzz_engine_read <- function(routine, bytes, encoding, skip, chunk, keep_going, whole = FALSE) {
  ns <- asNamespace("brenvolt")
  problem <- ""
  chunks <- list()
  outcome <- withCallingHandlers(tryCatch({
    cursor <- .Call(routine, "raw", bytes, encoding, NULL, skip,
                    c("int64", "row_lines", if (keep_going) "keep_going", if (whole) "whole_json"))
    on.exit(.Call(ns$C_engine_close, cursor))
    for (i in 1:40) {
      out <- .Call(ns$C_engine_rows, cursor, chunk, NULL)
      found <- fuzz_dataset_problem(out$dataset, extensions = TRUE)
      if (nzchar(found)) return(found)
      report <- out$report
      if (!identical(names(report), fuzz_report_names)) return("bad report")
      p <- report$problems
      if (length(unique(lengths(p))) != 1L || anyNA(p$kind) || anyNA(p$text)) return("bad problems")
      if (length(report$row_lines) != length(out$dataset$data[[1]])) return("row_lines of another length")
      chunks[[i]] <- out
      if (isTRUE(report$done) || chunk == 0) break
    }
    ""
  }, error = function(e) e), warning = function(w) {
    problem <<- paste("unexpected warning:", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  if (nzchar(problem)) return(list(problem = problem))
  if (inherits(outcome, "error")) {
    message <- conditionMessage(outcome)
    if (!grepl(fuzz_engine_errors, message)) return(list(problem = paste("unexpected error:", message)))
    return(list(problem = "", summary = list(error = message)))
  }
  if (nzchar(outcome)) return(list(problem = outcome))
  last <- chunks[[length(chunks)]]
  if (!isTRUE(last$report$done)) return(list(problem = ""))
  data <- lapply(seq_along(last$dataset$data), function(j) {
    values <- unlist(lapply(chunks, function(x) x$dataset$data[[j]]))
    if (is.character(values)) is.na(values) else values
  })
  problems <- do.call(rbind, lapply(chunks, function(x) as.data.frame(x$report$problems[c("row", "column", "kind")])))
  last$dataset$data <- NULL
  list(problem = "", summary = list(data = data, problems = problems, dataset = last$dataset,
                                    counts = Reduce(`+`, lapply(chunks, function(x) x$report$counts)),
                                    rows_seen = last$report$rows_seen))
}

fuzz_engine <- function(routine, arg) {
  if (!length(arg)) return("")
  control <- as.integer(arg[[1]])
  bytes <- arg[-1]
  encoding <- c("json", "ndjson", "dsjc", "dsjc")[control %% 4 + 1]
  if (control %% 4 == 3) bytes <- memCompress(bytes, "gzip")
  skip <- (control %/% 4) %% 4
  chunk <- c(1, 3, Inf, 0)[(control %/% 16) %% 4 + 1]
  keep_going <- control >= 128
  # a fault found inside the read's loop comes back as its text
  read <- fuzz_engine_read(routine, bytes, encoding, skip, chunk, keep_going)
  if (is.character(read)) return(read)
  if (nzchar(read$problem) || encoding != "json" || is.null(read$summary)) return(read$problem)
  # a .json document read row by row gives what its whole parse gives, once the rows are read to their end
  whole <- fuzz_engine_read(routine, bytes, encoding, skip, chunk, keep_going, whole = TRUE)
  if (is.character(whole)) return(whole)
  if (identical(read$summary, whole$summary) || equally_first(read$summary$error, whole$summary$error)) return("")
  "a .json document read row by row differs from its whole parse"
}

# Two faults of one document where neither is first by rule: a value R cannot hold (a string with
# U+0000), met as the rows are stored, and bad syntax after it, met by the whole parse before any
# row is stored. Either is a right answer.
equally_first <- function(by_row, whole) {
  faults <- c(if (is.null(by_row)) "" else by_row, if (is.null(whole)) "" else whole)
  value <- "^embedded nul in string: "
  syntax <- "^the document is not valid JSON "
  sum(grepl(value, faults)) == 1L && sum(grepl(syntax, faults)) == 1L
}

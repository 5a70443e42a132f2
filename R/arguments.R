# Checks of the arguments of the exported functions, each with the message that says what is wanted.

# Checks of the reading options: a count is a single whole number >= min (and Inf when allowed).
check_count <- function(x, what, infinite = FALSE, min = 0, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x >= min && x <= max &&
    (is.finite(x) && x == floor(x) || (infinite && identical(as.numeric(x), Inf)))
  if (!ok) {
    range <- if (is.finite(max)) sprintf("between %s and %s", format(min), format(max, big.mark = ""))
             else sprintf("%s or more", format(min))
    abort_usage(sprintf("`%s` must be a whole number %s%s.", what, range, if (infinite) ", or Inf" else ""))
  }
  as.numeric(x)
}

check_col_select <- function(col_select) {
  if (is.null(col_select)) return(NULL)
  if (!is.character(col_select) || !length(col_select) || anyNA(col_select)) {
    abort_usage("`col_select` must be NULL or a character vector of column names.")
  }
  unique(enc2utf8(col_select))
}

# The R types `col_types` may ask for.
col_type_names <- c("character", "double", "integer", "integer64", "logical", "Date", "POSIXct", "time")

# `col_types` is NULL or a named character vector of those types, each column named once.
check_col_types <- function(col_types) {
  if (is.null(col_types)) return(NULL)
  if (is.list(col_types) && all(vapply(col_types, function(v) is.character(v) && length(v) == 1L, NA))) {
    col_types <- unlist(col_types)
  }
  nm <- names(col_types)
  if (!is.character(col_types) || !length(col_types) || is.null(nm) || anyNA(nm) || !all(nzchar(nm)) ||
      anyNA(col_types)) {
    abort_usage("`col_types` must be NULL or a named character vector, such as c(AGE = \"double\").")
  }
  if (anyDuplicated(nm)) {
    abort_usage(sprintf("`col_types` names column %s more than once.", nm[anyDuplicated(nm)]))
  }
  unknown <- !col_types %in% col_type_names
  if (any(unknown)) {
    abort_usage(sprintf("`col_types` gives column %s the type \"%s\"; the types are %s.", nm[unknown][[1L]],
                        col_types[unknown][[1L]], paste0("\"", col_type_names, "\"", collapse = ", ")))
  }
  if (any(col_types == "integer64") && !bit64_installed()) {
    abort_usage("`col_types` asks for \"integer64\", which needs the bit64 package: install it.")
  }
  stats::setNames(as.character(col_types), enc2utf8(nm))
}

# `decimals` is "double" or "character".
check_decimals <- function(decimals) {
  if (!is.character(decimals) || !length(decimals) || anyNA(decimals) || !all(decimals %in% c("double", "character"))) {
    abort_usage("`decimals` must be \"double\" or \"character\".")
  }
  decimals[[1L]]
}

check_encoding <- function(encoding) {
  if (is.null(encoding)) return(NULL)
  if (!is.character(encoding) || length(encoding) != 1L ||
      !(tolower(encoding) %in% c("json", "ndjson", "dsjc"))) {
    abort_usage("`encoding` must be NULL or one of \"json\", \"ndjson\", \"dsjc\".")
  }
  tolower(encoding)
}

check_string <- function(value, what) {
  if (!is.character(value) || length(value) != 1L || is.na(value)) {
    abort_usage(sprintf("`%s` must be a single string.", what))
  }
  value
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || !(level %in% c(-1, 0:9))) {
    abort_usage("`level` must be a whole number from 0 to 9.")
  }
  as.integer(level)
}

# gzip by default: the framing CDISC publishes its samples in, which `gzip -dc` and every gzip
# library open; zlib on request, as the standard's text words it.
check_compression <- function(compression) {
  if (identical(compression, c("gzip", "zlib"))) return("gzip")
  if (!is.character(compression) || length(compression) != 1L || !compression %in% c("zlib", "gzip")) {
    abort_usage("`compression` must be \"zlib\" or \"gzip\".")
  }
  compression
}

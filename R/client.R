# The Dataset-JSON API client: a dataset read page by page into one data frame, and the lists of
# studies and datasets. On curl; the key travels in the api-key header and is never shown.

#' List the studies and datasets of a Dataset-JSON API server
#'
#' `api_studies()` asks a server of the CDISC Dataset-JSON API (such as [serve_dataset_json()]) for
#' its studies, `api_datasets()` for the datasets of one study. Read a dataset with
#' [read_dataset_json()] given its address (the `href` of `api_datasets()` joined to the server's).
#'
#' @param url The server's address, `"http://127.0.0.1:8000"` (a base path such as `/qa` may
#'   follow).
#' @param study The study's OID.
#' @param standard `NULL` for every dataset, or one of `"sdtmig"`, `"sendig"`, `"adamig"`,
#'   `"other"`.
#' @param api_key The key, or `NULL` for the environment variable `BRENVOLT_API_KEY`.
#' @return A data frame: for studies `studyOID`, `name`, `label`, `standards` (a list column) and
#'   `href`; for datasets `itemGroupOID`, `name`, `label`, `standard`, `records`, `href` and
#'   `datasetJSONCreationDateTime`. Errors name the address and the HTTP status.
#' @examples
#' \dontrun{
#' api_studies("http://127.0.0.1:8000", api_key = "secret")
#' ae <- api_datasets("http://127.0.0.1:8000", "CDISCPILOT01", standard = "sdtmig")
#' read_dataset_json(paste0("http://127.0.0.1:8000", ae$href[[1]]), api_key = "secret")
#' }
#' @export
api_studies <- function(url, api_key = NULL) {
  found <- api_json(api_get(api_join(url, "studies"), api_key))
  api_table(found, c("studyOID", "name", "label", "standards", "href"), list_columns = "standards")
}

#' @rdname api_studies
#' @export
api_datasets <- function(url, study, api_key = NULL, standard = NULL) {
  study <- check_string(study, "study")
  query <- if (!is.null(standard)) list(standard = check_string(standard, "standard"))
  found <- api_json(api_get(api_join(url, "studies", study, "datasets"), api_key, query))
  api_table(found, c("itemGroupOID", "name", "label", "standard", "records", "href", "datasetJSONCreationDateTime"))
}

is_api_url <- function(file) is.character(file) && length(file) == 1L && !is.na(file) && grepl("^https?://", file, ignore.case = TRUE)

api_join <- function(url, ...) {
  url <- check_string(url, "url")
  parts <- vapply(c(...), utils::URLencode, "", reserved = TRUE)
  paste(c(sub("/+$", "", url), parts), collapse = "/")
}

api_key_value <- function(api_key) {
  key <- api_key %||% Sys.getenv("BRENVOLT_API_KEY", "")
  if (!is.character(key) || length(key) != 1L || is.na(key)) abort_usage("`api_key` must be a single string.")
  key
}

# A GET of `url` with `query` (a named list): the body as raw bytes (gzip taken and undone by
# curl). Any failure, of the network or an HTTP status from 400 up, is one error naming the address
# and the status, with the server's detail.
api_get <- function(url, api_key = NULL, query = NULL, allow = integer()) {
  api_request("GET", url, api_key, query, allow = allow)
}

# A request of any method, with `body` (raw bytes or text, sent as JSON) where there is one.
api_request <- function(method, url, api_key = NULL, query = NULL, body = NULL, allow = integer()) {
  if (!requireNamespace("curl", quietly = TRUE)) {
    abort_usage("Reading from a Dataset-JSON API server needs the curl package: install.packages(\"curl\").")
  }
  key <- api_key_value(api_key)
  if (length(query)) {
    url <- paste0(url, if (grepl("?", url, fixed = TRUE)) "&" else "?",
                  paste0(names(query), "=", vapply(query, function(v) utils::URLencode(as.character(v), reserved = TRUE), ""),
                         collapse = "&"))
  }
  # gzip saves time on a network, and costs it on this machine's own loopback
  handle <- curl::new_handle(accept_encoding = if (is_loopback(url)) "identity" else "gzip", followlocation = FALSE,
                             customrequest = method)
  headers <- list()
  if (nzchar(key)) headers$`api-key` <- key
  if (!is.null(body)) {
    if (is.character(body)) body <- charToRaw(enc2utf8(body))
    curl::handle_setopt(handle, post = TRUE, postfieldsize = length(body), postfields = body)
    headers$`Content-Type` <- "application/json"
  }
  if (length(headers)) do.call(curl::handle_setheaders, c(list(handle), headers))
  res <- tryCatch(curl::curl_fetch_memory(url, handle = handle), error = function(e) {
    abort_read(conditionMessage(e), url)
  })
  if (res$status_code %in% allow) return(structure(raw(), status = res$status_code))
  if (res$status_code >= 400L) {
    detail <- tryCatch(api_json(res$content)$detail, error = function(e) NULL)
    if (is.list(detail)) detail <- paste(vapply(detail, function(d) paste(c(unlist(d$loc), d$msg), collapse = " "), ""), collapse = "; ")
    abort_read(sprintf("%sHTTP %d%s", if (method == "GET") "" else paste0(method, ": "), res$status_code,
                       if (is.character(detail) && length(detail) == 1L) paste0(": ", detail) else ""), url)
  }
  res$content
}

is_loopback <- function(url) {
  grepl("^https?://(localhost|127\\.[0-9.]+|\\[::1\\])(:[0-9]+)?(/|$)", url, ignore.case = TRUE)
}

api_json <- function(bytes) {
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  json_value(text)
}

# JSON text as plain R values, by the package's own parser: objects as named lists, arrays as
# lists, null as NULL, whole numbers in R's integer range as integers.
json_value <- function(text, depth = 8L) plain_json(native_json_tree(text, "text", "document", depth))

plain_json <- function(v) {
  type <- attr(v, "json_type", exact = TRUE)
  if (identical(type, "null")) return(NULL)
  if (is.list(v)) {
    out <- lapply(v, plain_json)
    names(out) <- names(v)
    return(out)
  }
  text <- attr(v, "text", exact = TRUE)
  attributes(v) <- NULL
  if (identical(type, "number") && !is.null(text) && grepl("^-?[0-9]+$", text) && abs(v) <= .Machine$integer.max) {
    v <- as.integer(v)
  }
  v
}

api_table <- function(items, fields, list_columns = character()) {
  cols <- lapply(stats::setNames(fields, fields), function(f) {
    values <- lapply(items, function(it) it[[f]])
    if (f %in% list_columns) return(lapply(values, unlist))
    unlist(lapply(values, function(v) if (is.null(v)) NA else v))
  })
  out <- data.frame(lapply(cols, function(x) if (is.list(x)) I(x) else x %||% logical()), stringsAsFactors = FALSE)
  for (f in list_columns) out[[f]] <- unclass(out[[f]])
  out
}

# read_dataset_json() of an address: pages of `page_size` rows (`skip` and `n_max` as offset and
# limit, `col_select` as the server's `columns`), each read as the engine reads a file, and made one
# data frame whose dates are converted as a read of the whole file converts them.
read_dataset_json_api <- function(url, api_key, dates, col_select, skip, n_max, decimals, col_types, threads,
                                  page_size = getOption("brenvolt.page_size", 100000)) {
  page_size <- check_count(page_size, "page_size", min = 1)
  # the engine's own kinds are chosen per page; the R classes once, on the whole
  native_types <- col_types[col_types %in% c("character", "integer64")]
  pages <- list()
  got <- 0
  repeat {
    want <- min(page_size, n_max - got)
    query <- list(offset = format(skip + got, scientific = FALSE), limit = format(want, scientific = FALSE))
    if (!is.null(col_select)) query$columns <- paste(col_select, collapse = ",")
    bytes <- api_get(url, api_key, query, allow = if (want > 1) 413L)
    if (identical(attr(bytes, "status"), 413L)) {
      # the server sends fewer rows at once: ask for smaller pages
      page_size <- max(1, floor(want / 10))
      next
    }
    src <- dataset_source(bytes, NULL, "json")
    src$label <- url
    ds <- engine_read(src, col_select = col_select, decimals = decimals, col_types = native_types, threads = threads)
    raise_read_warnings(ds, url)
    page <- frame_with_problems(ds, dates = FALSE)
    # a problem's line is one of the server's text, not of its file
    if (!is.null(attr(page, "problems"))) attr(page, "problems")$line <- NA_real_
    pages[[length(pages) + 1L]] <- page
    n <- length(ds$data[[1L]] %||% logical())
    got <- got + n
    bytes <- ds <- NULL
    if (n < want || got >= n_max) break
  }
  frame <- combine_pages(pages)
  if (isTRUE(dates)) {
    kept <- attributes(frame)
    frame <- convert_date_columns(unclass(frame), skip = names(col_types))
    attributes(frame) <- kept
  }
  as_dataset_frame(apply_col_types(frame, col_types, url))
}

# Pages of one dataset as one data frame: columns joined (a page that widened an integer column to
# double or integer64 widens the whole), problems renumbered, `records` the rows read.
combine_pages <- function(pages) {
  if (length(pages) == 1L) return(pages[[1L]])
  first <- pages[[1L]]
  rows <- vapply(pages, nrow, 0)
  out <- lapply(seq_along(first), function(j) {
    cols <- lapply(pages, `[[`, j)
    kinds <- vapply(cols, chunk_class, "")
    ref <- cols[[which.max(match(kinds, c("logical", "integer", "double", "integer64", "character")))]]
    if (inherits(ref, "integer64")) {
      values <- do.call(c, lapply(cols, bit64::as.integer64))
    } else {
      values <- unlist(lapply(cols, as.vector), use.names = FALSE)
      storage.mode(values) <- typeof(ref)
    }
    mostattributes(values) <- attributes(ref)
    values
  })
  names(out) <- names(first)
  frame <- structure(out, class = class(first), row.names = .set_row_names(sum(rows)))
  meta <- attr(first, "dataset_json", exact = TRUE)
  meta$records <- row_count(frame)
  attr(frame, "dataset_json") <- meta
  found <- lapply(seq_along(pages), function(i) {
    p <- attr(pages[[i]], "problems", exact = TRUE)
    if (!is.null(p) && nrow(p)) p$row <- p$row + sum(rows[seq_len(i - 1L)])
    p
  })
  found <- do.call(rbind, Filter(Negate(is.null), found))
  if (!is.null(found) && nrow(found)) attr(frame, "problems") <- found
  frame
}

#' Write, append to and delete datasets and studies on a Dataset-JSON API server
#'
#' Small functions for the writes of the CDISC Dataset-JSON API, on a server that takes them (such
#' as `serve_dataset_json(read_write = TRUE)`). `api_write_dataset()` sends a whole dataset: a new
#' one (POST), or one that replaces the dataset of its `itemGroupOID` (`replace = TRUE`, PUT).
#' `api_append_rows()` appends rows to a dataset (PATCH). `api_write_study()` makes or replaces a
#' study, and the `api_delete_*()` functions delete (the server may keep what it deletes hidden).
#'
#' @inheritParams api_studies
#' @param x The dataset: a data frame (its metadata as [write_dataset_json()] takes it) or the path
#'   of a Dataset-JSON file in any encoding (a `.json` file is sent as it is).
#' @param replace Replace what is there (PUT) rather than make it new (POST)?
#' @param dataset The dataset's OID (`itemGroupOID`).
#' @param rows A data frame of the rows to append, with the dataset's columns.
#' @param name,label,standards The study's name, label and standards (`NULL`, or some of
#'   `"sdtmig"`, `"sendig"`, `"adamig"`, `"other"`).
#' @return `api_write_dataset()` and `api_append_rows()`: the server's description of the dataset
#'   (a list with `itemGroupOID`, `name`, `label`, `standard`, `records`, `href`);
#'   `api_write_study()`: the study as the server describes it; the deletes: `NULL`. All invisibly.
#'   Errors name the address and the HTTP status, with the server's detail.
#' @examples
#' \dontrun{
#' url <- "http://127.0.0.1:8000"
#' api_write_study(url, "STUDY2", label = "A new study", standards = "adamig", api_key = "secret")
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' api_write_dataset(url, "STUDY2", path, api_key = "secret")
#' more <- read_dataset_json(path, n_max = 2)
#' api_append_rows(url, "STUDY2", "IG.ADLB", more, api_key = "secret")
#' api_delete_study(url, "STUDY2", api_key = "secret")
#' }
#' @export
api_write_dataset <- function(url, study, x, api_key = NULL, replace = FALSE) {
  study <- check_string(study, "study")
  if (is.data.frame(x)) {
    body <- write_dataset_json(x)
  } else {
    path <- check_regular_file(check_string(x, "x"))
    body <- if (identical(encoding_from_extension(path), "json")) {
      readBin(path, "raw", file.size(path))
    } else {
      write_dataset_json(read_dataset_json(path, dates = FALSE, decimals = "character"))
    }
  }
  oid <- if (isTRUE(replace)) suppressWarnings(dataset_metadata(if (is.raw(body)) body else charToRaw(body)))$itemGroupOID
  if (isTRUE(replace) && is.null(oid)) abort_usage("To replace a dataset, `x` must have an itemGroupOID.")
  target <- if (isTRUE(replace)) api_join(url, "studies", study, "datasets", oid) else api_join(url, "studies", study, "datasets")
  invisible(api_json(api_request(if (isTRUE(replace)) "PUT" else "POST", target, api_key, body = body)))
}

#' @rdname api_write_dataset
#' @export
api_append_rows <- function(url, study, dataset, rows, api_key = NULL) {
  study <- check_string(study, "study")
  dataset <- check_string(dataset, "dataset")
  if (!is.data.frame(rows)) abort_usage("`rows` must be a data frame.")
  body <- paste0("{", rows_member(write_dataset_json(rows)))
  invisible(api_json(api_request("PATCH", api_join(url, "studies", study, "datasets", dataset), api_key, body = body)))
}

#' @rdname api_write_dataset
#' @export
api_delete_dataset <- function(url, study, dataset, api_key = NULL) {
  api_request("DELETE", api_join(url, "studies", check_string(study, "study"), "datasets",
                                 check_string(dataset, "dataset")), api_key)
  invisible(NULL)
}

#' @rdname api_write_dataset
#' @export
api_write_study <- function(url, study, name = study, label = study, standards = NULL, api_key = NULL,
                            replace = FALSE) {
  study <- check_string(study, "study")
  body <- to_json(list(studyOID = study, name = check_string(name, "name"), label = check_string(label, "label"),
                       standards = as.list(as.character(standards)), href = paste0("/studies/", url_segment(study))))
  target <- if (isTRUE(replace)) api_join(url, "studies", study) else api_join(url, "studies")
  invisible(api_json(api_request(if (isTRUE(replace)) "PUT" else "POST", target, api_key, body = body)))
}

#' @rdname api_write_dataset
#' @export
api_delete_study <- function(url, study, api_key = NULL) {
  api_request("DELETE", api_join(url, "studies", check_string(study, "study")), api_key)
  invisible(NULL)
}

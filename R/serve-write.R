# The writes of the Dataset-JSON API server (serve_dataset_json(read_write = TRUE)): studies,
# datasets and defines created, replaced, appended to and soft-deleted in the store's folders.
#
# Every file is replaced through with_atomic_file() or the chunked writer, so a failure or a crash
# leaves the old file or the new one. httpuv calls R one request at a time, on R's main thread: two
# appends to one dataset never interleave, and a read never sees a half-made file.

api_write <- function(req, store, method, segments, query, max_body) {
  n <- length(segments)
  study <- if (n >= 2L) segments[[2L]]
  if (n == 1L) {
    if (method != "POST") return(method_not_allowed("GET, POST"))
    return(api_post_study(store, req, max_body))
  }
  if (n == 2L) {
    return(switch(method,
      PUT = api_put_study(store, study, req, max_body),
      DELETE = api_drop_study(store, study),
      method_not_allowed("GET, PUT, DELETE")))
  }
  if (is.null(store_study_dir(store, study))) {
    # a dataset sent to a study that is not there is unprocessable, as the guide has it
    status <- if (method == "POST" && n == 3L && segments[[3L]] == "datasets") 422L else 404L
    return(error_response(status, sprintf("No study '%s'.", study)))
  }
  kind <- segments[[3L]]
  if (kind == "snapshots") return(error_response(501L, "Snapshots are not kept by this server."))
  if (n > 4L || !(kind %in% c("datasets", "defines"))) return(error_response(404L, "Not found."))
  item <- if (n == 4L) segments[[4L]]
  if (kind == "datasets") {
    if (is.null(item)) {
      if (method != "POST") return(method_not_allowed("GET, POST"))
      return(api_put_dataset(store, study, NULL, req, max_body))
    }
    return(switch(method,
      PUT = api_put_dataset(store, study, item, req, max_body),
      PATCH = api_patch_dataset(store, study, item, req, max_body),
      DELETE = api_drop_dataset(store, study, item),
      method_not_allowed("GET, PUT, PATCH, DELETE")))
  }
  if (is.null(item)) {
    if (method != "POST") return(method_not_allowed("GET, POST"))
    return(api_put_define(store, study, NULL, req, max_body))
  }
  switch(method,
    PUT = api_put_define(store, study, item, req, max_body),
    DELETE = api_drop_define(store, study, item),
    method_not_allowed("GET, PUT, DELETE"))
}

method_not_allowed <- function(allow) {
  error_response(405L, sprintf("This address answers %s only.", allow), list(Allow = allow))
}

# A 422 of the API's form with one entry per problem: `where` and `message` of equal length.
body_invalid <- function(where, message) {
  json_response(422L, list(detail = lapply(seq_along(message), function(i) {
    list(loc = list("body", where[[i]]), msg = message[[i]], type = "value_error")
  })))
}

# The request body as raw bytes, or an error response: bounded by `max_body` whatever the client
# said (a body without a Content-Length was refused before it was read), and in an encoding the
# engine inflates (gzip) or none.
request_body <- function(req, max_body) {
  coding <- tolower(trimws(req$HTTP_CONTENT_ENCODING %||% ""))
  if (!(coding %in% c("", "identity", "gzip", "x-gzip", "application/gzip"))) {
    return(error_response(415L, sprintf("Content-Encoding '%s' is not taken: send the body as is or gzipped.", coding)))
  }
  input <- req$rook.input
  bytes <- if (is.null(input)) raw() else input$read()
  if (length(bytes) > max_body) {
    return(error_response(413L, sprintf("The request body is larger than %s bytes.", format(max_body, scientific = FALSE))))
  }
  if (!length(bytes)) return(body_invalid("", "the request has no body"))
  bytes
}

is_response <- function(x) is.list(x) && !is.null(x$status)

gzipped <- function(bytes) length(bytes) >= 2L && bytes[[1L]] == as.raw(0x1f) && bytes[[2L]] == as.raw(0x8b)

# A JSON object of the body (a small one: a study or a define), or an error response.
body_object <- function(bytes) {
  if (gzipped(bytes)) return(body_invalid("", "a study or define body is sent as plain JSON, not gzipped"))
  text <- rawToChar(bytes[bytes != as.raw(0L)])
  Encoding(text) <- "UTF-8"
  value <- tryCatch(json_value(text), error = function(e) e)
  if (inherits(value, "error")) return(body_invalid("", conditionMessage(value)))
  if (!is.list(value) || is.null(names(value))) return(body_invalid("", "the body must be a JSON object"))
  value
}

body_string <- function(value, name, required = TRUE) {
  v <- value[[name]]
  if (is.null(v)) return(if (required) sprintf("'%s' is required", name) else "")
  if (!is.character(v) || length(v) != 1L || is.na(v)) return(sprintf("'%s' must be a string", name))
  ""
}

# A hidden name for something soft-deleted: never served, and kept for whoever looks after the
# store to restore or remove.
deleted_name <- function(dir, name) {
  stamp <- format(Sys.time(), "%Y%m%dT%H%M%OS3", tz = "UTC")
  for (i in 0:99) {
    candidate <- file.path(dir, sprintf(".deleted-%s-%s%s", name, stamp, if (i) paste0("-", i) else ""))
    if (!file.exists(candidate)) return(candidate)
  }
  stop("no free name to delete '", name, "' under")
}

soft_delete <- function(path) {
  dir <- dirname(path)
  if (!file.rename(path, deleted_name(dir, basename(path)))) stop("could not rename '", basename(path), "'")
  native_sync_directory(dir)
  invisible(NULL)
}

# ---- studies --------------------------------------------------------------------------------------

# The study a body describes: list(oid, json) or an error response. The guide's example names the
# OID `oid`, the API's schema `studyOID`: either is taken.
study_from_body <- function(bytes, oid = NULL) {
  value <- body_object(bytes)
  if (is_response(value)) return(value)
  if (is.null(value$studyOID) && !is.null(value$oid)) value$studyOID <- value$oid
  where <- c("studyOID", "name", "label", "href")
  why <- vapply(where, body_string, "", value = value)
  if (is.null(value$studyOID) && !is.null(oid)) why[["studyOID"]] <- ""
  given <- value$studyOID %||% oid
  if (!nzchar(why[["studyOID"]]) && nzchar(oid_problem(given))) {
    why[["studyOID"]] <- sprintf("'studyOID' is %s", oid_problem(given))
  }
  if (!is.null(oid) && !nzchar(why[["studyOID"]]) && !identical(given, oid)) {
    why[["studyOID"]] <- sprintf("'studyOID' is '%s', but the address names '%s'", given, oid)
  }
  standards <- unlist(value$standards)
  known <- c("sdtmig", "sendig", "adamig", "other")
  if (!is.null(value$standards) && (!is.character(standards) || !all(standards %in% known))) {
    where <- c(where, "standards")
    why <- c(why, sprintf("'standards' must be a list of %s", paste(known, collapse = ", ")))
  }
  if (any(nzchar(why))) return(body_invalid(where[nzchar(why)], why[nzchar(why)]))
  json <- to_json(list(studyOID = given, name = value$name, label = value$label,
                       standards = if (length(standards)) as.list(standards) else list()))
  list(oid = given, json = json)
}

write_study_json <- function(store, study) {
  path <- file.path(store$root, study$oid, "study.json")
  with_atomic_file(path, function(tmp) writeBin(charToRaw(paste0(study$json, "\n")), tmp))
}

api_post_study <- function(store, req, max_body) {
  bytes <- request_body(req, max_body)
  if (is_response(bytes)) return(bytes)
  study <- study_from_body(bytes)
  if (is_response(study)) return(study)
  dir <- file.path(store$root, study$oid)
  # dir.create() fails on a folder that is there: two posts of one study cannot both succeed
  if (file.exists(dir) || !dir.create(dir, showWarnings = FALSE)) {
    return(error_response(409L, sprintf("Study '%s' exists.", study$oid)))
  }
  ok <- FALSE
  on.exit(if (!ok) unlink(dir, recursive = TRUE))
  write_study_json(store, study)
  native_sync_directory(store$root)
  ok <- TRUE
  json_response(201L, store_study(store, study$oid))
}

api_put_study <- function(store, oid, req, max_body) {
  if (is.null(store_study_dir(store, oid))) return(error_response(404L, sprintf("No study '%s'.", oid)))
  bytes <- request_body(req, max_body)
  if (is_response(bytes)) return(bytes)
  study <- study_from_body(bytes, oid)
  if (is_response(study)) return(study)
  write_study_json(store, study)
  json_response(200L, store_study(store, oid))
}

api_drop_study <- function(store, oid) {
  dir <- store_study_dir(store, oid)
  if (is.null(dir)) return(error_response(404L, sprintf("No study '%s'.", oid)))
  soft_delete(dir)
  list(status = 204L, headers = list(), body = NULL)
}

# ---- datasets -------------------------------------------------------------------------------------

# Every file of a study holding the dataset `oid` (a dataset may be there in several encodings).
dataset_files <- function(store, study, oid) {
  dir <- file.path(store$root, study)
  files <- store_entries(dir, dirs = FALSE)
  files <- file.path(dir, files[tolower(tools::file_ext(files)) %in% dataset_extensions])
  Filter(function(f) identical(store_file_meta(store, f)$oid, oid), files)
}

# POST (oid NULL: the body names it) or PUT of a whole dataset: validated, then stored as sent
# where it is plain JSON going to a .json file, else re-written by the engine and the chunked
# writer (a gzipped body, or a dataset kept as NDJSON or compressed).
api_put_dataset <- function(store, study, oid, req, max_body) {
  creating <- is.null(oid)
  if (!creating && is.null(entry_of(store, study, oid))) {
    return(error_response(404L, sprintf("No dataset '%s' in study '%s'.", oid, study)))
  }
  bytes <- request_body(req, max_body)
  if (is_response(bytes)) return(bytes)
  # the API exchanges JSON: plain text is read as that, gzipped content as the engine finds it
  encoding <- if (gzipped(bytes)) NULL else "json"
  found <- suppressWarnings(validate_dataset_json(bytes, encoding = encoding))
  errors <- found[found$severity == "error", , drop = FALSE]
  if (nrow(errors)) return(body_invalid(errors$where, errors$message))
  meta <- suppressWarnings(dataset_metadata(bytes, encoding = encoding))
  given <- meta$itemGroupOID
  if (is.null(given) || !is.character(given) || nzchar(oid_problem(given))) {
    return(body_invalid("itemGroupOID", sprintf("'itemGroupOID' must be an identifier the store can hold%s",
                                                if (is.character(given)) paste0(" (it is ", oid_problem(given), ")") else "")))
  }
  if (!creating && !identical(given, oid)) {
    return(body_invalid("itemGroupOID", sprintf("'itemGroupOID' is '%s', but the address names '%s'", given, oid)))
  }
  entry <- entry_of(store, study, given)
  if (creating && !is.null(entry)) {
    return(error_response(409L, sprintf("Dataset '%s' exists in study '%s'.", given, study)))
  }
  path <- entry$file %||% new_dataset_path(store, study, meta)
  if (encoding_from_extension(path) == "json" && !gzipped(bytes)) {
    with_atomic_file(path, function(tmp) writeBin(bytes, tmp))
  } else {
    # the chunked reader reads files: the body goes to one first, outside the store
    spool <- tempfile("brenvolt-body", fileext = ".json")
    on.exit(unlink(spool), add = TRUE)
    writeBin(bytes, spool)
    # the sender's creation time is kept: the dataset is the one sent, in another form
    stream_conversion(spool, path, encoding = encoding_from_extension(path), chunk_size = 65536L,
                      datasetJSONCreationDateTime = meta$datasetJSONCreationDateTime)
  }
  entry <- entry_of(store, study, given)
  json_response(if (creating) 201L else 200L, study_dataset(entry, study, unlist(store_study(store, study)$standards)))
}

entry_of <- function(store, study, oid) Find(function(e) identical(e$oid, oid), store_datasets(store, study))

# A new dataset's file: its name in lower case (ae.json), or its OID where that name is taken or
# cannot be a file name.
new_dataset_path <- function(store, study, meta) {
  dir <- file.path(store$root, study)
  name <- paste0(tolower(meta$name %||% ""), ".json")
  if (!is.character(meta$name) || nzchar(oid_problem(name)) || file.exists(file.path(dir, name))) {
    name <- paste0(meta$itemGroupOID, ".json")
  }
  file.path(dir, name)
}

# PATCH: the body's rows ({"rows": [...]}) appended. They are read against the dataset's own
# columns; the dataset is then written anew through the chunked writer (its rows, then the new
# ones) into a temporary file put in place of the old.
api_patch_dataset <- function(store, study, oid, req, max_body) {
  entry <- entry_of(store, study, oid)
  if (is.null(entry)) return(error_response(404L, sprintf("No dataset '%s' in study '%s'.", oid, study)))
  bytes <- request_body(req, max_body)
  if (is_response(bytes)) return(bytes)
  if (gzipped(bytes)) {
    return(body_invalid("rows", "rows to append are sent as plain JSON, not gzipped"))
  }
  text <- rawToChar(bytes[bytes != as.raw(0L)])
  Encoding(text) <- "UTF-8"
  tree <- tryCatch(native_json_tree(text, "text", "document", 2L), error = function(e) e)
  if (inherits(tree, "error")) return(body_invalid("", conditionMessage(tree)))
  if (!identical(attr(tree, "json_type"), "object") || !identical(names(tree), "rows") ||
      !identical(attr(tree$rows, "json_type"), "array")) {
    return(body_invalid("rows", "the body must be an object holding only 'rows', an array of rows"))
  }
  path <- entry$file
  head <- read_dataset_json(path, n_max = 0, dates = FALSE)
  doc <- rows_document(text, head, attr(tree$rows, "size"))
  found <- suppressWarnings(validate_dataset_json(text = doc, encoding = "json"))
  errors <- found[found$severity == "error", , drop = FALSE]
  if (nrow(errors)) return(body_invalid(errors$where, errors$message))
  added <- suppressWarnings(read_dataset_json(text = doc, dates = FALSE))
  appended <- tryCatch(append_rows(path, head, added), error = function(e) e)
  if (inherits(appended, "brenvolt_usage_error")) return(body_invalid("rows", conditionMessage(appended)))
  if (inherits(appended, "error")) stop(appended)
  json_response(200L, study_dataset(entry_of(store, study, oid), study, unlist(store_study(store, study)$standards)))
}

# A Dataset-JSON document of `rows` (the text of an object whose only member is `rows`) with the
# columns of `head`: the body's member first, then the metadata the writer makes (its own empty
# `rows` member, which it puts last, dropped), `records` the number of rows sent.
rows_document <- function(text, head, n) {
  meta <- suppressWarnings(write_dataset_json(head))
  meta <- sub(",\"rows\":\\[\\]\\}\\s*$", "", meta)
  meta <- sub("\"records\":\\s*[0-9]+", paste0("\"records\":", format(n, scientific = FALSE)), meta)
  body <- sub("\\}\\s*$", "", sub("^\\s*\\{", "", text))
  paste0("{", body, ",", substring(meta, 2L), "}")
}

# The rows of `path` and then `added`, into `path` through the chunked writer in the file's own
# encoding.
append_rows <- function(path, head, added) {
  w <- dataset_json_writer(path, head, encoding = encoding_from_extension(path))
  on.exit(if (!is.null(w)) w$discard())
  read_dataset_json_chunked(path, function(chunk, pos) {
    w$write(chunk)
    NULL
  }, chunk_size = 65536L, dates = FALSE)
  w$write(added)
  rows <- w$close()
  w <- NULL
  rows
}

api_drop_dataset <- function(store, study, oid) {
  files <- dataset_files(store, study, oid)
  if (!length(files)) return(error_response(404L, sprintf("No dataset '%s' in study '%s'.", oid, study)))
  # every file of the dataset goes: one left would be served in its place
  for (f in files) soft_delete(f)
  list(status = 204L, headers = list(), body = NULL)
}

# ---- defines --------------------------------------------------------------------------------------

# POST (label NULL: the body names it) or PUT of a define: {"label": ..., "defineXML": ...} kept as
# define-<label>.xml (define.xml for the label "define").
api_put_define <- function(store, study, label, req, max_body) {
  defines <- store_defines(store, study)
  if (!is.null(label) && !(label %in% defines$label)) {
    return(error_response(404L, sprintf("No define '%s' in study '%s'.", label, study)))
  }
  bytes <- request_body(req, max_body)
  if (is_response(bytes)) return(bytes)
  value <- body_object(bytes)
  if (is_response(value)) return(value)
  if (is.null(value$label) && !is.null(label)) value$label <- label
  where <- c("label", "defineXML")
  why <- vapply(where, body_string, "", value = value)
  if (!nzchar(why[["label"]]) && (nzchar(oid_problem(value$label)) || grepl("[[:space:]]", value$label))) {
    why[["label"]] <- "'label' must be a name without spaces, slashes or a leading dot"
  }
  if (!nzchar(why[["label"]]) && !is.null(label) && !identical(value$label, label)) {
    why[["label"]] <- sprintf("'label' is '%s', but the address names '%s'", value$label, label)
  }
  if (!nzchar(why[["defineXML"]]) && !grepl("<ODM", value$defineXML, fixed = TRUE)) {
    why[["defineXML"]] <- "'defineXML' must hold a Define-XML document (an ODM element)"
  }
  if (any(nzchar(why))) return(body_invalid(where[nzchar(why)], why[nzchar(why)]))
  if (is.null(label) && value$label %in% defines$label) {
    return(error_response(409L, sprintf("Define '%s' exists in study '%s'.", value$label, study)))
  }
  path <- if (!is.null(label)) defines$path[[match(label, defines$label)]] else {
    file.path(store$root, study, if (value$label == "define") "define.xml" else sprintf("define-%s.xml", value$label))
  }
  with_atomic_file(path, function(tmp) writeBin(charToRaw(enc2utf8(value$defineXML)), tmp))
  json_response(if (is.null(label)) 201L else 200L,
                list(label = value$label, href = sprintf("/studies/%s/defines/%s", url_segment(study), url_segment(value$label))))
}

api_drop_define <- function(store, study, label) {
  defines <- store_defines(store, study)
  i <- match(label, defines$label)
  if (is.na(i)) return(error_response(404L, sprintf("No define '%s' in study '%s'.", label, study)))
  soft_delete(defines$path[[i]])
  list(status = 204L, headers = list(), body = NULL)
}

#' Serve a folder of datasets over the Dataset-JSON API
#'
#' Starts an HTTP server (on httpuv) that answers the read requests of the CDISC Dataset-JSON API
#' 1.0 from a folder of datasets, and blocks until it is interrupted (Ctrl-C) or `stop_after`
#' seconds have passed.
#'
#' **The store.** `dir` holds one folder per study, named by its studyOID. A study folder holds its
#' datasets in any encoding (`.json`, `.ndjson`, `.dsjc`), found by their `itemGroupOID` (where a
#' study has several files of one itemGroupOID, its `.json` file is served, else its `.ndjson`
#' file), and optionally its
#' Define-XML (`define.xml`, or `define-<label>.xml` for several) and a `study.json` giving the
#' study's `name`, `label` and `standards` (`["sdtmig"]`). Without `study.json` the study's name is
#' its OID and its label and standards come from its define (`StudyDescription`, the standard
#' names), else from its datasets (names starting `AD` are `adamig`, others `other`). Folders and
#' files whose names start with `.` are passed over, and so are files that are not Dataset-JSON
#' (named once on standard error).
#'
#' **Requests.** `GET /about` (without a key), `/studies`, `/studies/{studyOID}`,
#' `/studies/{studyOID}/datasets` (`standard=`, any case; `If-Modified-Since` keeps the datasets
#' made after it), `/studies/{studyOID}/datasets/{datasetOID}` (`offset`, `limit`, `metadataonly`,
#' `dataonly`, `Accept-Encoding: gzip`, `If-Modified-Since` giving 304, and `columns=A,B` to send
#' chosen columns only), `/studies/{studyOID}/defines` and `/studies/{studyOID}/defines/{label}`.
#' A dataset is sent as Dataset-JSON 1.1 whose `records` is the number of rows sent; `dataonly`
#' sends `{"records": n, "rows": [...]}`. Snapshots answer 501, and so does every other method
#' unless `read_write`.
#'
#' **Writes** (`read_write = TRUE`). `POST /studies` makes a study folder with its `study.json`
#' (`studyOID`, `name`, `label`, `href`, optionally `standards`); `PUT` and `DELETE
#' /studies/{studyOID}` replace it and delete it. `POST /studies/{studyOID}/datasets` adds a
#' Dataset-JSON document (plain or gzipped, `Content-Encoding: gzip`), `PUT
#' .../datasets/{datasetOID}` replaces one, `PATCH` appends the rows of `{"rows": [...]}` and
#' `DELETE` deletes it; `POST .../defines` and `PUT`, `DELETE .../defines/{label}` do so for a
#' Define-XML (`{"label": ..., "defineXML": ...}`). Bodies are validated as
#' [validate_dataset_json()] does (422 listing the errors), a study or dataset or define posted
#' twice is 409, a dataset posted to an unknown study 422, a body over `max_body` bytes 413 before
#' it is read, one without a `Content-Length` 411. A new dataset is kept as `<name>.json`, as it
#' was sent (a gzipped one re-written); a dataset kept as `.ndjson` or `.dsjc` is re-written in its
#' encoding. Every file is replaced whole, through a temporary file renamed over it, so that a
#' failure or a crash leaves the old one or the new; the server answers one request at a time, so
#' appends to a dataset never interleave. A delete is soft: the study folder or the dataset's files
#' are renamed to hidden `.deleted-<name>-<time>` names, which the store never serves and which
#' whoever looks after it may restore or remove.
#' Errors are JSON `{"detail": ...}` with status 400 (a malformed request or OID), 401 (no valid
#' `api-key` header), 404 (unknown study, dataset or define), 413 (a dataset of more than
#' `max_rows` rows asked for whole: ask for pages with `offset` and `limit`; or a request body over
#' `max_body` bytes), 422 (a bad parameter, with the detail list of the API's validation error)
#' and 500.
#'
#' **Keys.** Every request but `/about` and `/` needs an `api-key` header holding one of the keys:
#' `api_keys`, the lines of `api_key_file`, or the comma-separated keys of the environment variable
#' `BRENVOLT_API_KEYS`, in that order. With none, a random key is made and printed once, on
#' standard error, at start. Keys are compared in constant time and never logged.
#'
#' Each request is logged on standard error (method, path, status, milliseconds) unless `quiet`.
#' The server listens on the loopback address unless `host` says otherwise.
#'
#' @param dir The store: a folder of study folders.
#' @param host,port The address to listen on.
#' @param api_keys,api_key_file The keys clients may use (see Keys).
#' @param max_rows Largest number of rows sent in one response.
#' @param max_body Largest request body, in bytes.
#' @param quiet Log nothing but the start?
#' @param stop_after Seconds after which the server stops by itself (`Inf`: never).
#' @param read_write Answer writes (see Writes)? Otherwise they answer 501.
#' @return `NULL`, invisibly, once the server has stopped.
#' @seealso [read_dataset_json()], which reads from such a server, and [api_studies()].
#' @examples
#' \dontrun{
#' store <- file.path(tempdir(), "store")
#' dir.create(file.path(store, "STUDY1"), recursive = TRUE)
#' file.copy(system.file("extdata", "adlb_sample.ndjson", package = "brenvolt"),
#'           file.path(store, "STUDY1"))
#' serve_dataset_json(store, port = 8000, api_keys = "secret")
#' # elsewhere: read_dataset_json("http://127.0.0.1:8000/studies/STUDY1/datasets/IG.ADLB",
#' #                              api_key = "secret")
#' }
#' @export
serve_dataset_json <- function(dir, host = "127.0.0.1", port = 8000, api_keys = NULL, api_key_file = NULL,
                               max_rows = 1e6, max_body = 512 * 1024^2, quiet = FALSE, stop_after = Inf,
                               read_write = FALSE) {
  if (!requireNamespace("httpuv", quietly = TRUE)) {
    abort_usage("Serving datasets needs the httpuv package: install.packages(\"httpuv\").")
  }
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || native_file_kind(path.expand(dir)) != "directory") {
    abort_usage("`dir` must be the path of a folder.")
  }
  host <- check_string(host, "host")
  port <- check_count(port, "port", min = 1, max = 65535)
  max_rows <- check_count(max_rows, "max_rows", min = 1)
  max_body <- check_count(max_body, "max_body", min = 1)
  stop_after <- check_count(stop_after, "stop_after", infinite = TRUE)
  if (!is.logical(read_write) || length(read_write) != 1L || is.na(read_write)) {
    abort_usage("`read_write` must be TRUE or FALSE.")
  }
  keys <- api_key_list(api_keys, api_key_file)
  store <- new_store(dir)
  log <- if (isTRUE(quiet)) function(...) invisible() else function(...) cat(..., "\n", sep = "", file = stderr())
  app <- api_app(store, keys$keys, max_rows = max_rows, max_body = max_body, log = log, read_write = read_write)
  server <- httpuv::startServer(host, as.integer(port), app)
  on.exit(httpuv::stopServer(server))
  cat(sprintf("brenvolt: serving %s on http://%s:%d%s\n", normalizePath(dir), host, as.integer(port),
              if (read_write) " (read-write)" else ""), file = stderr())
  if (keys$made) cat(sprintf("brenvolt: API key (made for this run, shown once): %s\n", keys$keys), file = stderr())
  ends <- Sys.time() + stop_after
  while (Sys.time() < ends) httpuv::service(100)
  invisible(NULL)
}

# The keys a server takes: list(keys, made), `made` TRUE for a random key made because none was given.
api_key_list <- function(api_keys, api_key_file) {
  keys <- api_keys
  if (is.null(keys) && !is.null(api_key_file)) {
    keys <- trimws(readLines(check_regular_file(api_key_file), warn = FALSE))
    keys <- keys[nzchar(keys) & !startsWith(keys, "#")]
    if (!length(keys)) abort_usage(sprintf("'%s' holds no API key (one per line).", api_key_file))
  }
  if (is.null(keys) && nzchar(Sys.getenv("BRENVOLT_API_KEYS"))) {
    keys <- trimws(strsplit(Sys.getenv("BRENVOLT_API_KEYS"), ",", fixed = TRUE)[[1L]])
    keys <- keys[nzchar(keys)]
  }
  if (is.null(keys) || !length(keys)) return(list(keys = random_key(), made = TRUE))
  if (!is.character(keys) || anyNA(keys) || any(!nzchar(keys)) || any(nchar(keys, "bytes") > 1024L)) {
    abort_usage("API keys must be non-empty strings of at most 1024 bytes.")
  }
  list(keys = keys, made = FALSE)
}

# 128 random bits from the system's source, as 32 hex digits.
random_key <- function() {
  bytes <- tryCatch({
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    readBin(con, "raw", 16L)
  }, error = function(e) raw())
  if (length(bytes) != 16L) bytes <- as.raw(sample.int(256L, 16L, replace = TRUE) - 1L)
  paste(as.character(bytes), collapse = "")
}

# Whether `given` is one of `keys`, looking at every byte of every key whatever matches: the time
# taken does not tell how much of a key was right.
key_matches <- function(given, keys) {
  if (!is.character(given) || length(given) != 1L || is.na(given)) return(FALSE)
  g <- charToRaw(given)
  found <- FALSE
  for (k in keys) {
    kr <- charToRaw(k)
    n <- max(length(kr), length(g), 1L)
    a <- c(kr, raw(n - length(kr)))
    b <- c(g, raw(n - length(g)))
    same <- length(kr) == length(g) && !any(as.logical(xor(a, b)))
    found <- found | same
  }
  found
}

# ---- the store ------------------------------------------------------------------------------------

new_store <- function(dir) {
  store <- new.env(parent = emptyenv())
  store$root <- normalizePath(dir, mustWork = TRUE)
  store$files <- new.env(parent = emptyenv())  # metadata of each file, by path, size and time
  store$refused <- character()
  store
}

# Names of a folder's entries that the store serves: not hidden, valid as OIDs.
store_entries <- function(dir, dirs) {
  found <- list.files(dir, all.files = FALSE, no.. = TRUE, include.dirs = dirs)
  full <- file.path(dir, found)
  found[vapply(found, oid_problem, "") == "" & (dir.exists(full) == dirs)]
}

store_study_oids <- function(store) sort(store_entries(store$root, dirs = TRUE))

# The folder of a study, NULL when there is none: the OID is looked up among the folders, never
# made into a path itself.
store_study_dir <- function(store, oid) {
  if (!(oid %in% store_study_oids(store))) return(NULL)
  file.path(store$root, oid)
}

# What a dataset file holds, kept while the file keeps its size and time; NULL for one that is no
# Dataset-JSON (named once on standard error).
store_file_meta <- function(store, path) {
  info <- file.info(path, extra_cols = FALSE)
  stamp <- paste(info$size, as.numeric(info$mtime))
  hit <- store$files[[path]]
  if (!is.null(hit) && identical(hit$stamp, stamp)) return(hit$meta)
  meta <- tryCatch(suppressWarnings(dataset_metadata(path)), error = function(e) {
    if (!(path %in% store$refused)) {
      cat(sprintf("brenvolt: passed over %s: %s\n", basename(path), conditionMessage(e)), file = stderr())
      store$refused <- c(store$refused, path)
    }
    NULL
  })
  if (!is.null(meta)) {
    meta$file <- path
    meta$encoding <- encoding_from_extension(path)
    meta$modified <- parse_iso_datetime(meta$datasetJSONCreationDateTime %||% "")
    if (is.na(meta$modified)) meta$modified <- as.POSIXct(info$mtime)
    meta$oid <- meta$itemGroupOID %||% paste0("IG.", meta$name %||% toupper(tools::file_path_sans_ext(basename(path))))
  }
  store$files[[path]] <- list(stamp = stamp, meta = meta)
  meta
}

# The datasets of a study, ordered by name: one per itemGroupOID, from its .json file where the
# study has the dataset in several encodings, else its .ndjson, else its .dsjc (the files of one
# dataset may differ in their metadata: one file answers every request).
store_datasets <- function(store, study) {
  dir <- file.path(store$root, study)
  files <- store_entries(dir, dirs = FALSE)
  files <- files[tolower(tools::file_ext(files)) %in% dataset_extensions]
  files <- files[order(match(tolower(tools::file_ext(files)), dataset_extensions), files)]
  metas <- Filter(Negate(is.null), lapply(file.path(dir, files), store_file_meta, store = store))
  metas <- metas[!duplicated(vapply(metas, `[[`, "", "oid"))]
  metas[order(vapply(metas, function(e) e$name %||% e$oid, ""))]
}

# The study's own description: study.json, else its define, else its datasets.
store_study <- function(store, study, datasets = store_datasets(store, study)) {
  dir <- file.path(store$root, study)
  given <- list()
  if (file.exists(file.path(dir, "study.json"))) {
    path <- file.path(dir, "study.json")
    given <- tryCatch(json_value(readChar(path, file.size(path), useBytes = TRUE)), error = function(e) list())
    given$standards <- unlist(given$standards)
  }
  defines <- store_defines(store, study)
  define_text <- if (nrow(defines)) define_head(defines$path[[1L]]) else ""
  standards <- given$standards %||% define_standards(define_text)
  if (!length(standards)) standards <- unique(vapply(datasets, dataset_standard, "", standards = character()))
  list(studyOID = study, name = given$name %||% study,
       label = given$label %||% define_study_label(define_text) %||% study,
       standards = as.list(standards), href = paste0("/studies/", url_segment(study)),
       metaDataRef = if (nrow(defines)) {
         lapply(seq_len(nrow(defines)), function(i) list(label = defines$label[[i]], href = defines$href[[i]]))
       })
}

# The standard of a dataset: the study's one standard, else adamig for names starting AD, else the
# study's first other standard, else "other".
dataset_standard <- function(entry, standards) {
  name <- toupper(entry$name %||% "")
  if (length(standards) == 1L) return(standards[[1L]])
  if (startsWith(name, "AD") && (!length(standards) || "adamig" %in% standards)) return("adamig")
  rest <- setdiff(standards, "adamig")
  if (length(rest)) rest[[1L]] else "other"
}

# The define files of a study: define.xml, and define-<label>.xml.
store_defines <- function(store, study) {
  dir <- file.path(store$root, study)
  files <- list.files(dir, pattern = "^define(-[^/]+)?\\.xml$", ignore.case = TRUE)
  label <- ifelse(grepl("^define\\.xml$", files, ignore.case = TRUE), "define",
                  sub("^define-(.*)\\.xml$", "\\1", files, ignore.case = TRUE))
  data.frame(label = label, path = file.path(dir, files),
             href = sprintf("/studies/%s/defines/%s", url_segment(study), vapply(label, url_segment, "")),
             stringsAsFactors = FALSE)
}

# The first 64 KiB of a define: its study and standards are near the top.
define_head <- function(path) {
  bytes <- readBin(path, "raw", 65536L)
  text <- rawToChar(bytes[bytes != as.raw(0L)])
  Encoding(text) <- "UTF-8"
  text
}

define_standards <- function(text) {
  found <- regmatches(text, gregexpr('(StandardName|Name)="(SDTM|SEND|ADaM)[^"]*"', text, ignore.case = TRUE))[[1L]]
  found <- tolower(sub('.*="(SDTM|SEND|ADaM).*', "\\1", found, ignore.case = TRUE))
  unique(c(sdtm = "sdtmig", send = "sendig", adam = "adamig")[found])
}

define_study_label <- function(text) {
  hit <- regmatches(text, regexpr("<StudyDescription>[^<]*</StudyDescription>", text))
  if (length(hit)) trimws(gsub("</?StudyDescription>", "", hit))
}

# ---- the HTTP side --------------------------------------------------------------------------------

# Why a path segment cannot be an OID ("" when it can): the store finds OIDs among the names of its
# folders and files, so this only keeps odd names out of the answers and the log.
oid_problem <- function(x) {
  if (!nzchar(x)) return("empty")
  if (nchar(x, "bytes") > 256L) return("longer than 256 bytes")
  if (!validUTF8(x)) return("not UTF-8")
  if (x %in% c(".", "..") || startsWith(x, ".")) return("a hidden name")
  if (grepl("[/\\\\[:cntrl:]]", x)) return("holding a slash or a control character")
  ""
}

url_segment <- function(x) utils::URLencode(x, reserved = TRUE)

# Percent-decoding of one segment; NULL for one that decodes to a NUL byte or bad escapes.
url_decode <- function(x) {
  if (!grepl("%", x, fixed = TRUE)) return(x)
  if (grepl("%00|%(?![0-9A-Fa-f]{2})", x, perl = TRUE)) return(NULL)
  out <- tryCatch(utils::URLdecode(x), error = function(e) NULL)
  if (!is.null(out)) Encoding(out) <- "UTF-8"
  out
}

# The query string as a named list of decoded values; NULL when it is malformed.
parse_query <- function(q) {
  q <- sub("^\\?", "", q %||% "")
  if (!nzchar(q)) return(list())
  parts <- strsplit(q, "&", fixed = TRUE)[[1L]]
  parts <- parts[nzchar(parts)]
  keys <- vapply(parts, function(p) sub("=.*$", "", p), "", USE.NAMES = FALSE)
  values <- lapply(parts, function(p) if (grepl("=", p, fixed = TRUE)) url_decode(gsub("+", " ", sub("^[^=]*=", "", p), fixed = TRUE)) else "")
  if (any(vapply(values, is.null, NA))) return(NULL)
  stats::setNames(values, tolower(keys))
}

json_response <- function(status, value, headers = list()) {
  list(status = as.integer(status), headers = c(list(`Content-Type` = "application/json"), headers),
       body = to_json(value))
}

# JSON text of lists (named: objects; unnamed: arrays), NULL and single values; longer vectors are
# arrays.
to_json <- function(x) {
  if (is.null(x)) return("null")
  if (!is.list(x) && length(x) == 1L) {
    if (is.na(x)) return("null")
    if (is.character(x)) return(json_string(x))
    if (is.logical(x)) return(if (x) "true" else "false")
    return(if (is.integer(x)) as.character(x) else format(x, digits = 15, scientific = FALSE))
  }
  items <- vapply(as.list(x), to_json, "", USE.NAMES = FALSE)
  if (is.list(x) && !is.null(names(x))) {
    if (!length(x)) return("{}")
    return(paste0("{", paste0(json_string(names(x)), ":", items, collapse = ","), "}"))
  }
  paste0("[", paste(items, collapse = ","), "]")
}

json_string <- function(x) {
  x <- enc2utf8(as.character(x))
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  if (any(grepl("[\001-\037]", x))) {
    for (code in 1:31) x <- gsub(intToUtf8(code), sprintf("\\u%04x", code), x, fixed = TRUE)
  }
  paste0("\"", x, "\"")
}

error_response <- function(status, detail, headers = list()) json_response(status, list(detail = detail), headers)

# A 422 in the API's form: the parameter and what is wrong with it.
invalid_response <- function(where, name, message) {
  json_response(422L, list(detail = list(list(loc = list(where, name), msg = message, type = "value_error"))))
}

http_date <- function(t) {
  old <- Sys.getlocale("LC_TIME")
  on.exit(Sys.setlocale("LC_TIME", old))
  Sys.setlocale("LC_TIME", "C")
  format(as.POSIXct(t), "%a, %d %b %Y %H:%M:%S GMT", tz = "UTC")
}

# If-Modified-Since as a time: an HTTP date or ISO 8601 (UTC when it has no zone); NA when it is
# neither, and the header is then ignored, as HTTP says.
parse_since <- function(x) {
  if (is.null(x) || !nzchar(x)) return(NA)
  x <- trimws(x)
  old <- Sys.getlocale("LC_TIME")
  on.exit(Sys.setlocale("LC_TIME", old))
  Sys.setlocale("LC_TIME", "C")
  t <- as.POSIXct(x, format = "%a, %d %b %Y %H:%M:%S", tz = "UTC")
  if (is.na(t)) t <- parse_iso_datetime(x)
  if (is.na(t)) t <- as.POSIXct(sub("\\.[0-9]+$", "", x), format = "%Y-%m-%dT%H:%M:%S", tz = "UTC")
  t
}

# Whether a dataset made at `modified` is no newer than `since` (to the second, as HTTP dates are).
not_modified <- function(modified, since) !is.na(since) && floor(as.numeric(modified)) <= floor(as.numeric(since))

# The httpuv application: requests are bounded before their bodies are read, then routed.
api_app <- function(store, keys, max_rows, max_body, log, read_write = FALSE) {
  list(
    onHeaders = function(req) {
      size <- suppressWarnings(as.numeric(req$CONTENT_LENGTH %||% "0"))
      if (read_write && is.null(req$CONTENT_LENGTH) && !is.null(req$HTTP_TRANSFER_ENCODING)) {
        # a body of unknown length could not be bounded before it is read
        return(error_response(411L, "A request body needs a Content-Length header."))
      }
      if (!is.na(size) && size > max_body) {
        return(error_response(413L, sprintf("The request body is larger than %s bytes.", format(max_body, scientific = FALSE))))
      }
      if (nchar(req$PATH_INFO %||% "", "bytes") + nchar(req$QUERY_STRING %||% "", "bytes") > 8192L) {
        return(error_response(414L, "The request's address is longer than 8192 bytes."))
      }
      NULL
    },
    call = function(req) {
      started <- Sys.time()
      res <- tryCatch(api_route(req, store, keys, max_rows, max_body, read_write), error = function(e) {
        log("brenvolt: error answering ", req$REQUEST_METHOD, " ", req$PATH_INFO, ": ", conditionMessage(e))
        error_response(500L, "The server failed to answer the request.")
      })
      log(sprintf("%s %s %s %d %.0fms", format(started, "%Y-%m-%dT%H:%M:%S"), req$REQUEST_METHOD,
                  substr(req$PATH_INFO, 1L, 300L), res$status, 1000 * as.numeric(Sys.time() - started, units = "secs")))
      res
    })
}

api_route <- function(req, store, keys, max_rows, max_body = Inf, read_write = FALSE) {
  method <- req$REQUEST_METHOD
  raw_path <- req$PATH_INFO %||% "/"
  segments <- strsplit(sub("^/+", "", sub("/+$", "", raw_path)), "/", fixed = TRUE)[[1L]]
  decoded <- lapply(segments, url_decode)
  if (any(vapply(decoded, is.null, NA))) return(error_response(400L, "The address holds a malformed or NUL escape."))
  segments <- unlist(decoded, use.names = FALSE) %||% character()
  if (length(segments) > 8L) return(error_response(404L, "Not found."))
  query <- parse_query(req$QUERY_STRING)
  if (is.null(query)) return(error_response(400L, "The query string is malformed."))
  if (!length(segments) || identical(segments, "about")) {
    if (method != "GET" && method != "HEAD") return(error_response(405L, "Only GET is answered here.", list(Allow = "GET")))
    return(if (length(segments)) api_about() else api_home())
  }
  if (!key_matches(req$HTTP_API_KEY, keys)) {
    return(error_response(401L, "A valid api-key header is needed."))
  }
  if (segments[[1L]] != "studies") return(error_response(404L, "Not found."))
  # OIDs must be names the store could hold; anything else cannot name a study or dataset
  for (s in segments[-1L]) {
    why <- oid_problem(s)
    if (nzchar(why)) return(error_response(if (why %in% c("empty", "a hidden name")) 404L else 400L, sprintf("An identifier in the address is %s.", why)))
  }
  if (method != "GET" && method != "HEAD") {
    if (!read_write) return(error_response(501L, "This server is read-only: only GET requests are answered."))
    return(api_write(req, store, method, segments, query, max_body))
  }
  n <- length(segments)
  if (n == 1L) return(json_response(200L, lapply(store_study_oids(store), store_study, store = store)))
  study <- segments[[2L]]
  if (is.null(store_study_dir(store, study))) return(error_response(404L, sprintf("No study '%s'.", study)))
  if (n == 2L) {
    datasets <- store_datasets(store, study)
    info <- store_study(store, study, datasets)
    info$datasets <- lapply(datasets, study_dataset, study = study, standards = unlist(info$standards))
    return(json_response(200L, info))
  }
  switch(segments[[3L]],
    datasets = if (n == 3L) api_dataset_list(store, study, query, req) else if (n == 4L) {
      api_dataset(store, study, segments[[4L]], query, req, max_rows)
    },
    defines = if (n == 3L) api_define_list(store, study) else if (n == 4L) api_define(store, study, segments[[4L]]),
    snapshots = error_response(501L, "Snapshots are not kept by this server."),
    NULL) %||% error_response(404L, "Not found.")
}

api_about <- function() {
  json_response(200L, list(
    lastUpdated = the$started %||% (the$started <- now_iso8601()),
    author = "https://brenvolt.invalid/", repo = "https://brenvolt.invalid/",
    links = list(list(name = "studies", href = "/studies"), list(name = "about", href = "/about"))))
}

api_home <- function() {
  list(status = 200L, headers = list(`Content-Type` = "text/html; charset=utf-8"),
       body = paste0("<!DOCTYPE html><html><head><title>Dataset-JSON API</title></head><body>",
                     "<h1>Dataset-JSON API</h1><p>brenvolt ", format(utils::packageVersion("brenvolt")),
                     ". Send an <code>api-key</code> header.</p><ul><li><a href=\"/about\">/about</a></li>",
                     "<li><a href=\"/studies\">/studies</a></li></ul></body></html>"))
}

study_dataset <- function(entry, study, standards) {
  list(itemGroupOID = entry$oid, name = entry$name %||% entry$oid, label = entry$label %||% "",
       standard = dataset_standard(entry, standards), records = entry$records %||% 0L,
       href = sprintf("/studies/%s/datasets/%s", url_segment(study), url_segment(entry$oid)),
       datasetJSONCreationDateTime = entry$datasetJSONCreationDateTime)
}

api_dataset_list <- function(store, study, query, req) {
  datasets <- store_datasets(store, study)
  standards <- unlist(store_study(store, study, datasets)$standards)
  out <- lapply(datasets, study_dataset, study = study, standards = standards)
  if (!is.null(query$standard) && nzchar(query$standard)) {
    out <- Filter(function(d) identical(d$standard, tolower(query$standard)), out)
  }
  since <- parse_since(req$HTTP_IF_MODIFIED_SINCE)
  if (!is.na(since)) {
    keep <- !vapply(datasets, function(e) not_modified(e$modified, since), NA)
    names(keep) <- vapply(datasets, `[[`, "", "oid")
    out <- Filter(function(d) keep[[d$itemGroupOID]], out)
  }
  json_response(200L, unname(out))
}

api_define_list <- function(store, study) {
  defines <- store_defines(store, study)
  json_response(200L, lapply(seq_len(nrow(defines)), function(i) list(label = defines$label[[i]], href = defines$href[[i]])))
}

api_define <- function(store, study, label) {
  defines <- store_defines(store, study)
  i <- match(label, defines$label)
  if (is.na(i)) return(error_response(404L, sprintf("No define '%s' in study '%s'.", label, study)))
  path <- defines$path[[i]]
  text <- rawToChar(readBin(path, "raw", file.size(path)))
  Encoding(text) <- "UTF-8"
  json_response(200L, list(label = label, defineXML = text))
}

# A query flag: TRUE, FALSE, or NA when it is neither.
query_flag <- function(x) {
  if (is.null(x)) return(FALSE)
  v <- tolower(x)
  if (v %in% c("true", "1", "yes", "")) return(TRUE)
  if (v %in% c("false", "0", "no")) return(FALSE)
  NA
}

query_count <- function(x) {
  if (is.null(x) || !nzchar(x)) return(0)
  if (!grepl("^[0-9]{1,15}$", x)) return(NA)
  as.numeric(x)
}

api_dataset <- function(store, study, oid, query, req, max_rows) {
  entry <- Find(function(e) identical(e$oid, oid), store_datasets(store, study))
  if (is.null(entry)) return(error_response(404L, sprintf("No dataset '%s' in study '%s'.", oid, study)))
  for (flag in c("metadataonly", "dataonly")) {
    if (is.na(query_flag(query[[flag]]))) return(invalid_response("query", flag, "must be true or false"))
  }
  meta_only <- query_flag(query$metadataonly)
  data_only <- query_flag(query$dataonly)
  if (meta_only && data_only) return(invalid_response("query", "dataonly", "metadataonly and dataonly exclude each other"))
  offset <- query_count(query$offset)
  limit <- query_count(query$limit)
  if (is.na(offset)) return(invalid_response("query", "offset", "must be a whole number, 0 or more"))
  if (is.na(limit)) return(invalid_response("query", "limit", "must be a whole number, 0 or more"))
  columns <- query$columns
  if (!is.null(columns)) columns <- strsplit(columns, ",", fixed = TRUE)[[1L]]
  headers <- list(`Last-Modified` = http_date(entry$modified), Vary = "Accept-Encoding")
  if (not_modified(entry$modified, parse_since(req$HTTP_IF_MODIFIED_SINCE))) {
    # no body at all: httpuv would send an empty one gzipped, which a 304 must not have
    return(list(status = 304L, headers = headers, body = NULL))
  }
  records <- as.numeric(entry$records %||% 0)
  sending <- if (meta_only) 0 else max(0, if (limit == 0) records - offset else min(limit, records - offset))
  if (sending > max_rows) {
    return(error_response(413L, sprintf(paste0("Dataset '%s' has %s rows from offset %s, more than the %s this ",
                                               "server sends at once: ask for pages with offset and limit."),
                                        oid, format(records, scientific = FALSE), format(offset, scientific = FALSE),
                                        format(max_rows, scientific = FALSE))))
  }
  # a first page that holds every row is the whole dataset
  whole <- !meta_only && !data_only && offset == 0 && (limit == 0 || limit >= records) && is.null(columns)
  path <- entry$file
  if (whole && entry$encoding == "json") {
    # a whole document is sent as the store has it, streamed from the file
    body <- c(file = path)
  } else {
    # a page: read by the engine, which stops after the page in NDJSON and compressed files
    page <- tryCatch(suppressWarnings(suppressMessages(read_dataset_json(
      path, dates = FALSE, decimals = "character", col_select = columns, skip = offset,
      n_max = if (meta_only) 0 else if (limit == 0) Inf else limit))),
      error = function(e) if (is.null(columns)) stop(e) else e)
    if (inherits(page, "error")) return(invalid_response("query", "columns", conditionMessage(page)))
    text <- suppressWarnings(suppressMessages(write_dataset_json(
      page, datasetJSONCreationDateTime = entry$datasetJSONCreationDateTime)))
    if (data_only) text <- paste0("{\"records\":", format(nrow(page), scientific = FALSE), ",", rows_member(text))
    body <- text
  }
  # httpuv gzips the body, on its own thread, for a client that accepts it
  list(status = 200L, headers = c(list(`Content-Type` = "application/json"), headers), body = body)
}

# The "rows" member of a document the writer made, to the end: the writer puts it last, and the text
# `"rows":[` can stand nowhere else (inside a string its quotes would be escaped).
rows_member <- function(text) {
  at <- gregexpr("\"rows\":[", text, fixed = TRUE)[[1L]]
  substring(text, at[[length(at)]])
}

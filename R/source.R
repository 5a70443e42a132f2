# Where a dataset comes from, and its encoding: a path (its kind checked first), literal text or a raw
# vector; the encoding from the argument, the extension or the content.

# Where a dataset comes from and how it is encoded: a path, literal text or bytes, and one of
# json / ndjson / dsjc. How compressed content is framed is found by the library as it reads.
dataset_source <- function(file, text, encoding, what = "read") {
  encoding <- check_encoding(encoding)
  if (!is.null(text)) {
    if (!missing(file)) abort_usage("Give either `file` or `text`, not both.")
    if (!is.character(text) || length(text) < 1L || anyNA(text)) {
      abort_usage("`text` must be a character string.")
    }
    # the library takes the bytes as UTF-8; only text marked latin1 needs converting
    latin1 <- Encoding(text) == "latin1"
    text[latin1] <- enc2utf8(text[latin1])
    text <- paste(text, collapse = "\n")
    enc <- encoding %||% sniff_text(substr(text, 1L, 1048576L))
    if (enc == "dsjc") abort_usage("Compressed content must be given as a raw vector in `file`.")
    return(list(kind = "text", value = text, encoding = enc, label = "<text>"))
  }
  if (missing(file)) abort_usage(sprintf("Give `file` (a path) or `text` to %s.", what))
  if (is.raw(file)) {
    enc <- encoding %||% content_encoding("raw", file)
    if (is.null(encoding) && enc != "dsjc") {
      # raw bytes holding plain text
      return(dataset_source(text = rawToChar(file), encoding = enc))
    }
    return(list(kind = "raw", value = file, encoding = enc, label = "<raw vector>"))
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_usage("`file` must be a single path (or a raw vector of compressed content).")
  }
  path <- check_regular_file(file)
  enc <- encoding %||% encoding_from_extension(path) %||% content_encoding("path", path)
  list(kind = "path", value = path, encoding = enc, label = file)
}

# The path of an input to open, expanded; refused at once unless it is a regular file (or a link to
# one): opening a FIFO without a writer blocks for ever, and a device may never end. Every reader
# (Dataset-JSON, transport files, Define-XML) checks its path here.
check_regular_file <- function(file) {
  path <- path.expand(file)
  kind <- native_file_kind(path)
  if (kind == "missing") abort_read(sprintf("'%s' does not exist.", file), file)
  if (kind == "directory") abort_read(sprintf("'%s' is a directory.", file), file)
  if (kind != "file") {
    abort_read(sprintf("'%s' is not a regular file (it is a %s); copy it to a file first.", file, kind), file)
  }
  path
}

encoding_from_extension <- function(path) {
  ext <- tolower(tools::file_ext(path))
  if (ext %in% c("json", "ndjson", "dsjc")) ext else NULL
}

# The encoding of content whose encoding is not given: "dsjc" when it starts as compressed content
# does (in any framing), else what sniff_text() makes of its first MiB. Only the reader is chosen
# here: the library finds the framing itself as it reads.
content_encoding <- function(kind, value) {
  head <- if (kind == "raw") value[seq_len(min(length(value), 1048576L))] else read_head(value, 1048576L)
  if (sniff_wrap(head[seq_len(min(length(head), 16L))]) != "none") return("dsjc")
  sniff_text(rawToChar(head[head != as.raw(0)]))
}

read_head <- function(path, n) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  readBin(con, "raw", n)
}

# zlib's two header bytes: deflate method, a window of at most 32 KiB, and a check multiple of 31.
is_zlib_header <- function(b) {
  length(b) >= 2L && bitwAnd(as.integer(b[1L]), 0x0FL) == 8L &&
    bitwShiftR(as.integer(b[1L]), 4L) <= 7L &&
    (as.integer(b[1L]) * 256L + as.integer(b[2L])) %% 31L == 0L
}

gzip_prefix <- as.raw(c(0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0))

# How compressed bytes are wrapped. The prefixed variant puts eight gzip-like bytes before a zlib
# stream; a real gzip header has XFL and OS bytes there, which never form a zlib header.
sniff_wrap <- function(b) {
  if (length(b) >= 10L && identical(b[1:8], gzip_prefix) && is_zlib_header(b[9:10])) return("prefix")
  if (length(b) >= 3L && b[1L] == as.raw(0x1f) && b[2L] == as.raw(0x8b)) return("gzip")
  if (is_zlib_header(b)) return("zlib")
  "none"
}

# NDJSON when the line after the first non-blank one starts a row array (or when the only line is a
# complete object without rows, which a JSON document cannot be); JSON otherwise, pretty or compact.
sniff_text <- function(text) {
  text <- sub("^\xef\xbb\xbf", "", text, useBytes = TRUE)
  lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
  lines <- lines[!grepl("^[ \t\r]*$", lines, useBytes = TRUE)]
  if (length(lines) >= 2L) {
    return(if (grepl("^[ \t]*\\[", lines[[2L]], useBytes = TRUE)) "ndjson" else "json")
  }
  if (length(lines) == 1L && grepl("^[ \t]*\\{.*\\}[ \t\r]*$", lines[[1L]], useBytes = TRUE) &&
      !grepl("\"rows\"[ \t]*:", lines[[1L]], useBytes = TRUE)) {
    return("ndjson")
  }
  "json"
}

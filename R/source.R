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
    enc <- encoding %||% native_source_encoding("text", text)
    if (enc == "dsjc") abort_usage("Compressed content must be given as a raw vector in `file`.")
    return(list(kind = "text", value = text, encoding = enc, label = "<text>"))
  }
  if (missing(file)) abort_usage(sprintf("Give `file` (a path) or `text` to %s.", what))
  if (is.raw(file)) {
    # compressed content in any framing, or plain text: the library finds which from the bytes
    return(list(kind = "raw", value = file, encoding = encoding %||% native_source_encoding("raw", file),
                label = "<raw vector>"))
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_usage("`file` must be a single path (or a raw vector of compressed content).")
  }
  if (is_stdin_path(file)) {
    src <- dataset_source(read_stdin_bytes(), NULL, encoding)
    src$label <- "<stdin>"
    return(src)
  }
  path <- check_regular_file(file)
  enc <- encoding %||% encoding_from_extension(path) %||% native_source_encoding("path", path)
  list(kind = "path", value = path, encoding = enc, label = file)
}

# The path of an input to open, expanded; refused at once unless it is a regular file (or a link to
# one): opening a FIFO without a writer blocks for ever, and a device may never end. Every reader
# (Dataset-JSON, transport files, Define-XML) checks its path here.
check_regular_file <- function(file) {
  path <- path.expand(file)
  kind <- path_kind(path)$kind
  if (kind == "missing") abort_read(sprintf("'%s' does not exist.", file), file)
  if (kind == "directory") abort_read(sprintf("'%s' is a directory.", file), file)
  if (kind != "file") {
    abort_read(sprintf("'%s' is not a regular file (it is a %s); copy it to a file first.", file, kind), file)
  }
  path
}

# The names of the standard streams: '-' and the descriptors' names. Read or written as the streams
# they are, never opened anew: a name opened anew would start a file over, or be renamed over.
is_stdin_path <- function(path) path %in% c("-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")

is_stdout_path <- function(path) path %in% c("-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1")

is_descriptor_path <- function(path) {
  grepl("^(/dev/(stdin|stdout|stderr|fd/[0-9]+)|/proc/(self|thread-self|[0-9]+)/fd/[0-9]+)$", path)
}

# What a path names, its symbolic links followed one by one (so that a link to a descriptor's name is
# seen as such): list(kind, target, descriptor). `kind` is what the final path names (see
# native_file_kind(); "missing" for the target of a dangling link, "loop of links",
# "stream" for '-'), `target` the final path (the file a write replaces), `descriptor` the name of an
# open descriptor the path is or leads to ('-' counts as standard output), or NULL. Every reader and
# writer of files asks here.
path_kind <- function(path) {
  if (identical(path, "-")) return(list(kind = "stream", target = path, descriptor = "/dev/stdout"))
  at <- path.expand(path)
  for (hop in 1:41) {
    if (is_descriptor_path(at)) break
    link <- Sys.readlink(at)
    if (is.na(link) || !nzchar(link)) break
    if (hop == 41L) return(list(kind = "loop of links", target = at, descriptor = NULL))
    at <- if (startsWith(link, "/")) link else file.path(dirname(at), link)
  }
  list(kind = native_file_kind(at), target = at, descriptor = if (is_descriptor_path(at)) at)
}

# Standard input, read whole: its content is looked at before it is read.
read_stdin_bytes <- function() {
  con <- file("stdin", "rb")
  on.exit(close(con))
  chunks <- list()
  repeat {
    piece <- readBin(con, "raw", 4194304L)
    if (!length(piece)) break
    chunks[[length(chunks) + 1L]] <- piece
  }
  bytes <- do.call(c, chunks)
  if (!length(bytes)) stop("standard input is empty", call. = FALSE)
  bytes
}

encoding_from_extension <- function(path) {
  ext <- tolower(tools::file_ext(path))
  if (ext %in% c("json", "ndjson", "dsjc")) ext else NULL
}

# The rows of a Dataset-JSON file in any encoding as text, one string per row: each value spelled as
# the file has it, the whitespace between values left out (a document may be indented, and NDJSON
# may put a space after each comma).
json_tokens <- function(text) {
  regmatches(text, gregexpr('"(?:[^"\\\\]++|\\\\.)*+"|[][{},:]|[^][{},:"\\s]++', text, perl = TRUE, useBytes = TRUE))[[1L]]
}
row_texts <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (bytes[[1L]] != as.raw(0x7b)) {
    if (identical(bytes[1:8], as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0))) && bytes[[9]] == as.raw(0x78)) bytes <- bytes[-(1:8)]
    bytes <- memDecompress(bytes, type = "gzip")
  }
  text <- rawToChar(bytes)
  lines <- strsplit(text, "\r?\n", useBytes = TRUE)[[1L]]
  if (length(lines) > 1L && startsWith(trimws(lines[[2L]]), "[")) {
    lines <- lines[-1L]
    lines <- lines[nzchar(trimws(lines))]
    return(vapply(lines, function(l) paste(json_tokens(l), collapse = ""), "", USE.NAMES = FALSE))
  }
  tok <- json_tokens(text)
  depth <- cumsum(tok %in% c("{", "[")) - cumsum(tok %in% c("}", "]"))
  at <- which(tok == "\"rows\"" & depth == 1L)
  if (!length(at)) return(character())
  start <- at + 2L  # the '[' of the rows array
  inner <- tok[start:length(tok)]
  d <- depth[start:length(depth)] - depth[[start]]
  end <- which(d < 0L)[1L]
  rows <- inner[2:(end - 1L)]
  rd <- d[2:(end - 1L)]
  rows <- rows[!(rows == "," & rd == 0L)]
  rd <- d[2:(end - 1L)][!(inner[2:(end - 1L)] == "," & d[2:(end - 1L)] == 0L)]
  id <- cumsum(rows == "[" & rd == 1L)
  unname(vapply(split(rows, id), paste, "", collapse = ""))
}

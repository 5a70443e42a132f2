# Small Dataset-JSON documents for the R interface tests, written out by hand so that every byte
# is known.
r_doc_columns <- paste0(
  '[{"itemOID":"IT.T.ID","name":"ID","label":"Identifier","dataType":"string","length":4,"keySequence":1},',
  '{"itemOID":"IT.T.N","name":"N","label":"Count","dataType":"integer"},',
  '{"itemOID":"IT.T.X","name":"X","label":"Value","dataType":"double"}]')

r_doc_meta <- function(records = 2, extra = "") {
  paste0('{"datasetJSONCreationDateTime":"2025-01-02T03:04:05","datasetJSONVersion":"1.1.0",',
         extra, '"itemGroupOID":"IG.T","records":', records, ',"name":"T","label":"Test"')
}

r_doc_rows <- c('["a",1,1.5]', '["b",null,2]')

r_doc_json <- function(rows = r_doc_rows, records = length(rows), columns = r_doc_columns, extra = "") {
  paste0(r_doc_meta(records, extra), ',"columns":', columns, ',"rows":[', paste(rows, collapse = ","), ']}')
}

r_doc_ndjson <- function(rows = r_doc_rows, records = length(rows), columns = r_doc_columns, extra = "") {
  paste(c(paste0(r_doc_meta(records, extra), ',"columns":', columns, '}'), rows), collapse = "\n")
}

r_zlib <- function(text) memCompress(charToRaw(text), "gzip")

# gzip framing as the published CDISC .dsjc files have it, made with R's own gzfile.
r_gzip <- function(text) {
  f <- tempfile()
  con <- gzfile(f, "wb")
  writeChar(text, con, eos = NULL)
  close(con)
  on.exit(unlink(f))
  readBin(f, "raw", file.size(f))
}

r_write_file <- function(content, ext) {
  f <- tempfile(fileext = ext)
  if (is.raw(content)) writeBin(content, f) else writeChar(content, f, eos = NULL, useBytes = TRUE)
  f
}

r_strip_created <- function(x) {
  m <- attr(x, "dataset_json")
  m$datasetJSONCreationDateTime <- NULL
  attr(x, "dataset_json") <- m
  x
}


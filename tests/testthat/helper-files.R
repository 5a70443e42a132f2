# The exact bytes of a file, as one string.
file_text <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (length(bytes) == 0) "" else rawToChar(bytes)
}

# Inflates a zlib stream (R's "gzip" type takes zlib streams) into a string.
inflate_text <- function(bytes) rawToChar(memDecompress(bytes, type = "gzip"))

# A temporary file holding `content` (a string or bytes), as it is.
r_write_file <- function(content, ext) {
  f <- tempfile(fileext = ext)
  if (is.raw(content)) writeBin(content, f) else writeChar(content, f, eos = NULL, useBytes = TRUE)
  f
}

# A data frame read from a file without the creation time its writer stamped.
r_strip_created <- function(x) {
  m <- attr(x, "dataset_json")
  m$datasetJSONCreationDateTime <- NULL
  attr(x, "dataset_json") <- m
  x
}

# A python3 that has the jsonschema module, or a skip.
python_with_jsonschema <- function() {
  candidates <- unique(c(Sys.which("python3"), "/usr/bin/python3"))
  for (python in candidates[nzchar(candidates) & file.exists(candidates)]) {
    status <- suppressWarnings(system2(python, c("-c", shQuote("import jsonschema")), stdout = FALSE, stderr = FALSE))
    if (status == 0) return(python)
  }
  testthat::skip("no python3 with the jsonschema module")
}

# A python script that validates a JSON file (argument 2; of an .ndjson file its first line) against a
# schema file (argument 1; UTF-8, or UTF-16 with a byte order mark) and prints "valid" or the error.
validator_script <- function() {
  path <- tempfile(fileext = ".py")
  writeLines(c(
    "import json, sys, jsonschema",
    "raw = open(sys.argv[1], 'rb').read()",
    "schema = json.loads(raw.decode('utf-16') if raw[:2] in (b'\\xff\\xfe', b'\\xfe\\xff') else raw.decode('utf-8'))",
    "f = open(sys.argv[2], 'rb')",
    "doc = json.loads((f.readline() if sys.argv[2].endswith('.ndjson') else f.read()).decode('utf-8'))",
    "try:",
    "    jsonschema.validate(doc, schema)",
    "    print('valid')",
    "except jsonschema.ValidationError as e:",
    "    print('invalid: %s' % e.message)"
  ), path)
  path
}

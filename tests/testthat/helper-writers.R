# The exact bytes of a file, as one string.
file_text <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (length(bytes) == 0) "" else rawToChar(bytes)
}

# Inflates a zlib stream (R's "gzip" type takes zlib streams) into a string.
inflate_text <- function(bytes) rawToChar(memDecompress(bytes, type = "gzip"))

# Column descriptions and writer arguments from a dataset list that a reader returned, so that a
# dataset read from a file can be written again.
writer_args <- function(ds) {
  meta <- Filter(Negate(is.null), ds[setdiff(names(ds), c("columns", "data"))])
  cols <- ds$columns
  columns <- lapply(seq_along(ds$data), function(j) lapply(cols, `[[`, j))
  decimal <- vapply(seq_along(ds$data), function(j) identical(cols$targetDataType[j], "decimal"), TRUE)
  list(meta = meta, columns = columns, data = unname(ds$data), decimal = decimal)
}

# A small but realistic dataset: full top-level metadata and one column of every kind the writers know.
realistic_dataset <- function(n = 5L) {
  meta <- list(
    datasetJSONCreationDateTime = "2024-03-01T10:20:30", datasetJSONVersion = "1.1.0",
    fileOID = "www.example.org/ADSL", dbLastModifiedDateTime = "2024-02-28T08:00:00",
    originator = "Example Sponsor", sourceSystem = list(name = "brenvolt", version = "0.1.0"),
    studyOID = "STUDY.1", metaDataVersionOID = "MDV.1", metaDataRef = "define.xml",
    itemGroupOID = "IG.ADSL", records = n, name = "ADSL", label = "Subject-Level Analysis Dataset"
  )
  col <- function(name, dataType, ...) {
    list(itemOID = paste0("IT.ADSL.", name), name = name, label = paste("Label of", name),
         dataType = dataType, ...)
  }
  columns <- list(
    col("USUBJID", "string", length = 12L, keySequence = 1L),
    col("AGE", "integer", length = 8),
    col("WEIGHTBL", "decimal", targetDataType = "decimal"),
    col("BMIBL", "double"),
    col("SAFFL", "boolean"),
    col("TRTSDT", "date", targetDataType = "integer", displayFormat = "DATE9."),
    col("ARM", "string", length = NA_integer_, displayFormat = NA_character_)
  )
  i <- seq_len(n)
  data <- list(
    USUBJID = sprintf("01-701-%04d", i),
    AGE = c(NA, 60L + i[-1]),
    WEIGHTBL = c(i[-n] / 3 + 50, NA),
    BMIBL = c(22.5, NaN, i[-(1:2)] * 1.1),
    SAFFL = c(TRUE, NA, rep(FALSE, n - 2)),
    TRTSDT = 19000L + i,
    ARM = factor(rep(c("Placebo", "Xanomeline \u00e4"), length.out = n))
  )
  list(meta = meta, columns = columns, data = data, decimal = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE))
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

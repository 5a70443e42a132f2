# Small inputs of every kind for every .Call entry point: the good paths, every error path and every
# warning, each with the outcome it must give. Sourced by tools/memcheck.R (run under valgrind) and
# tools/gctorture.R (run under gctorture); both need the same table, kept tiny because both are slow.
#
# A case is list(name, routine, args, error, warnings):
#   routine   the registered routine's name;
#   args      the .Call arguments;
#   error     NULL when the call must return, else a regular expression its error message must match;
#   warnings  regular expressions, one per warning the call must raise (in any order).

case <- function(name, routine, args, error = NULL, warnings = character()) {
  list(name = name, routine = routine, args = args, error = error, warnings = warnings)
}

# The regular expression of a message given literally.
literally <- function(text) paste0("^", gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", text), "$")

warn_type <- "did not match the declared column dataType"
warn_decimal <- "decimal value\\(s\\) could not be parsed"
warn_overflow <- "exceeded R's integer range"
warn_short <- "row\\(s\\) had fewer values than there are columns"
warn_fraction <- "had a fractional part"

cases_columns <- paste0(
  '[{"itemOID":"IT.S","name":"S","label":"Text \u00e4","dataType":"string","length":8,"keySequence":1},',
  '{"itemOID":"IT.I","name":"I","dataType":"integer"},',
  '{"name":"D","dataType":"decimal","targetDataType":"decimal"},',
  '{"name":"F","dataType":"float"},{"name":"B","dataType":"boolean"},',
  '{"name":"T","dataType":"date","targetDataType":"integer","displayFormat":"DATE9."}]')
cases_meta <- paste0(
  '"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1.0","fileOID":"F.1",',
  '"originator":"O","sourceSystem":{"name":"S","version":"1"},"studyOID":"ST","metaDataVersionOID":"M",',
  '"metaDataRef":"define.xml","itemGroupOID":"IG.X","records":3,"name":"X","label":"L \u00e4"')
# Clean rows, then rows that raise every warning once.
cases_rows_clean <- c('["a",1,"1.5",2.5,true,"2024-01-01"]', '["b\u00e4",null,"2.50",-7,false,null]',
                      '[null,-2147483647,"",1e300,null,"2024-12-31"]')
cases_rows_bad <- c('[1.5,"7","abc",null,true,1]', '["x",2147483648,"2.5x","s",1,false]',
                    '[[1,2],3.9,true,{"a":1}]', '[]')

json_doc <- function(rows, meta = cases_meta, columns = cases_columns) {
  sprintf('{%s,"columns":%s,"rows":[%s]}', meta, columns, paste(rows, collapse = ","))
}
ndjson_doc <- function(rows, meta = cases_meta, columns = cases_columns, eol = "\n") {
  paste0(paste(c(sprintf('{%s,"columns":%s}', meta, columns), rows), collapse = eol), eol)
}
zlib <- function(text) memCompress(charToRaw(text), type = "gzip")  # R's "gzip" is a zlib stream

# A realistic writer input: metadata with a nested object, one column of every kind the writers know.
writer_input <- function() {
  meta <- list(datasetJSONCreationDateTime = "2024-01-01T00:00:00", datasetJSONVersion = "1.1.0",
               fileOID = "F.1", sourceSystem = list(name = "brenvolt", version = "1"), records = 3,
               name = "X", label = "L \u00e4", missing = NA, skipped = NULL)
  columns <- list(
    list(itemOID = "IT.S", name = "S", label = "Text", dataType = "string", length = 8L, keySequence = 1L),
    list(itemOID = "IT.I", name = "I", dataType = "integer", length = NA_integer_),
    list(itemOID = "IT.D", name = "D", dataType = "decimal", targetDataType = "decimal"),
    list(itemOID = "IT.F", name = "F", dataType = "double"),
    list(itemOID = "IT.B", name = "B", dataType = "boolean"),
    list(itemOID = "IT.A", name = "A", dataType = "string", displayFormat = NA_character_))
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  data <- list(S = c("a", NA, latin1), I = c(1L, NA, -5L), D = c(0.1, 1 / 3, NA),
               F = c(2.5, NaN, 1e300), B = c(TRUE, NA, FALSE),
               A = factor(c("p", "q", NA), levels = c("p", "q")))
  list(meta = meta, columns = columns, data = data, decimal = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE))
}

# The case table. `dir` is a scratch directory for files; it must exist and be empty.
fault_cases <- function(dir) {
  put <- function(name, content) {
    path <- file.path(dir, name)
    if (is.raw(content)) writeBin(content, path) else writeBin(charToRaw(content), path)
    path
  }
  json_ok <- json_doc(cases_rows_clean)
  json_bad <- json_doc(c(cases_rows_clean, cases_rows_bad))
  nd_ok <- ndjson_doc(cases_rows_clean)
  nd_bad <- ndjson_doc(c(cases_rows_clean, cases_rows_bad))
  all_warnings <- c(warn_type, warn_decimal, warn_overflow, warn_short, warn_fraction)
  missing <- file.path(dir, "no-such-file")
  one_col <- '[{"name":"A","dataType":"integer"}]'
  parse_json <- "^Failed to parse JSON: .+ \\(at byte [0-9]+\\)$"
  parse_meta <- "^Failed to parse the metadata line: .+ \\(at byte [0-9]+\\)$"
  compressed <- function(detail) paste0("^Could not read Dataset JSON Compressed content: ", detail, "$")

  cases <- list(
    # Dataset-JSON, text
    case("json str: every kind", "C_read_dsjson_str", list(json_ok)),
    case("json str: every warning", "C_read_dsjson_str", list(json_bad), warnings = all_warnings),
    case("json str: not JSON", "C_read_dsjson_str", list('{"columns":['), error = parse_json),
    case("json str: empty text", "C_read_dsjson_str", list(""), error = parse_json),
    case("json str: array at the top", "C_read_dsjson_str", list("[1]"),
         error = literally("Dataset JSON must be a JSON object at the top level")),
    case("json str: no columns", "C_read_dsjson_str", list('{"rows":[]}'),
         error = literally("`columns` is missing or not an array")),
    case("json str: no rows", "C_read_dsjson_str", list(sprintf('{"columns":%s}', one_col)),
         error = literally("`rows` is missing or not an array")),
    case("json str: empty columns", "C_read_dsjson_str", list('{"columns":[],"rows":[]}'),
         error = literally("`columns` is empty")),
    case("json str: column without name", "C_read_dsjson_str",
         list('{"columns":[{"name":"A"},{"name":42}],"rows":[[1,2]]}'),
         error = literally("Column 2 in `columns` has no `name`")),
    case("json str: row not an array", "C_read_dsjson_str",
         list(sprintf('{"columns":%s,"rows":[[1],{"a":1}]}', one_col)),
         error = literally("Row 2 is not an array; Dataset JSON rows must be arrays of values")),
    case("json str: NUL in a string", "C_read_dsjson_str",
         list('{"columns":[{"name":"A"}],"rows":[["a\\u0000b"]]}'), error = "embedded nul"),
    case("json str: not a string", "C_read_dsjson_str", list(1L), error = "must be a character string"),
    # Dataset-JSON, file
    case("json file: every warning", "C_read_dsjson_file", list(put("bad.json", json_bad)),
         warnings = all_warnings),
    case("json file: missing", "C_read_dsjson_file", list(missing), error = "^Failed to parse '.*no-such-file': "),
    case("json file: directory", "C_read_dsjson_file", list(dir), error = "^Failed to parse '.*': is a directory \\(at byte 0\\)$"),
    case("json file: empty", "C_read_dsjson_file", list(put("empty.json", "")), error = "^Failed to parse '"),
    case("json file: shape error", "C_read_dsjson_file", list(put("shape.json", '{"columns":[]}')),
         error = literally("`rows` is missing or not an array")),

    # Dataset-NDJSON, text
    case("ndjson str: every kind", "C_read_dsndjson_str", list(nd_ok)),
    case("ndjson str: CRLF and blank lines", "C_read_dsndjson_str",
         list(paste0("\r\n  \n", ndjson_doc(cases_rows_clean, eol = "\r\n"), "\t\n"))),
    case("ndjson str: metadata only", "C_read_dsndjson_str", list(ndjson_doc(character()))),
    case("ndjson str: every warning", "C_read_dsndjson_str", list(nd_bad), warnings = all_warnings),
    case("ndjson str: a line past the parse pool", "C_read_dsndjson_str",
         list(ndjson_doc(c("[1]", sprintf("[%s]", paste(rep("0", 6000), collapse = ",")), '["x"]'),
                         columns = one_col)),
         warnings = warn_type),
    case("ndjson str: empty", "C_read_dsndjson_str", list(""), error = literally("Dataset NDJSON file is empty")),
    case("ndjson str: blank lines only", "C_read_dsndjson_str", list(" \n\t\r\n\n"),
         error = literally("Dataset NDJSON file is empty")),
    case("ndjson str: metadata not JSON", "C_read_dsndjson_str", list("{\"columns\":[}\n[1]\n"),
         error = parse_meta),
    case("ndjson str: metadata not an object", "C_read_dsndjson_str", list("[1]\n[1]\n"),
         error = literally("The first NDJSON line must be a JSON object of dataset metadata")),
    case("ndjson str: no columns", "C_read_dsndjson_str", list('{"columns":{}}\n'),
         error = literally("`columns` is missing from the metadata line or is not an array")),
    case("ndjson str: empty columns", "C_read_dsndjson_str", list('{"columns":[]}\n[]\n'),
         error = literally("`columns` is empty")),
    case("ndjson str: column without name", "C_read_dsndjson_str", list('{"columns":[{"label":"x"}]}\n[1]\n'),
         error = literally("Column 1 in `columns` has no `name`")),
    case("ndjson str: data line not JSON", "C_read_dsndjson_str",
         list(ndjson_doc(c("[1]", "[2] [3]"), columns = one_col)),
         error = "^Failed to parse data line 3: "),
    case("ndjson str: data line not JSON past the pool", "C_read_dsndjson_str",
         list(ndjson_doc(c("[1]", sprintf("[%s,]", paste(rep("0", 6000), collapse = ","))), columns = one_col)),
         error = "^Failed to parse data line 3: "),
    case("ndjson str: data line not an array", "C_read_dsndjson_str",
         list(ndjson_doc('{"a":1}', columns = one_col)),
         error = literally("NDJSON line 2 is not an array of values")),
    case("ndjson str: NUL in a string", "C_read_dsndjson_str",
         list('{"columns":[{"name":"A"}]}\n["a\\u0000b"]\n'), error = "embedded nul"),
    # Dataset-NDJSON, file
    case("ndjson file: every warning", "C_read_dsndjson_file", list(put("bad.ndjson", nd_bad)),
         warnings = all_warnings),
    case("ndjson file: missing", "C_read_dsndjson_file", list(missing),
         error = "^Could not open '.*no-such-file'$"),
    case("ndjson file: directory", "C_read_dsndjson_file", list(dir), error = "^Could not (open|read) '"),
    case("ndjson file: empty", "C_read_dsndjson_file", list(put("empty.ndjson", "")),
         error = literally("Dataset NDJSON file is empty")),

    # Shape probe
    case("shape: every kind of line", "C_ndjson_shape",
         list(c(sprintf('{"columns":%s}', cases_columns), cases_rows_clean, "[]", "{}", "1", '"s"', "null",
                "", "   ", "[1] x", NA, "[1,2]\r"))),
    case("shape: metadata not usable", "C_ndjson_shape", list(c('{"columns":{},"columns":[]}', "[1]", NA))),
    case("shape: nothing", "C_ndjson_shape", list(character())),
    case("shape: NA metadata", "C_ndjson_shape", list(NA_character_)),
    case("shape: not a character vector", "C_ndjson_shape", list(1:3), error = "must be a character vector"),

    # Compressed
    case("dsjc raw: every kind", "C_read_dsjc_raw", list(zlib(nd_ok))),
    case("dsjc raw: every warning", "C_read_dsjc_raw", list(zlib(nd_bad)), warnings = all_warnings),
    case("dsjc raw: bytes after the stream", "C_read_dsjc_raw", list(c(zlib(nd_ok), as.raw(1:20)))),
    case("dsjc raw: grows the output", "C_read_dsjc_raw",
         list(zlib(ndjson_doc(rep(cases_rows_clean, 200))))),
    case("dsjc raw: empty input", "C_read_dsjc_raw", list(raw(0)),
         error = compressed("invalid or corrupt compressed data")),
    case("dsjc raw: empty content", "C_read_dsjc_raw", list(zlib("")),
         error = literally("Dataset NDJSON file is empty")),
    case("dsjc raw: gzip wrapper", "C_read_dsjc_raw", list(gzip_bytes(nd_ok, dir)),
         error = compressed("incorrect header check")),
    case("dsjc raw: cut short", "C_read_dsjc_raw", list(head(zlib(nd_ok), -10)),
         error = compressed("compressed stream ended before it was complete")),
    case("dsjc raw: bad check", "C_read_dsjc_raw", list(flip_last(zlib(nd_ok))),
         error = compressed("incorrect data check")),
    case("dsjc raw: preset dictionary", "C_read_dsjc_raw", list(as.raw(c(0x78, 0x20, 1, 2, 3, 4, 0, 0))),
         error = compressed("invalid or corrupt compressed data")),
    case("dsjc raw: content not NDJSON", "C_read_dsjc_raw", list(zlib("[1]\n")),
         error = literally("The first NDJSON line must be a JSON object of dataset metadata")),
    case("dsjc raw: bad data line", "C_read_dsjc_raw", list(zlib(ndjson_doc("[1", columns = one_col))),
         error = "^Failed to parse data line 2: "),
    case("dsjc raw: not raw", "C_read_dsjc_raw", list("x"), error = "must be a raw vector"),
    case("dsjc file: every kind", "C_read_dsjc_file", list(put("ok.dsjc", zlib(nd_ok)))),
    case("dsjc file: missing", "C_read_dsjc_file", list(missing), error = "^Could not open '.*no-such-file'$"),
    case("dsjc file: directory", "C_read_dsjc_file", list(dir), error = "^Could not (open|read) '"),
    case("dsjc file: empty", "C_read_dsjc_file", list(put("empty.dsjc", raw(0))),
         error = compressed("invalid or corrupt compressed data"))
  )

  w <- writer_input()
  base <- list(w$meta, w$columns, w$data, w$decimal)
  with_inf <- base
  with_inf[[3]]$F[2] <- Inf
  no_rows <- list(w$meta, w$columns, lapply(w$data, `[`, 0), w$decimal)
  # the streaming writer takes a kind per column where the document writers take decimal flags (no
  # double column here is declared integer, so none is "whole")
  streamed <- function(args) {
    args[[4]] <- ifelse(args[[4]], "decimal", "auto")
    args
  }
  out <- function(name) file.path(dir, name)
  nowhere <- file.path(dir, "no-such-dir", "x.out")
  writers <- list(
    case("write json: text", "C_write_dsjson", c(base, list(FALSE, NULL))),
    case("write json: pretty text", "C_write_dsjson", c(base, list(TRUE, character()))),
    case("write json: no rows", "C_write_dsjson", c(no_rows, list(FALSE, NULL))),
    case("write json: file", "C_write_dsjson", c(base, list(FALSE, out("w.json")))),
    case("write json: infinity", "C_write_dsjson", c(with_inf, list(FALSE, NULL)),
         error = literally("Failed to serialize JSON: nan or inf number is not allowed")),
    case("write json: infinity to a file", "C_write_dsjson", c(with_inf, list(FALSE, out("inf.json"))),
         error = "^Failed to write '.*inf.json': nan or inf number is not allowed$"),
    case("write json: missing directory", "C_write_dsjson", c(base, list(FALSE, nowhere)),
         error = "^Failed to write '.*': failed to open file$"),
    case("write json: full disk", "C_write_dsjson", c(base, list(FALSE, "/dev/full")),
         error = "^Failed to write '/dev/full': failed to (write|close) file$"),
    case("write json: bad pretty", "C_write_dsjson", c(base, list("yes", NULL)), error = "`pretty`"),
    case("write ndjson: text", "C_write_dsndjson", c(base, list(NULL))),
    case("write ndjson: no rows", "C_write_dsndjson", c(no_rows, list(NULL))),
    case("write ndjson: file", "C_write_dsndjson", c(base, list(out("w.ndjson")))),
    case("write ndjson: infinity", "C_write_dsndjson", c(with_inf, list(NULL)),
         error = literally("Failed to serialize Dataset NDJSON: nan or inf number is not allowed")),
    case("write ndjson: infinity to a file", "C_write_dsndjson", c(with_inf, list(out("inf.ndjson"))),
         error = literally("Failed to write Dataset NDJSON: nan or inf number is not allowed")),
    case("write ndjson: directory", "C_write_dsndjson", c(base, list(dir)),
         error = "^Could not open '.*' for writing$"),
    case("write ndjson: full disk", "C_write_dsndjson", c(base, list("/dev/full")),
         error = literally("Failed to write Dataset NDJSON: write error")),
    case("write ndjson: NA path", "C_write_dsndjson", c(base, list(NA_character_)), error = "`path`"),
    case("write dsjc: raw", "C_write_dsjc", c(base, list(-1L, NULL))),
    case("write dsjc: stored", "C_write_dsjc", c(base, list(0L, NULL))),
    case("write dsjc: no rows", "C_write_dsjc", c(no_rows, list(9L, NULL))),
    case("write dsjc: file", "C_write_dsjc", c(base, list(6L, out("w.dsjc")))),
    case("write dsjc: infinity", "C_write_dsjc", c(with_inf, list(-1L, NULL)),
         error = literally("Failed to build Dataset JSON Compressed: nan or inf number is not allowed")),
    case("write dsjc: infinity to a file", "C_write_dsjc", c(with_inf, list(-1L, out("inf.dsjc"))),
         error = literally("Failed to write Dataset JSON Compressed: nan or inf number is not allowed")),
    case("write dsjc: bad level", "C_write_dsjc", c(base, list(10L, NULL)),
         error = literally("Could not initialise zLib compression")),
    case("write dsjc: missing directory", "C_write_dsjc", c(base, list(-1L, nowhere)),
         error = "^Could not open '.*' for writing$"),
    case("write dsjc: full disk", "C_write_dsjc", c(base, list(-1L, "/dev/full")),
         error = "^Failed to write Dataset JSON Compressed: (compression|write) error$"),
    case("write dsjc: level not integer", "C_write_dsjc", c(base, list(1.5, NULL)), error = "`level`"),
    case("stream json: text", "C_write_dataset", c(streamed(base), list("json", FALSE, "zlib", 9L, NULL, 2L, 0L, NULL))),
    case("stream json: pretty file", "C_write_dataset", c(streamed(base), list("json", TRUE, "zlib", 9L, out("s.json"), 2L, 0L, NULL))),
    case("stream ndjson: no rows", "C_write_dataset", c(streamed(no_rows), list("ndjson", FALSE, "zlib", 9L, NULL, 2L, 0L, NULL))),
    case("stream dsjc: gzip raw", "C_write_dataset", c(streamed(base), list("dsjc", FALSE, "gzip", 6L, NULL, 2L, 0L, NULL))),
    case("stream dsjc: zlib file", "C_write_dataset", c(streamed(base), list("dsjc", FALSE, "zlib", 1L, out("s.dsjc"), 2L, 0L, NULL))),
    case("stream json: infinity", "C_write_dataset", c(streamed(with_inf), list("json", FALSE, "zlib", 9L, NULL, 2L, 0L, NULL)),
         error = literally("Failed to serialize JSON: Column F holds infinite values, which Dataset-JSON cannot represent.")),
    case("stream ndjson: full disk", "C_write_dataset", c(streamed(base), list("ndjson", FALSE, "zlib", 9L, "/dev/full", 2L, 0L, NULL)),
         error = "^Cannot write '/dev/full': it is a special file"),
    case("stream dsjc: missing directory", "C_write_dataset", c(streamed(base), list("dsjc", FALSE, "zlib", 9L, nowhere, 2L, 0L, NULL)),
         error = "^Could not open '.*' for writing: No such file or directory$"),
    case("stream: bad encoding", "C_write_dataset", c(streamed(base), list("xml", FALSE, "zlib", 9L, NULL, 2L, 0L, NULL)),
         error = "`encoding`"),
    case("stream: bytes-encoded string", "C_write_dataset",
         list(list(name = "X"), list(list(name = "S")), list(S = local({x <- c("a", "\xe9"); Encoding(x) <- "bytes"; x})),
              "auto", "ndjson", FALSE, "zlib", 9L, NULL, 2L, 0L, NULL),
         error = "^Column 'S', row 2, holds the string"),
    case("max chars", "C_max_chars", list(c("ab", NA, "\u00e9t\u00e9"))),
    case("longer than", "C_longer_than", list(c("ab", NA, "\u00e9t\u00e9x", "abc"), 2)),
    case("file kind", "C_file_kind", list(dir))
  )
  c(cases, writers)
}

gzip_bytes <- function(text, dir) {
  path <- file.path(dir, "gzip.gz")
  con <- gzfile(path, "wb")
  writeBin(charToRaw(text), con)
  close(con)
  on.exit(unlink(path))
  readBin(path, "raw", file.size(path))
}

flip_last <- function(bytes) {
  n <- length(bytes)
  bytes[n] <- xor(bytes[n], as.raw(0xff))
  bytes
}

# Runs one case: its value (or its error message) and its warnings, with nothing printed.
run_case <- function(case) {
  routine <- get(case$routine, envir = asNamespace("brenvolt"))
  warnings <- character()
  error <- NULL
  value <- withCallingHandlers(
    tryCatch(do.call(.Call, c(list(routine), case$args)),
             error = function(e) {
               error <<- conditionMessage(e)
               NULL
             }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  # A file the writer made is part of its result.
  path <- case$args[[length(case$args)]]
  if (is.null(error) && startsWith(case$routine, "C_write") && is.character(path) && length(path) &&
      file.exists(path) && !dir.exists(path) && !startsWith(path, "/dev/")) {
    value <- readBin(path, "raw", file.size(path))
  }
  list(value = value, error = error, warnings = warnings)
}

# What is wrong with an outcome, or "" when it is what the case asks for.
check_case <- function(case, outcome) {
  problems <- character()
  if (is.null(case$error) && !is.null(outcome$error)) {
    problems <- c(problems, paste("unexpected error:", outcome$error))
  }
  if (!is.null(case$error)) {
    if (is.null(outcome$error)) {
      problems <- c(problems, "returned instead of failing")
    } else if (!grepl(case$error, outcome$error)) {
      problems <- c(problems, paste("wrong error:", outcome$error))
    }
  }
  got <- outcome$warnings
  matched <- vapply(case$warnings, function(p) sum(grepl(p, got)) == 1L, TRUE)
  if (!all(matched) || length(got) != length(case$warnings)) {
    problems <- c(problems, paste("warnings:", paste(shQuote(got), collapse = ", ")))
  }
  paste(problems, collapse = "; ")
}

# Runs `judge` (a case -> problem text) on every case of the table, prints the failures and a count,
# and ends the R session with a non-zero status when any failed.
run_table <- function(label, judge) {
  dir <- tempfile("brenvolt-cases")
  dir.create(dir)
  cases <- fault_cases(dir)
  failed <- 0L
  for (k in seq_along(cases)) {
    problem <- judge(cases[[k]])
    if (nzchar(problem)) {
      failed <- failed + 1L
      cat(sprintf("FAIL %s: %s\n", cases[[k]]$name, problem))
    }
  }
  unlink(dir, recursive = TRUE)
  cat(sprintf("%s cases: %d run, %d failed\n", label, length(cases), failed))
  if (failed > 0L) quit(status = 1L, save = "no")
}

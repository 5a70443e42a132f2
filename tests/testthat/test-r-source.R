# How a source is opened: a compressed whole document read as the document it is, content that
# contradicts its encoding refused naming the file, and bytes that are no UTF-8 text refused in one
# short line.

source_doc <- test_doc("json")
source_pretty <- gsub('(,"columns":|,"rows":)', "\n  \\1", paste0("{\n", substring(source_doc, 2L), "\n"))
source_plain <- read_dataset_json(text = source_doc)

test_that("a compressed whole document reads as the document it is, in every framing and way in", {
  bytes <- function(text, framing) frame_text(text, framing)
  cases <- expand.grid(text = c("one line", "indented"), framing = c("zlib", "gzip", "prefix", "gzip_members"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    text <- if (cases$text[[i]] == "one line") source_doc else source_pretty
    raw <- bytes(text, cases$framing[[i]])
    what <- paste(cases$text[[i]], cases$framing[[i]])
    expect_identical(read_dataset_json(raw), source_plain, label = what)
    for (ext in c(".dsjc", ".json.gz", ".json")) {
      path <- r_write_file(raw, ext)
      expect_identical(read_dataset_json(path), source_plain, label = paste(what, ext))
      expect_identical(dataset_metadata(path)$records, 2L, label = paste(what, ext))
      unlink(path)
    }
  }
  path <- r_write_file(bytes(source_doc, "gzip"), ".dsjc")
  on.exit(unlink(path))
  chunks <- read_dataset_json_chunked(path, function(x, pos) nrow(x), chunk_size = 1)
  expect_identical(unlist(chunks), c(1L, 1L))
})

test_that("validation reads a compressed document and says what it is", {
  v <- validate_dataset_json(frame_text(source_doc), encoding = "dsjc")
  expect_identical(v$severity, "warning")
  expect_identical(v$message,
                   "the compressed content is a whole Dataset-JSON document; compressed Dataset-JSON holds NDJSON")
  v <- validate_dataset_json(frame_text(sub('"rows":\\[\\["a",1,1.5\\]', '"rows":[["a","x",1.5]', source_doc)))
  expect_identical(v$where[v$severity == "error"], "column N, row 1")
})

test_that("content that contradicts its encoding, or NDJSON metadata with rows, is refused naming the file", {
  has_rows <- test_doc("ndjson", extra = '"rows":[],')
  cases <- list(
    list(text = source_doc, encoding = "ndjson", message = "the metadata line has `rows`",
         finding = "the metadata line has `rows`"),
    list(text = source_pretty, encoding = "ndjson", message = "the metadata line is not valid JSON",
         finding = "Failed to parse the metadata line (line 1)"),
    list(text = has_rows, encoding = NULL, message = "the metadata line has `rows`",
         finding = "the metadata line has `rows`"),
    list(text = test_doc("ndjson"), encoding = "json", message = "the document is not valid JSON",
         finding = "Failed to parse JSON")
  )
  for (case in cases) {
    path <- r_write_file(charToRaw(case$text), ".txt")
    expect_error(read_dataset_json(path, encoding = case$encoding),
                 paste0("Failed to read '", path, "': ", case$message), fixed = TRUE, class = "brenvolt_read_error")
    v <- validate_dataset_json(path, encoding = case$encoding)
    expect_true(any(v$severity == "error" & grepl(case$finding, v$message, fixed = TRUE)), label = case$finding)
    unlink(path)
  }
  # compressed, metadata with `rows` and rows after it is no document either
  expect_error(read_dataset_json(frame_text(has_rows)), "Failed to read '<raw vector>': the document is not valid JSON",
               fixed = TRUE, class = "brenvolt_read_error")
})

test_that("bytes that are no UTF-8 Dataset-JSON give one short read error naming the source, and a finding", {
  nd <- charToRaw(test_doc("ndjson"))
  at <- function(bytes, i, value) {
    bytes[i] <- as.raw(value)
    bytes
  }
  second <- which(nd == as.raw(0x0a))[[1L]] + 3L  # inside the first row's first string
  utf16 <- function(to) iconv(rawToChar(nd), "UTF-8", to, toRaw = TRUE)[[1L]]
  cases <- list(
    nul_in_metadata = list(raw = at(nd, 40L, 0L), message = "the metadata line is not valid JSON", meta = TRUE),
    nul_in_row = list(raw = at(nd, second, 0L), message = "the row is not valid JSON", meta = FALSE),
    invalid_utf8_in_metadata = list(raw = at(nd, 40L, 0xff), message = "invalid UTF-8", meta = TRUE),
    invalid_utf8_in_row = list(raw = at(nd, second, 0xc3), message = "invalid UTF-8", meta = FALSE),
    utf16le = list(raw = utf16("UTF-16LE"), message = "the content is not UTF-8"),
    utf16be_bom = list(raw = c(as.raw(c(0xfe, 0xff)), utf16("UTF-16BE")), message = "the content is not UTF-8"),
    utf16le_bom = list(raw = c(as.raw(c(0xff, 0xfe)), utf16("UTF-16LE")), message = "the content is not UTF-8")
  )
  one_line <- function(e, label) {
    m <- conditionMessage(e)
    expect_true(validUTF8(m) && !grepl("\n", m) && nchar(m) < 250L, label = paste(label, m))
  }
  for (name in names(cases)) {
    raw <- cases[[name]]$raw
    e <- expect_error(read_dataset_json(raw), cases[[name]]$message, fixed = TRUE, class = "brenvolt_read_error")
    expect_true(startsWith(conditionMessage(e), "Failed to read '<raw vector>': "), label = name)
    one_line(e, name)
    # the metadata alone reads only the first line
    if (!isFALSE(cases[[name]]$meta)) one_line(expect_error(dataset_metadata(raw), class = "brenvolt_read_error"), name)
    v <- validate_dataset_json(raw)
    expect_true(any(v$severity == "error"), label = name)
    expect_true(all(validUTF8(v$message)), label = name)
    if (!any(raw == as.raw(0L))) {
      text <- rawToChar(raw)
      one_line(expect_error(read_dataset_json(text = text), "Failed to read '<text>'", fixed = TRUE,
                            class = "brenvolt_read_error"), name)
      expect_true(any(validate_dataset_json(text = text)$severity == "error"), label = name)
    }
  }
})

test_that("bytes that are no UTF-8 are shown escaped in a problem's text", {
  rows <- c('["a",1,1.5]', '["b\xff",null,2]')
  text <- test_doc("ndjson", rows = rows)
  Encoding(text) <- "bytes"
  e <- expect_error(read_dataset_json(charToRaw(text)), class = "brenvolt_read_error")
  expect_match(conditionMessage(e), '<<["b\\xff",null,2]>>', fixed = TRUE)
})

test_that("blank lines inside NDJSON are findings, in plain and compressed content", {
  # "M" stands for the metadata line
  cases <- list(
    list(lines = c("", "M", r_doc_rows), where = "line 1"),
    list(lines = c("M", r_doc_rows[[1L]], " \t", r_doc_rows[[2L]]), where = "line 3"),
    list(lines = c("M", r_doc_rows, "", "", ""), where = "lines 4, 5"),
    list(lines = c("M", rep(c(r_doc_rows[[1L]], ""), 150L)), where = "lines 3, 5, 7, 9, 11 and 144 more")  # the last feed ends the last line
  )
  for (case in cases) {
    rows <- case$lines[!case$lines %in% c("M", "", " \t")]
    meta <- sub("\n.*", "", test_doc("ndjson", records = length(rows)))
    text <- paste(sub("^M$", meta, case$lines), collapse = "\n")
    expected <- paste(case$where, "blank: every line of NDJSON holds one JSON value")
    expect_identical(validate_dataset_json(text = text)$message, expected)
    expect_identical(validate_dataset_json(frame_text(text))$message, expected)
    expect_identical(read_dataset_json(text = text), read_dataset_json(text = test_doc("ndjson", rows = rows)))
  }
})

test_that("a document with one row a line, or its metadata over several lines, is read as a document in every way in", {
  rows_per_line <- sub('"rows":[', '"rows":[\n', gsub('\\],\\[', '],\n[', source_doc), fixed = TRUE)
  shapes <- list(
    row_per_line = rows_per_line,
    first_member_alone = sub("^\\{(\"[^\"]*\":\"[^\"]*\",)", "{\\1 \n", rows_per_line),
    indented_rows = gsub("(\\[\"[a-z]\")", "\n    \\1", sub("\\]\\}$", "\n  ]\n}\n", source_doc))
  )
  ways <- list(
    text = function(doc) read_dataset_json(text = doc),
    raw = function(doc) read_dataset_json(charToRaw(doc)),
    zlib = function(doc) read_dataset_json(frame_text(doc, "zlib")),
    gzip = function(doc) read_dataset_json(frame_text(doc, "gzip")),
    prefix = function(doc) read_dataset_json(frame_text(doc, "prefix")),
    json_gz = function(doc) read_dataset_json(r_write_file(frame_text(doc, "gzip"), ".json.gz")),
    no_extension = function(doc) read_dataset_json(r_write_file(doc, ".txt")),
    chunked = function(doc) {
      parts <- read_dataset_json_chunked(r_write_file(frame_text(doc, "gzip"), ".dsjc"), function(x, pos) x,
                                         chunk_size = 1)
      do.call(rbind, parts)
    },
    convert = function(doc) {
      out <- tempfile(fileext = ".json")
      on.exit(unlink(out))
      convert_dataset_json(r_write_file(frame_text(doc, "gzip"), ".dsjc"), out)
      read_dataset_json(out)
    }
  )
  values <- function(x) lapply(unclass(x), as.vector)
  for (shape in names(shapes)) {
    doc <- shapes[[shape]]
    for (way in names(ways)) {
      expect_identical(values(ways[[way]](doc)), values(source_plain), label = paste(shape, way))
    }
    for (input in list(charToRaw(doc), frame_text(doc, "gzip"))) {
      v <- validate_dataset_json(input)
      expect_false(any(v$severity == "error"), label = paste(shape, "validation"))
    }
  }
})

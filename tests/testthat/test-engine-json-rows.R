# A .json document's rows read one by one from its text, against the same document parsed whole:
# the same rows, metadata, problems and counts, the same errors, whatever the members' order, the
# text's layout, its framing or the point where it is cut.

# Everything a read through the engine gives (every chunk of `chunk` rows), or its error. The
# problems' lines and texts and the rows' lines are left out: a document parsed whole has none.
json_outcome <- function(doc, whole, chunk = Inf, skip = 0, keep_going = FALSE, path = FALSE) {
  kind <- if (is.raw(doc)) "raw" else "text"
  if (path) {
    doc <- r_write_file(doc, ".json")
    kind <- "path"
  }
  tryCatch({
    cursor <- engine_open_call(kind, doc, "json", skip = skip, keep_going = keep_going, whole_json = whole)
    on.exit(engine_close_call(cursor))
    chunks <- list()
    repeat {
      r <- engine_rows_call(cursor, chunk)
      report <- r$report[c("counts", "fractions", "overflows", "framing", "encoding", "done", "rows_seen")]
      report$problems <- r$report$problems[c("row", "column", "kind")]
      chunks[[length(chunks) + 1L]] <- list(dataset = r$dataset, report = report)
      if (isTRUE(r$report$done)) break
    }
    chunks
  }, error = function(e) conditionMessage(e))
}

expect_same_as_whole <- function(doc, info, ...) {
  for (path in c(FALSE, TRUE)) {
    got <- json_outcome(doc, whole = FALSE, path = path, ...)
    want <- json_outcome(doc, whole = TRUE, path = path, ...)
    # the rows are read as they come: the members after them join the last chunk's metadata
    if (is.list(got) && length(got) > 1L) got[-length(got)] <- want[-length(want)][seq_along(got[-length(got)])]
    expect_identical(got, want, info = paste(info, if (path) "(file)" else "(text)"))
  }
  invisible(json_outcome(doc, whole = FALSE))
}

json_meta <- paste0('"datasetJSONCreationDateTime":"2025-01-02T03:04:05","datasetJSONVersion":"1.1.0",',
                    '"itemGroupOID":"IG.T","records":2,"name":"T","label":"Test"')
json_rows_text <- '"rows":[["a",1,1.5],["b",null,2]]'
json_columns <- paste0('"columns":', r_doc_columns)
member_doc <- function(...) paste0("{", paste(c(...), collapse = ","), "}")

test_that("documents of every layout read row by row as they read whole", {
  pretty <- gsub("\\],\\[", "],\r\n    [", gsub(',"', ',\r\n  "', test_doc("json")))
  docs <- list(
    plain = test_doc("json"),
    rows_first = member_doc(json_rows_text, json_meta, json_columns),
    rows_between = member_doc(json_columns, json_rows_text, json_meta),
    rows_last_but_one = member_doc(json_meta, json_columns, json_rows_text, '"x":{"y":[1,{"z":"]}"}]}'),
    pretty_crlf = pretty,
    blanks_everywhere = gsub("([][{},:])", " \n\t\\1 \r\n", test_doc("json")),
    empty_rows = test_doc("json", rows = character()),
    empty_rows_blank = sub("\\[\\]\\}$", "[ \n ]}", test_doc("json", rows = character())),
    escaped_rows_key = sub('"rows"', '"r\\\\u006fws"', test_doc("json")),
    escapes_in_strings = test_doc("json", rows = c('["a\\"],[\\\\",1,1.5]', '["\\u00e9}{\\n",2,2]')),
    escapes_in_keys = test_doc("json", extra = '"a\\"b\\\\":"\\"rows\\":[",'),
    nested_metadata = test_doc("json", extra = '"sourceSystem":{"name":"x","version":"1"},"e":[[{}],{"a":[]}],'),
    duplicate_rows = sub("\\}$", ',"rows":[["z",9,9]]}', test_doc("json")),
    duplicate_rows_first_null = member_doc(json_meta, json_columns, '"rows":null', json_rows_text),
    duplicate_columns = sub("\\}$", paste0(',', json_columns, "}"), test_doc("json")),
    records_after_rows = member_doc(json_columns, json_rows_text, '"records":5,"records":2', json_meta),
    no_rows = member_doc(json_meta, json_columns),
    rows_not_array = member_doc(json_meta, json_columns, '"rows":{"a":1}'),
    no_columns = member_doc(json_meta, json_rows_text),
    empty_columns = member_doc(json_meta, '"columns":[]', json_rows_text),
    nameless_column = member_doc(json_meta, '"columns":[{"label":"x"}]', json_rows_text),
    array_document = paste0("[", test_doc("json"), "]"),
    scalar_rows = test_doc("json", rows = c('["a",1,1.5]', "5", '{"a":1}', '"x"', "null")),
    short_and_long = test_doc("json", rows = c('["a"]', '["b",1,2,3,[4,{"5":6}]]'))
  )
  for (name in names(docs)) {
    for (keep_going in c(FALSE, TRUE)) expect_same_as_whole(docs[[name]], paste(name, keep_going), keep_going = keep_going)
    for (chunk in c(1, 2)) expect_same_as_whole(docs[[name]], paste(name, "chunks of", chunk), chunk = chunk)
    expect_same_as_whole(docs[[name]], paste(name, "skip 1"), skip = 1)
  }
  # members after the rows reach the metadata
  x <- json_outcome(docs$records_after_rows, whole = FALSE)[[1]]
  expect_identical(x$dataset$records, 5L)
  expect_identical(x$report$counts[["records_mismatch"]], 1)
})

test_that("numbers in text columns keep their text, as in NDJSON", {
  rows <- c('[1.50,1,1.5]', '[1E+2,2,2]', "[-0.0,3,3]")
  got <- json_outcome(test_doc("json", rows = rows), whole = FALSE)[[1]]$dataset$data
  cursor <- engine_open_call("text", test_doc("ndjson", rows = rows), "ndjson")
  on.exit(engine_close_call(cursor))
  expect_identical(got, engine_rows_call(cursor)$dataset$data)
  expect_identical(as.vector(got$ID), c("1.50", "1E+2", "-0.0"))
  whole <- json_outcome(test_doc("json", rows = rows), whole = TRUE)[[1]]$dataset$data
  expect_identical(as.vector(whole$ID), c("1.5", "100", "-0"))
})

test_that("malformed documents fail row by row as they fail whole, wherever the fault", {
  doc <- test_doc("json", rows = c('["a",1,1.5]', '["b",null,2]', '["c",3,3]'))
  bad <- list(
    trailing_text = paste0(doc, " x"),
    trailing_brace = paste0(doc, "}"),
    trailing_document = paste0(doc, "\n", doc),
    no_closing_brace = sub("\\}$", "", doc),
    no_closing_bracket = sub("\\]\\}$", "}", doc),
    row_not_closed = sub('["c",3,3]', '["c",3,3', doc, fixed = TRUE),
    rows_without_comma = sub('],["b"', '] ["b"', doc, fixed = TRUE),
    trailing_comma = sub("\\]\\]\\}$", "],]}", doc),
    leading_comma = sub('"rows":[', '"rows":[,', doc, fixed = TRUE),
    bad_literal = sub("null", "nul", doc, fixed = TRUE),
    bad_number = sub("1.5", "1.5.", doc, fixed = TRUE),
    bad_escape = sub('"b"', '"\\x"', doc, fixed = TRUE),
    control_in_string = sub('"b"', '"\t"', doc, fixed = TRUE),
    raw_line_feed_in_string = sub('"c"', '"\n"', doc, fixed = TRUE),
    bad_metadata_before = sub('"name":"T"', '"name":T', doc, fixed = TRUE),
    bad_metadata_after = sub("\\}$", ',"x":[1,}', doc),
    missing_colon_after = sub("\\}$", ',"x" 1}', doc),
    bad_bracket = sub('["b",null,2]', '["b",null,2}', doc, fixed = TRUE),
    bom_inside = paste0(" \ufeff", doc),
    not_array_then_broken = sub('["c",3,3]', '["c",3,', sub('["a",1,1.5]', "7", doc, fixed = TRUE), fixed = TRUE),
    empty = raw(0),
    blanks = " \n "
  )
  for (name in names(bad)) {
    for (keep_going in c(FALSE, TRUE)) {
      got <- expect_same_as_whole(bad[[name]], paste(name, keep_going), keep_going = keep_going)
      expect_type(got, "character")
    }
    expect_same_as_whole(bad[[name]], paste(name, "chunks"), chunk = 1)
  }
  # a row passed over must be valid JSON all the same
  expect_same_as_whole(sub('["a",1,1.5]', '["a",1,1.5.]', doc, fixed = TRUE), "skipped bad row", skip = 1)
  broken <- sub("null", "nul", doc, fixed = TRUE)
  expect_identical(json_outcome(broken, whole = FALSE), sprintf(
    "the document is not valid JSON (invalid literal, expected 'null', byte %d) at line 1: <<%s>>",
    regexpr("nul,", broken) - 1L, '":[["a",1,1.5],["b",nul,2],["c",3,3]]}'))
})

test_that("a document cut short fails as it does whole, at every byte", {
  doc <- gsub(",", ",\n", test_doc("json", extra = '"e":{"a":["x\\"y"]},'))
  for (n in seq_len(nchar(doc) - 1L)) {
    expect_same_as_whole(substr(doc, 1L, n), paste("cut at", n))
  }
})

test_that("a byte order mark and compressed documents read as they read whole", {
  doc <- test_doc("json", rows = c('["a",1,1.5]', '[5,2,2]', '["b",3,3]'))
  cases <- list(bom = c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw(doc)),
                zlib = frame_text(doc), gzip = frame_text(doc, "gzip"), prefix = frame_text(doc, "prefix"),
                gzip_members = frame_text(doc, "gzip_members"),
                gzip_cut = frame_text(sub("\\]\\}$", "", doc), "gzip"),
                gzip_trailing = frame_text(paste0(doc, "x"), "gzip"),
                zlib_damaged = local({ z <- frame_text(doc); z[length(z) - 6L] <- as.raw(0); z }))
  for (name in names(cases)) {
    expect_same_as_whole(cases[[name]], name)
    expect_same_as_whole(cases[[name]], paste(name, "keep going"), keep_going = TRUE)
  }
  # read as .dsjc, a compressed document is found out and read as the document it is
  x <- suppressWarnings(read_dataset_json(cases$gzip, encoding = "dsjc", col_select = "ID"))
  expect_identical(as.vector(x$ID), c("a", "5", "b"))
})

test_that("rows longer than the reader's buffer and many rows from a file read as they read whole", {
  long <- strrep("\u00e9", 700000)
  rows <- c(sprintf('["%s",1,1]', long), sprintf('["s%d",%d,%d.25]', 1:30000, 1:30000, 1:30000),
            sprintf('["%s",2,2]', long))
  doc <- test_doc("json", rows = rows, extra = sprintf('"e":"%s",', long))
  for (chunk in c(Inf, 7000)) {
    got <- json_outcome(doc, whole = FALSE, chunk = chunk, path = TRUE)
    want <- json_outcome(doc, whole = TRUE, chunk = chunk, path = TRUE)
    expect_identical(got, want)
  }
  # the end of the content met at every point of a refill of the reader's buffer
  rows <- sprintf('["s%d",%d,%d.25]', 1:50000, 1:50000, 1:50000)
  for (pad in c(0, 1, 17, 4000, 60000)) {
    doc <- test_doc("json", rows = rows, extra = sprintf('"e":"%s",', strrep("x", pad)))
    expect_identical(json_outcome(doc, whole = FALSE, path = TRUE), json_outcome(doc, whole = TRUE, path = TRUE),
                     info = pad)
  }
  path <- r_write_file(doc, ".json")
  gz <- r_write_file(frame_text(doc, "gzip"), ".json.gz")
  expect_identical(read_dataset_json(gz), read_dataset_json(path))
})

test_that("the CDISC samples read row by row as they read whole", {
  files <- c("sdtm/ae.json", "sdtm/dm.json", "sdtm/lb.json", "sdtm/ts.json", "adam/adsl.json", "adam/adadas.json",
             "i18n/ae.json", "send/bw.json", "extensions/extended_dataset.json")
  for (file in files) {
    path <- testdata_path("cdisc", "v1.1", file)
    for (keep_going in c(FALSE, TRUE)) {
      got <- json_outcome(readBin(path, "raw", file.size(path)), whole = FALSE, keep_going = keep_going)
      want <- json_outcome(readBin(path, "raw", file.size(path)), whole = TRUE, keep_going = keep_going)
      expect_identical(got, want, info = file)
    }
  }
})

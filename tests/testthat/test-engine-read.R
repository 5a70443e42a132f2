# Reading through the engine: options, lossless integer columns, the problems record, physical lines,
# and the same outcome for plain and chunked reads of odd bytes.
engine_rows <- sprintf('["s%d",%d,%s]', 1:9, 1:9, (1:9) / 4)

engine_sources <- function(rows = engine_rows) {
  text <- test_doc("ndjson", rows = rows)
  list(json = r_write_file(test_doc("json", rows = rows), ".json"), ndjson = r_write_file(text, ".ndjson"),
       dsjc = r_write_file(frame_text(text), ".dsjc"), gzip = r_write_file(frame_text(text, "gzip"), ".dsjc"))
}

test_that("col_select, skip and n_max give the rows and columns asked for, in every encoding", {
  whole <- read_dataset_json(text = test_doc("ndjson", rows = engine_rows))
  cases <- list(list(col_select = c("X", "ID"), skip = 0, n_max = Inf, rows = 1:9, cols = c("X", "ID")),
                list(col_select = NULL, skip = 2, n_max = 3, rows = 3:5, cols = c("ID", "N", "X")),
                list(col_select = "N", skip = 7, n_max = Inf, rows = 8:9, cols = "N"),
                list(col_select = NULL, skip = 20, n_max = Inf, rows = integer(), cols = c("ID", "N", "X")),
                list(col_select = c("N", "N"), skip = 0, n_max = 0, rows = integer(), cols = "N"))
  for (kind in names(engine_sources())) {
    path <- engine_sources()[[kind]]
    for (case in cases) {
      info <- paste(kind, paste(case$cols, collapse = ","), case$skip, case$n_max)
      x <- read_dataset_json(path, col_select = case$col_select, skip = case$skip, n_max = case$n_max)
      expect_identical(names(x), case$cols, info = info)
      for (col in case$cols) {
        expect_identical(as.vector(x[[col]]), as.vector(whole[[col]][case$rows]), info = info)
        expect_identical(attributes(x[[col]]), attributes(whole[[col]]), info = info)
      }
      expect_identical(attr(x, "dataset_json")$columns$name, case$cols, info = info)
    }
    expect_error(read_dataset_json(path, col_select = c("N", "NOPE", "ZZ")),
                 "`col_select` names columns the file does not have: NOPE, ZZ", class = "brenvolt_read_error")
  }
})

test_that("chunked reads take the same options", {
  path <- engine_sources()$gzip
  seen <- list()
  read_dataset_json_chunked(path, function(x, pos) {
    seen[[length(seen) + 1L]] <<- list(n = as.vector(x$N), pos = pos, names = names(x))
  }, chunk_size = 2, col_select = "N", skip = 3, n_max = 5)
  expect_identical(lapply(seen, `[[`, "n"), list(4:5, 6:7, 8L))
  expect_identical(vapply(seen, `[[`, 0L, "pos"), c(4L, 6L, 8L))
  expect_identical(unique(unlist(lapply(seen, `[[`, "names"))), "N")
})

test_that("numeric arguments refuse what is not a whole number in range, naming the argument", {
  path <- engine_sources()$ndjson
  bad <- list(list(arg = "chunk_size", value = 3e9), list(arg = "chunk_size", value = Inf),
              list(arg = "chunk_size", value = 0), list(arg = "chunk_size", value = NA),
              list(arg = "chunk_size", value = 2.5), list(arg = "skip", value = -1),
              list(arg = "skip", value = Inf), list(arg = "skip", value = NA_real_),
              list(arg = "n_max", value = -1), list(arg = "n_max", value = NaN), list(arg = "n_max", value = "3"),
              list(arg = "n_max", value = c(1, 2)))
  for (case in bad) {
    args <- list(path, function(x, pos) NULL)
    args[[case$arg]] <- case$value
    expect_error(do.call(read_dataset_json_chunked, args), paste0("`", case$arg, "` must be a whole number"),
                 class = "brenvolt_usage_error", info = paste(case$arg, format(case$value)))
    if (case$arg != "chunk_size") {
      args <- list(path)
      args[[case$arg]] <- case$value
      expect_error(do.call(read_dataset_json, args), paste0("`", case$arg, "` must be a whole number"),
                   class = "brenvolt_usage_error")
    }
  }
  expect_error(read_dataset_json(path, col_select = 1:2), "`col_select` must be NULL or a character vector")
})

test_that("integer columns holding fractions or large values come back exactly, with one warning", {
  rows <- c('["a",1,0]', '["b",2.5,0]', '["c",null,0]', '["d",-7.25,0]', '["e",4,0]')
  path <- r_write_file(test_doc("ndjson", rows = rows), ".ndjson")
  r <- capture_warnings(read_dataset_json(path))
  expect_identical(as.vector(r$value$N), c(1, 2.5, NA, -7.25, 4))
  expect_identical(attr(r$value$N, "dataType"), "integer")
  expect_identical(r$warnings, sprintf(paste0("'%s': 2 value(s) of integer column(s) N had a fractional part; ",
                                              "the column(s) were read as double. See problems()."), path))
  # chunked: a column never changes class between chunks; the error names the col_types that reads it
  err <- expect_error(suppressWarnings(read_dataset_json_chunked(path, function(x, pos) x$N, chunk_size = 1)),
                      class = "brenvolt_read_error")
  expect_match(conditionMessage(err), paste0("column N of the chunk from row 2 holds \"2.5\", which the column's ",
                                             "class in earlier chunks (integer) cannot hold; read it with ",
                                             "`col_types = c(N = \"double\")`."), fixed = TRUE)
  r <- capture_warnings(read_dataset_json_chunked(path, function(x, pos) x$N, chunk_size = 1,
                                                  col_types = c(N = "double")))
  expect_identical(vapply(r$value, typeof, ""), rep("double", 5))
  expect_identical(unlist(r$value), c(1, 2.5, NA, -7.25, 4))
  expect_length(r$warnings, 2L)  # one per chunk that met a fraction

  big <- c('["a",1,0]', '["b",12345678901234,0]', '["c",null,0]', '["d",-3000000000,0]')
  path <- r_write_file(test_doc("ndjson", rows = big), ".ndjson")
  skip_if_not_installed("bit64")
  x <- expect_silent(read_dataset_json(path))
  expect_s3_class(x$N, "integer64")
  expect_identical(as.character(x$N), c("1", "12345678901234", NA, "-3000000000"))
  # without bit64: double, with the count
  src <- brenvolt:::dataset_source(path, NULL, NULL)
  cursor <- engine_open_call("path", path, "ndjson", NULL, 0, FALSE, FALSE, FALSE)
  out <- engine_rows_call(cursor, Inf, NULL)
  # the read labels its columns (attributes from the column descriptions); the values are what counts here
  expect_identical(as.vector(out$dataset$data$N), c(1, 12345678901234, NA, -3e9))
  expect_identical(out$report$overflows, c(N = 2))
  expect_identical(out$report$counts[["int_overflow"]], 2)
  engine_close_call(cursor)
  engine_close_call(cursor)  # twice is harmless
  expect_error(engine_rows_call(cursor, 1, NULL), "the reading cursor is closed")
})

test_that("CDISC ADADAS keeps its 2,158 fractional values, in all three encodings", {
  for (enc in c("json", "ndjson", "dsjc")) {
    path <- testdata_path("cdisc", "v1.1", "adam", paste0("adadas.", enc))
    r <- capture_warnings(read_dataset_json(path))
    expect_match(r$warnings, "2158 value(s) of integer column(s) AVAL, BASE, CHG, PCHG had a fractional part",
                 fixed = TRUE, all = FALSE)
    found <- problems(r$value)
    expect_identical(nrow(found), 2158L)
    expect_identical(unique(found$kind), "int_fraction")
    # each value is the number written in the file
    for (i in c(1L, 500L, 2158L)) {
      expect_identical(as.vector(r$value[[found$column[i]]][found$row[i]]), as.numeric(found$text[i]), info = enc)
    }
    if (enc != "json") expect_identical(found$line, found$row + 1)
  }
})

test_that("problems() records the row, physical line, column, kind and text of every problem", {
  long <- strrep("\u00e9", 40)  # 80 bytes, cut at a character boundary
  rows <- c('["a",1,1]', "", '["b","x",2]', '[5,true,"y"]', '["c"]', "  ", '["d",1,2,3]',
            sprintf('[false,2,3,"%s"]', long))
  text <- test_doc("ndjson", rows = rows, records = 4)
  path <- r_write_file(paste0("\n", text, "\n"), ".ndjson")
  r <- capture_warnings(read_dataset_json(path))
  found <- problems(r$value)
  want <- data.frame(
    row = c(2, 3, 3, 3, 4, 5, 6, 6, NA),
    line = c(5, 6, 6, 6, 7, 9, 10, 10, NA),
    column = c("N", "ID", "N", "X", "N", NA, "ID", NA, NA),
    kind = c("type_mismatch", "number_in_string", "type_mismatch", "type_mismatch", "short_row", "extra_values",
             "bool_in_string", "extra_values", "records_mismatch"),
    text = c('"x"', "5", "true", '"y"', '["c"]', '["d",1,2,3]', "false",
             paste0('[false,2,3,"', strrep("\u00e9", 24), "..."), "records 4, rows 6"),
    stringsAsFactors = FALSE)
  expect_identical(found, want)
  expect_identical(r$warnings, sprintf("'%s': %s. See problems().", path, c(
    "3 value(s) did not match the declared column dataType and were set to NA",
    "1 row(s) had fewer values than there are columns",
    "2 row(s) had more values than there are columns; the extra values were dropped",
    "the file has 6 row(s) but its `records` says 4",
    "1 JSON number(s) in text column(s) ID were read as their text",
    "1 JSON boolean(s) in text column(s) ID were read as their text")))
  expect_identical(problems(data.frame()), found[0, ])
  # the rows of a .json document: the physical line each starts on and the file's own text, as in NDJSON
  x <- suppressWarnings(read_dataset_json(text = test_doc("json", rows = c('[1.50,"x",1]', '\n ["b",2]')),
                                          encoding = "json"))
  expect_identical(problems(x)$line, c(1, 1, 2))
  expect_identical(problems(x)$text, c("1.50", '"x"', '["b",2]'))
  expect_identical(as.vector(x$ID), c("1.50", "b"))
})

test_that("errors give the physical line and its text; keep_going records broken lines instead", {
  rows <- c('["a",1,1]', "", '["b",2', '{"not":"a row"}', '["c",3,3]')
  text <- test_doc("ndjson", rows = rows, records = 4)
  path <- r_write_file(text, ".ndjson")
  expect_error(read_dataset_json(path), sprintf(
    "Failed to read '%s': the row is not valid JSON (unexpected end of data) at line 4: <<[\"b\",2>>", path),
    fixed = TRUE, class = "brenvolt_read_error")
  src <- brenvolt:::dataset_source(path, NULL, NULL)
  ds <- brenvolt:::engine_read(src, keep_going = TRUE, row_lines = TRUE)
  expect_identical(as.vector(ds$data$ID), c("a", "c"))
  expect_identical(ds$row_lines, c(2, 6))
  expect_identical(ds$problems$kind, c("not_json", "not_array"))
  expect_identical(ds$problems$line, c(4, 5))
  expect_identical(ds$problems$row, c(2, 3))
  expect_identical(ds$problems$text, c('["b",2', '{"not":"a row"}'))
  meta <- brenvolt:::engine_metadata(src)
  expect_identical(lengths(meta$data), c(ID = 0L, N = 0L, X = 0L))
  expect_identical(meta$records, 4L)
  expect_error(read_dataset_json(r_write_file(paste0("\n\n{\"a\":", "\n", rows[1]), ".ndjson")),
               "the metadata line is not valid JSON (unexpected end of data) at line 3: <<{\"a\":>>", fixed = TRUE)
})

test_that("NUL bytes, a byte order mark and CR-only line ends give the same outcome read whole or in chunks", {
  text <- test_doc("ndjson", rows = engine_rows[1:3])
  bytes <- charToRaw(text)
  nl <- which(bytes == charToRaw("\n"))
  cases <- list(
    bom = list(bytes = c(as.raw(c(0xef, 0xbb, 0xbf)), bytes), rows = 3L),
    crlf = list(bytes = charToRaw(gsub("\n", "\r\n", text)), rows = 3L),
    cr_only = list(bytes = charToRaw(gsub("\n", "\r", text)), error = "lines end in a carriage return alone"),
    nul_line = list(bytes = c(bytes[seq_len(nl[2])], as.raw(rep(0, 9)), bytes[-seq_len(nl[2] + 9)]),
                    error = "at line 3: <<\\0\\0\\0\\0\\0\\0\\0\\0\\0"),
    nul_tail = list(bytes = c(bytes, as.raw(c(0x0a, rep(0, 4096)))), error = "at line 5: <<\\0\\0"))
  for (kind in names(cases)) {
    case <- cases[[kind]]
    for (ext in c(".ndjson", ".dsjc")) {
      path <- r_write_file(if (ext == ".dsjc") memCompress(case$bytes, "gzip") else case$bytes, ext)
      plain <- tryCatch(read_dataset_json(path), error = conditionMessage)
      chunked <- tryCatch(do.call(rbind, read_dataset_json_chunked(path, function(x, pos) x, chunk_size = 2)),
                          error = conditionMessage)
      if (is.null(case$error)) {
        expect_identical(nrow(plain), case$rows, info = paste(kind, ext))
        rownames(chunked) <- NULL
        expect_identical(lapply(chunked, as.vector), lapply(plain, as.vector), info = paste(kind, ext))
      } else {
        expect_match(plain, case$error, fixed = TRUE, info = paste(kind, ext))
        expect_identical(chunked, plain, info = paste(kind, ext))
      }
    }
  }
})

test_that("paths that are not regular files are refused before they are opened", {
  skip_on_os("windows")
  fifo <- file.path(tempdir(), "engine-fifo.ndjson")
  unlink(fifo)
  if (system2("mkfifo", fifo, stdout = FALSE, stderr = FALSE) != 0 || !file.exists(fifo)) skip("no mkfifo")
  on.exit(unlink(fifo))
  expect_error(read_dataset_json(fifo), "is not a regular file (it is a fifo)", fixed = TRUE,
               class = "brenvolt_read_error")
  expect_error(read_dataset_json_chunked(fifo, identity), "is not a regular file", class = "brenvolt_read_error")
  if (file.exists("/dev/zero")) {
    expect_error(read_dataset_json("/dev/zero", encoding = "dsjc"), "it is a device", class = "brenvolt_read_error")
  }
})

test_that("a file with many columns and no rows costs no string cache per column", {
  n <- 100000L
  cols <- sprintf('{"itemOID":"I%d","name":"C%d","label":"c","dataType":"string"}', seq_len(n), seq_len(n))
  text <- test_doc("ndjson", rows = character(), records = 0, columns = paste0("[", paste(cols, collapse = ","), "]"))
  path <- r_write_file(frame_text(text), ".dsjc")
  x <- read_dataset_json(path)
  expect_identical(dim(x), c(0L, n))
  expect_identical(dim(read_dataset_json(text = text, encoding = "ndjson")), c(0L, n))
})

test_that("a long read reports its progress in input bytes, and only where asked", {
  rows <- sprintf('["r%d",%d,%d]', seq_len(140000), seq_len(140000), seq_len(140000))
  path <- r_write_file(frame_text(test_doc("ndjson", rows = rows)), ".dsjc")
  src <- brenvolt:::dataset_source(path, NULL, NULL)
  seen <- list()
  ds <- brenvolt:::engine_read(src, progress = function(done, total) seen[[length(seen) + 1L]] <<- c(done, total))
  expect_length(ds$data$N, 140000L)
  expect_length(seen, 2L)  # every 65,536 rows
  expect_true(all(vapply(seen, `[`, 0, 2) == file.size(path)))
  expect_true(seen[[1]][1] > 0 && seen[[1]][1] <= seen[[2]][1] && seen[[2]][1] <= file.size(path))
  expect_identical(ds$consumed, c(file.size(path), file.size(path)))
  # not in a session that is not interactive, nor when turned off
  expect_null(brenvolt:::read_progress(src))
  old <- options(brenvolt.progress = FALSE)
  on.exit(options(old))
  expect_null(brenvolt:::read_progress(src))
})

test_that("a row count that differs from records is reported by plain and chunked reads alike", {
  for (ext in c(".ndjson", ".json", ".dsjc")) {
    rows <- engine_rows[1:3]
    content <- switch(ext, .ndjson = test_doc("ndjson", rows = rows, records = 5),
                      .json = test_doc("json", rows = rows, records = 5),
                      .dsjc = frame_text(test_doc("ndjson", rows = rows, records = 5), "gzip"))
    path <- r_write_file(content, ext)
    want <- sprintf("'%s': the file has 3 row(s) but its `records` says 5. See problems().", path)
    expect_identical(capture_warnings(read_dataset_json(path))$warnings, want, info = ext)
    expect_identical(capture_warnings(read_dataset_json_chunked(path, function(x, pos) NULL, chunk_size = 2))$warnings,
                     want, info = ext)
    # a read that stops early cannot tell, and says nothing
    expect_identical(capture_warnings(read_dataset_json(path, n_max = 2))$warnings, character(), info = ext)
  }
})

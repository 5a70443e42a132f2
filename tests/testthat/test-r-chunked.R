chunk_rows <- function(n) sprintf('["s%d",%d,%s]', seq_len(n), seq_len(n), seq_len(n) / 4)

collect_chunks <- function(path, size, ...) {
  seen <- list()
  read_dataset_json_chunked(path, function(x, pos) {
    seen[[length(seen) + 1L]] <<- list(x = x, pos = pos)
    NULL
  }, chunk_size = size, ...)
  seen
}

test_that("NDJSON and compressed files come in chunks that add up to the whole", {
  text <- r_doc_ndjson(rows = chunk_rows(25))
  whole <- read_dataset_json(text = text)
  sources <- list(ndjson = r_write_file(paste0(text, "\n"), ".ndjson"),
                  crlf_blank = r_write_file(gsub("\n", "\r\n\r\n", text), ".ndjson"),
                  gzip = r_write_file(r_gzip(text), ".dsjc"),
                  zlib = r_write_file(r_zlib(text), ".dsjc"),
                  prefix = r_write_file(c(as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0)), r_zlib(text)), ".dsjc"))
  for (kind in names(sources)) {
    seen <- collect_chunks(sources[[kind]], 10)
    expect_identical(vapply(seen, function(s) s$pos, 0L), c(1L, 11L, 21L), info = kind)
    expect_identical(vapply(seen, function(s) nrow(s$x), 0L), c(10L, 10L, 5L), info = kind)
    joined <- do.call(rbind, lapply(seen, function(s) s$x))
    rownames(joined) <- NULL
    expect_identical(lapply(joined, as.vector), lapply(whole, as.vector), info = kind)
    expect_identical(attributes(seen[[3]]$x$X), attributes(whole$X), info = kind)
    expect_identical(dataset_metadata(seen[[2]]$x), dataset_metadata(whole), info = kind)
  }
})

test_that("callback values are collected; FALSE stops; a file without rows gives one empty chunk", {
  path <- r_write_file(r_doc_ndjson(rows = chunk_rows(7)), ".ndjson")
  sums <- read_dataset_json_chunked(path, function(x, pos) sum(x$N), chunk_size = 3)
  expect_identical(sums, list(6L, 15L, 7L))
  calls <- 0L
  read_dataset_json_chunked(path, function(x, pos) {
    calls <<- calls + 1L
    FALSE
  }, chunk_size = 3)
  expect_identical(calls, 1L)
  empty <- r_write_file(r_doc_ndjson(rows = character()), ".ndjson")
  seen <- collect_chunks(empty, 5)
  expect_length(seen, 1L)
  expect_identical(nrow(seen[[1]]$x), 0L)
  exact <- collect_chunks(r_write_file(r_doc_ndjson(rows = chunk_rows(6)), ".ndjson"), 3)
  expect_identical(vapply(exact, function(s) nrow(s$x), 0L), c(3L, 3L))
})

test_that("errors give the file's physical line numbers; warnings come per chunk; JSON comes in chunks too", {
  rows <- chunk_rows(12)
  rows[[9]] <- '["bad",'
  path <- r_write_file(r_doc_ndjson(rows = rows), ".ndjson")
  err <- expect_error(collect_chunks(path, 4), class = "brenvolt_read_error")
  expect_match(conditionMessage(err), "the row is not valid JSON (unexpected end of data) at line 10: <<[\"bad\",>>",
               fixed = TRUE)
  rows <- chunk_rows(6)
  rows[c(2, 5)] <- '["x","y",1]'
  path <- r_write_file(r_doc_ndjson(rows = rows), ".ndjson")
  r <- capture_warnings(collect_chunks(path, 3))
  expect_identical(r$warnings, rep(sprintf("'%s': 1 value(s) did not match the declared column dataType and were set to NA. See problems().", path), 2))
  json <- r_write_file(r_doc_json(rows = chunk_rows(5)), ".json")
  seen <- collect_chunks(json, 2)
  expect_identical(vapply(seen, function(s) s$pos, 0L), c(1L, 3L, 5L))
  expect_identical(do.call(c, lapply(seen, function(s) as.vector(s$x$N))), 1:5)
  expect_error(read_dataset_json_chunked(path, identity, chunk_size = 0), "`chunk_size`")
})

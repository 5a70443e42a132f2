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
  text <- test_doc("ndjson", rows = chunk_rows(25))
  whole <- read_dataset_json(text = text)
  sources <- list(ndjson = r_write_file(paste0(text, "\n"), ".ndjson"),
                  crlf_blank = r_write_file(gsub("\n", "\r\n\r\n", text), ".ndjson"),
                  gzip = r_write_file(frame_text(text, "gzip"), ".dsjc"),
                  zlib = r_write_file(frame_text(text), ".dsjc"),
                  prefix = r_write_file(frame_text(text, "prefix"), ".dsjc"))
  for (kind in names(sources)) {
    seen <- collect_chunks(sources[[kind]], 10)
    expect_identical(vapply(seen, function(s) s$pos, 0L), c(1L, 11L, 21L), info = kind)
    expect_identical(vapply(seen, function(s) nrow(s$x), 0L), c(10L, 10L, 5L), info = kind)
    joined <- do.call(rbind, lapply(seen, function(s) s$x))
    rownames(joined) <- NULL
    expect_identical(lapply(joined, as.vector), lapply(whole, as.vector), info = kind)
    expect_identical(attributes(seen[[3]]$x$X), attributes(whole$X), info = kind)
    # each chunk's records are its own rows, as writing it would give them
    expect_identical(dataset_metadata(seen[[2]]$x), modifyList(dataset_metadata(whole), list(records = 10L)),
                     info = kind)
  }
})

test_that("callback values are collected; FALSE stops; a file without rows gives one empty chunk", {
  path <- r_write_file(test_doc("ndjson", rows = chunk_rows(7)), ".ndjson")
  sums <- read_dataset_json_chunked(path, function(x, pos) sum(x$N), chunk_size = 3)
  expect_identical(sums, list(6L, 15L, 7L))
  calls <- 0L
  read_dataset_json_chunked(path, function(x, pos) {
    calls <<- calls + 1L
    FALSE
  }, chunk_size = 3)
  expect_identical(calls, 1L)
  empty <- r_write_file(test_doc("ndjson", rows = character()), ".ndjson")
  seen <- collect_chunks(empty, 5)
  expect_length(seen, 1L)
  expect_identical(nrow(seen[[1]]$x), 0L)
  exact <- collect_chunks(r_write_file(test_doc("ndjson", rows = chunk_rows(6)), ".ndjson"), 3)
  expect_identical(vapply(exact, function(s) nrow(s$x), 0L), c(3L, 3L))
})

test_that("errors give the file's physical line numbers; warnings come per chunk; JSON comes in chunks too", {
  rows <- chunk_rows(12)
  rows[[9]] <- '["bad",'
  path <- r_write_file(test_doc("ndjson", rows = rows), ".ndjson")
  err <- expect_error(collect_chunks(path, 4), class = "brenvolt_read_error")
  expect_match(conditionMessage(err), "the row is not valid JSON (unexpected end of data) at line 10: <<[\"bad\",>>",
               fixed = TRUE)
  rows <- chunk_rows(6)
  rows[c(2, 5)] <- '["x","y",1]'
  path <- r_write_file(test_doc("ndjson", rows = rows), ".ndjson")
  r <- capture_warnings(collect_chunks(path, 3))
  expect_identical(r$warnings, rep(sprintf("'%s': 1 value(s) did not match the declared column dataType and were set to NA. See problems().", path), 2))
  json <- r_write_file(test_doc("json", rows = chunk_rows(5)), ".json")
  seen <- collect_chunks(json, 2)
  expect_identical(vapply(seen, function(s) s$pos, 0L), c(1L, 3L, 5L))
  expect_identical(do.call(c, lapply(seen, function(s) as.vector(s$x$N))), 1:5)
  expect_error(read_dataset_json_chunked(path, identity, chunk_size = 0), "`chunk_size`")
})

test_that("a date column has one class in every chunk: the first chunk decides, nothing is lost", {
  dcols <- paste0('[{"itemOID":"IT.T.D","name":"D","label":"D","dataType":"date","targetDataType":"integer"},',
                  '{"itemOID":"IT.T.M","name":"M","label":"M","dataType":"datetime","targetDataType":"integer"}]')
  row <- function(d, m) sprintf('[%s,%s]', d, m)
  q <- function(x) ifelse(x == "null", x, paste0('"', x, '"'))
  read_chunks <- function(d, m, ...) {
    path <- r_write_file(test_doc("ndjson", columns = dcols, rows = row(q(d), q(m))), ".ndjson")
    collect_chunks(path, 2, ...)
  }
  classes <- function(seen, col) vapply(seen, function(s) class(s$x[[col]])[[1L]], "")
  values <- function(seen, col) unlist(lapply(seen, function(s) as.character(s$x[[col]])))
  full <- c("2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05")
  minutes <- c("2024-01-02T10:00", "2024-01-02T11:00", "2024-01-02T12:00", "2024-01-02T13:00")
  # every value converts: dates in every chunk, in the form of the first
  seen <- read_chunks(full, minutes)
  expect_identical(classes(seen, "D"), c("Date", "Date"))
  expect_identical(classes(seen, "M"), c("POSIXct", "POSIXct"))
  expect_identical(attr(seen[[2]]$x$M, "iso8601"), attr(seen[[1]]$x$M, "iso8601"))
  # a first chunk that stays text keeps the column text in every chunk, with one message
  partial <- c("2024-07", "2024-01-03", "2024-01-04", "2024-01-05")
  msgs <- character()
  seen <- withCallingHandlers(read_chunks(partial, minutes), brenvolt_kept_as_text = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(msgs, "Column D is kept as text: \"2024-07\" is not a date R's Date class holds exactly.\n")
  expect_identical(classes(seen, "D"), c("character", "character"))
  expect_identical(values(seen, "D"), partial)
  # missing values in a chunk follow the decision, and keep the form of the first chunk
  seen <- read_chunks(c("null", "null", full[3:4]), c(minutes[1:2], "null", "null"))
  expect_identical(classes(seen, "D"), c("Date", "Date"))
  expect_identical(values(seen, "D"), c(NA, NA, full[3:4]))
  expect_identical(attr(seen[[2]]$x$M, "iso8601"), attr(seen[[1]]$x$M, "iso8601"))
  # dates = FALSE: text throughout
  seen <- read_chunks(full, minutes, dates = FALSE)
  expect_identical(classes(seen, "D"), c("character", "character"))
  # a later chunk that cannot follow stops the read, naming the column, the chunk and the value
  cases <- list(
    list(c(full[1:2], "2024-07", full[4]), minutes,
         "column D of the chunk from row 3: \"2024-07\" is not a date R's Date class holds exactly. Earlier chunks gave the column as Date"),
    list(full, c(minutes[1:2], "2024-01-02T12:00:30", "2024-01-02T13:00:30"),
         "column M of the chunk from row 3: \"2024-01-02T12:00:30\" is in another form than the values of the first chunk. Earlier chunks gave the column as POSIXct"))
  for (case in cases) {
    err <- expect_error(read_chunks(case[[1L]], case[[2L]]), class = "brenvolt_read_error")
    expect_match(conditionMessage(err), case[[3L]], fixed = TRUE)
    expect_match(conditionMessage(err), sprintf("read with `col_types = c(%s = \"character\")` (or `dates = FALSE`) to keep every chunk's text.",
                                                substr(case[[3L]], 8L, 8L)), fixed = TRUE)
  }
})

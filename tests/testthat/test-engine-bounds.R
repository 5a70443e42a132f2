# Hostile inputs: small files that claim, or inflate to, far more than they hold. Each runs where a
# regression would hang or take all memory: in a child with limits, or interrupted by a signal.

# Compressed content made of parts, each part a gzip member: `head` and `tail` as given, and between
# them `blocks` times `block_mib` MiB of `filler`. A few MB on disk for gigabytes of content.
inflating_file <- function(head, filler, blocks, tail = "", block_mib = 64L) {
  block <- frame_text(strrep(filler, (block_mib * 1048576) %/% nchar(filler)), "gzip")
  path <- tempfile(fileext = ".dsjc")
  con <- file(path, "wb")
  if (nzchar(head)) writeBin(frame_text(head, "gzip"), con)
  for (i in seq_len(blocks)) writeBin(block, con)
  if (nzchar(tail)) writeBin(frame_text(tail, "gzip"), con)
  close(con)
  path
}

ndjson_head <- function(records = 2) paste0(test_doc("ndjson", rows = character(), records = records), "\n")

# Runs `code` in a child R, sends it SIGINT `delay` seconds after it starts the call, and returns what
# it printed: "interrupted" when the interrupt stopped the call, or a note that it did not answer
# within `answer` seconds (then the child is ended).
interrupted_child <- function(code, delay = 1, answer = 5) {
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("timeout")), "no timeout command")
  started <- tempfile()
  result <- tempfile()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(started, result, script)))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(brenvolt))",
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(started)),
               sprintf("r <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted',", code),
               "              error = function(e) conditionMessage(e))",
               sprintf("writeLines(r, %s)", deparse(result))), script)
  system2("timeout", c("120", shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla", shQuote(script)),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  for (i in 1:600) if (length(readLines_quiet(started))) break else Sys.sleep(0.1)
  pid <- as.integer(readLines_quiet(started))
  if (!length(pid)) return("the child did not start")
  Sys.sleep(delay)
  tools::pskill(pid, tools::SIGINT)
  for (i in seq_len(answer * 10)) {
    if (length(out <- readLines_quiet(result))) return(out)
    Sys.sleep(0.1)
  }
  tools::pskill(pid, tools::SIGKILL)
  "no answer to the interrupt"
}
readLines_quiet <- function(path) if (file.exists(path)) suppressWarnings(readLines(path)) else character()

test_that("`records` is a hint: a small file claiming 10^12 rows reads and validates in little memory", {
  # the random label keeps the file from compressing: about 0.8 MB that once sized 2e8 rows
  set.seed(1)
  label <- paste(sample(c(letters, LETTERS, 0:9), 1.2e6, replace = TRUE), collapse = "")
  text <- test_doc("ndjson", records = "1000000000000", extra = sprintf('"studyOID":"%s",', label))
  path <- r_write_file(frame_text(text), ".dsjc")
  for (call in c("x <- read_dataset_json(p); stopifnot(nrow(x) == 2L)",
                 "v <- validate_dataset_json(p); stopifnot(any(grepl('records', v$message)))",
                 "n <- 0; read_dataset_json_chunked(p, function(x, pos) n <<- n + nrow(x), chunk_size = 1e9); stopifnot(n == 2)")) {
    out <- run_limited_child(c(sprintf("p <- %s", deparse(path)), call, "cat('ok\\n')"),
                             prefix = "ulimit -v 900000;", seconds = 120)
    expect_identical(out$status, 0L, info = paste(call, paste(out$output, collapse = "\n")))
  }
})

test_that("a row longer than the line limit is an error naming its line", {
  path <- r_write_file(frame_text(paste0(ndjson_head(1), '["', strrep("a", 1.5 * 1048576), '",1,2]\n')), ".dsjc")
  old <- options(brenvolt.line_limit = 1048576)
  on.exit(options(old))
  expect_error(read_dataset_json(path), "line 2 is longer than 1 MiB", fixed = TRUE)
  options(brenvolt.line_limit = 4 * 1048576)
  expect_identical(nchar(read_dataset_json(path)$ID), as.integer(1.5 * 1048576))
  options(brenvolt.line_limit = 10)
  expect_error(read_dataset_json(path), "brenvolt.line_limit", fixed = TRUE)
})

test_that("blank space between rows is passed over, not held: 2 GiB of spaces in a chunked read", {
  path <- inflating_file(ndjson_head(), " ", 32L, tail = '\n["a",1,1.5]\n["b",null,2]\n')
  expect_lt(file.size(path), 4e6)
  out <- run_limited_child(c(sprintf("p <- %s", deparse(path)),
                             "n <- 0; read_dataset_json_chunked(p, function(x, pos) n <<- n + nrow(x), chunk_size = 100)",
                             "stopifnot(n == 2); cat('ok\\n')"),
                           prefix = "ulimit -v 900000;", seconds = 300)
  expect_identical(out$status, 0L, info = paste(out$output, collapse = "\n"))
})

test_that("Ctrl-C is answered in every loop that can run long", {
  blank <- inflating_file(ndjson_head(), "\n", 128L)           # 8 GiB of line feeds
  broken <- inflating_file(ndjson_head(), "x\n", 32L)          # 2 GiB of lines that do not parse
  rows <- inflating_file(ndjson_head(), '["a",1,1.5]\n', 32L)  # 2 GiB of rows
  spaces <- inflating_file(ndjson_head(), " ", 128L)           # one line of 8 GiB of blanks
  damaged <- inflating_file(paste0(ndjson_head(), "x\n"), "\n", 128L, tail = "x")
  cases <- list(
    c("blank lines", sprintf("read_dataset_json(%s)", deparse(blank))),
    c("blank lines before the metadata", sprintf("validate_dataset_json(%s)", deparse(inflating_file("", "\n", 128L)))),
    c("validation of blank lines", sprintf("validate_dataset_json(%s)", deparse(blank))),
    c("lines that do not parse", sprintf("validate_dataset_json(%s)", deparse(broken))),
    c("skipped rows", sprintf("read_dataset_json(%s, skip = 1e12)", deparse(rows))),
    c("a growing line of blanks", sprintf("read_dataset_json_chunked(%s, function(x, pos) NULL, chunk_size = 100)", deparse(spaces))),
    c("inflation after a damaged row", sprintf("read_dataset_json(%s)", deparse(damaged))))
  for (case in cases) {
    expect_identical(interrupted_child(case[[2]]), "interrupted", info = case[[1]])
  }
})

test_that("the line limit holds NDJSON lines only: a compressed one-line document over it reads as the document", {
  rows <- sprintf('["%s",%d,1.5]', sprintf("%06d", 1:120000), 1:120000)
  doc <- test_doc("json", rows = rows, columns = sub('"length":4', '"length":6', r_doc_columns))
  expect_gt(nchar(doc), 1.5 * 1048576)
  old <- options(brenvolt.line_limit = 1048576)
  on.exit(options(old))
  gz <- r_write_file(frame_text(doc, "gzip"), ".json.gz")
  for (input in list(gz, frame_text(doc, "zlib"), r_write_file(doc, ".json"))) {
    x <- read_dataset_json(input)
    expect_identical(nrow(x), 120000L)
    expect_identical(x$N[120000], 120000L)
  }
  expect_identical(dataset_metadata(gz)$records, 120000L)
  expect_false(any(validate_dataset_json(gz)$severity == "error"))
  # the same text as NDJSON: its row line is over the limit
  nd <- r_write_file(frame_text(paste0(ndjson_head(1), "[", strrep('"a",', 300000), '"a"]\n')), ".dsjc")
  expect_error(read_dataset_json(nd), "line 2 is longer than 1 MiB", fixed = TRUE)
})

test_that("a long row is read or refused as a short row of the same shape is, its tree kept small", {
  ones <- function(k) paste(rep("1", k), collapse = ",")
  k <- 600000  # over a MiB of text: such rows are scanned before they are parsed
  cases <- list(
    extra_values = c(paste0('["a",', ones(k), "]"), '["a",1,1,1,1]'),
    bad_literal = c(paste0('["a",', ones(k), ",x,1]"), '["a",1,1,x,1]'),
    trailing_comma = c(paste0('["a",', ones(k), ",]"), '["a",1,1,]'),
    unclosed = c(paste0('["a",', ones(k)), '["a",1,1'),
    content_after = c(paste0('["a",', ones(k), "] x"), '["a",1,1] x'),
    wrong_bracket = c(paste0('["a",', ones(k), "}"), '["a",1,1}'),
    empty_member = c(paste0('["a",', ones(k), ',{"k":}]'), '["a",1,{"k":}]'),
    deep_unclosed = c(strrep("[", 2e6), "[[[["),
    deep = c(paste0("[", strrep("[", 1e6), strrep("]", 1e6), ",1,2]"), "[[[]],1,2]"),
    nested_many = c(paste0("[[", ones(k), "],1,2]"), "[[1,1],1,2]"))
  outcome <- function(line, threads = 1L) {
    text <- paste0(ndjson_head(1), line, "\n")
    r <- tryCatch(suppressWarnings(read_dataset_json(text = text, threads = threads)),
                  error = function(e) sub(" at line 2: .*", "", conditionMessage(e)))
    if (is.character(r)) r else list(values = lapply(r, as.vector), problems = problems(r)[c("row", "column", "kind")])
  }
  withr::local_options(brenvolt.threads_beyond_cores = TRUE)
  # 128 MiB of `1,` on one line: a tree of every value would take over a GB
  path <- inflating_file(paste0(ndjson_head(1), '["a",'), "1,", 2L, tail = "1]\n")
  out <- run_limited_child(c(sprintf("p <- %s", deparse(path)),
                             "x <- suppressWarnings(read_dataset_json(p)); stopifnot(problems(x)$kind == 'extra_values')",
                             "v <- validate_dataset_json(p); stopifnot(any(grepl('more values', v$message)))",
                             "cat('ok\\n')"), prefix = "ulimit -v 900000;", seconds = 120)
  expect_identical(out$status, 0L, info = paste(out$output, collapse = "\n"))
  for (name in names(cases)) {
    line <- cases[[name]]
    expect_gt(nchar(line[[1]]), 1048576)
    expected <- outcome(line[[2]])
    expect_identical(outcome(line[[1]]), expected, label = name)
    expect_identical(outcome(line[[1]], threads = 2L), expected, label = paste(name, "threads"))
  }
})

# Reads with worker threads give what one thread gives: values, warnings, problems() and errors.
# Batches are made tiny (option brenvolt.read_batch, in bytes) so that rows meet their edges.

thread_counts <- c(2L, 3L, 7L)
# counts beyond this machine's cores too: results must not depend on them
withr::local_options(brenvolt.threads_beyond_cores = TRUE)
batch_sizes <- c(1, 150, 4096)

# What a call gives: its value, its warnings and messages in order, or its error.
outcome <- function(expr) {
  said <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) structure(list(conditionMessage(e)), class = "failed")),
    warning = function(w) {
      said <<- c(said, paste("warning:", conditionMessage(w)))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      said <<- c(said, paste("message:", conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
  list(value = value, problems = if (is.data.frame(value)) problems(value), said = said)
}

# `run(threads)` at one thread, then at every thread count and batch size, each the same.
expect_same_across_threads <- function(run, label, batches = batch_sizes, counts = thread_counts) {
  expected <- withr::with_options(list(brenvolt.read_batch = NULL), outcome(run(1L)))
  for (batch in batches) {
    for (threads in counts) {
      got <- withr::with_options(list(brenvolt.read_batch = batch), outcome(run(threads)))
      expect_identical(got, expected, label = sprintf("%s, %d threads, batches of %g bytes", label, threads, batch))
    }
  }
  invisible(expected)
}

threads_columns <- paste0(
  '[{"itemOID":"IT.ID","name":"ID","label":"Id","dataType":"string"},',
  '{"itemOID":"IT.N","name":"N","label":"N","dataType":"integer"},',
  '{"itemOID":"IT.D","name":"D","label":"D","dataType":"decimal","targetDataType":"decimal"},',
  '{"itemOID":"IT.X","name":"X","label":"X","dataType":"double"},',
  '{"itemOID":"IT.B","name":"B","label":"B","dataType":"boolean"},',
  '{"itemOID":"IT.DT","name":"DT","label":"DT","dataType":"date"},',
  '{"itemOID":"IT.BIG","name":"BIG","label":"BIG","dataType":"integer"}]')

# Rows of every column type with every kind of problem: type mismatches, bad and odd decimals,
# fractions in an integer column, an integer beyond R's integer at a late row (its column widens
# after hundreds of rows are stored), short and long rows, blank lines and, when `broken`, lines
# that are no row arrays.
threads_rows <- function(n, seed, broken = FALSE) {
  set.seed(seed)
  pick <- function(...) sample(c(...), 1L)
  rows <- character()
  for (i in seq_len(n)) {
    cells <- c(
      pick('"a"', '"bb"', '"\\u00e9t\\u00e9"', 'null', '"x,y]"', '""', '12', 'true'),
      pick(as.character(sample(-99:99, 1L)), 'null', '"7"', '2.5'),
      pick('"1.25"', '"-3"', 'null', '"abc"', '2.5', '"1e999"'),
      pick('1e300', '-0.5', 'null', '"x"', '3'),
      pick('true', 'false', 'null', '1'),
      pick('"2024-01-02"', 'null', '"2024-13-45"'),
      if (i == n - 3L) "3000000000" else as.character(i))
    shape <- runif(1L)
    if (shape < 0.03) cells <- cells[-length(cells)]
    if (shape > 0.97) cells <- c(cells, '"more"')
    rows <- c(rows, paste0("[", paste(cells, collapse = ","), "]"))
    if (runif(1L) < 0.04) rows <- c(rows, pick("", "  ", "\t"))
    if (broken && runif(1L) < 0.03) rows <- c(rows, pick('[1,2', '{"a":1}', 'nope', '"text"'))
  }
  rows
}

threads_content <- function(as, seed, n = 300L, broken = FALSE) {
  test_doc(as, rows = threads_rows(n, seed, broken), records = n, columns = threads_columns)
}

test_that("reads of random content are the same at every thread count and batch size", {
  for (as in c("ndjson", "zlib", "gzip")) {
    content <- threads_content(as, seed = match(as, c("ndjson", "zlib", "gzip")))
    arg <- if (is.raw(content)) list(content) else list(text = content)
    cases <- list(
      whole = list(),
      window = list(skip = 7, n_max = 23),
      tail = list(skip = 290),
      selected = list(col_select = c("BIG", "ID")),
      text_decimals = list(decimals = "character", dates = FALSE),
      none = list(n_max = 0))
    for (name in names(cases)) {
      got <- expect_same_across_threads(function(threads) {
        do.call(read_dataset_json, c(arg, cases[[name]], list(threads = threads)))
      }, paste(as, name))
      expect_false(inherits(got$value, "failed"))
    }
  }
})

test_that("chunked reads and validation are the same at every thread count and batch size", {
  path <- withr::local_tempfile(fileext = ".dsjc")
  writeBin(threads_content("zlib", seed = 11), path)
  for (chunk_size in c(1L, 13L, 1000L)) {
    expect_same_across_threads(function(threads) {
      chunks <- read_dataset_json_chunked(path, function(x, pos) list(pos = pos, x = x, problems = problems(x)),
                                          chunk_size = chunk_size, skip = 3, threads = threads)
    }, paste("chunks of", chunk_size))
  }
  for (as in c("ndjson", "gzip")) {
    content <- threads_content(as, seed = 12, broken = TRUE)
    arg <- if (is.raw(content)) list(content) else list(text = content)
    found <- expect_same_across_threads(function(threads) do.call(validate_dataset_json, c(arg, threads = threads)),
                                        paste("validation of", as))
    expect_true(any(grepl("not valid JSON|not an array", found$value$message)))
  }
})

test_that("a read fails where one thread fails, whatever the threads read ahead", {
  rows <- threads_rows(200L, seed = 21)
  bad <- function(at, line) append(rows, line, after = at)
  zlib <- function(rows) test_doc("zlib", rows = rows, columns = threads_columns)
  cases <- list(
    not_json = test_doc("ndjson", rows = bad(150L, "[1,"), columns = threads_columns),
    not_array = test_doc("ndjson", rows = bad(3L, '{"a":1}'), columns = threads_columns),
    # a NUL in a string is refused by R when the row is stored, before the broken line after it
    nul_then_broken = test_doc("ndjson", rows = bad(60L, c('["\\u0000",1,null,null,null,null,1]', "[")),
                               columns = threads_columns),
    compressed = zlib(bad(100L, "[1,")),
    cut_short = head(zlib(rows), -200),
    broken_then_cut = head(zlib(bad(20L, "[1,")), -200))
  for (name in names(cases)) {
    content <- cases[[name]]
    arg <- if (is.raw(content)) list(content) else list(text = content)
    got <- expect_same_across_threads(function(threads) do.call(read_dataset_json, c(arg, threads = threads)), name)
    expect_s3_class(got$value, "failed")
  }
})

test_that("every CDISC sample reads and validates the same at every thread count", {
  samples <- list.files(test_path("fixtures", "cdisc"), pattern = "[.](json|ndjson|dsjc)([.]gz)?$", recursive = TRUE)
  for (rel in sub("[.]gz$", "", samples)) {
    path <- testdata_path("cdisc", rel)
    for (run in list(read_dataset_json, validate_dataset_json)) {
      expect_same_across_threads(function(threads) run(path, threads = threads), rel, batches = 2000, counts = c(2L, 7L))
    }
  }
})

test_that("the thread count is checked and taken from the option", {
  text <- test_doc("ndjson")
  expect_error(read_dataset_json(text = text, threads = 0), "`threads` must be a whole number between 1 and 1024",
               class = "brenvolt_usage_error")
  expect_error(validate_dataset_json(text = text, threads = 2.5), "`threads` must be a whole number")
  expect_error(read_dataset_json_chunked(test_path("fixtures/cdisc/v1.1/sdtm/ae.ndjson"), identity, threads = NA),
               "`threads` must be a whole number")
  withr::local_options(brenvolt.threads = 3L, brenvolt.read_batch = 1)
  expect_identical(read_dataset_json(text = text), read_dataset_json(text = text, threads = 1))
})

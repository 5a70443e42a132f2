# Progress bars: on standard error when asked, nowhere by default in a session that is not
# interactive, and never a change to what is written or found.

# Runs R code (or the installed command line, with `args`) in a child Rscript, standard output and
# standard error apart. cli draws every update at once there (no delay, a tick of 1 ms), so that a
# short job shows its bar whenever one is wanted.
run_progress_child <- function(code = NULL, args = NULL) {
  skip_on_os("windows")
  skip_if_not_installed("cli")
  profile <- tempfile(fileext = ".R")
  writeLines("options(cli.progress_show_after = 0)", profile)
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(profile, out, err)))
  if (is.null(args)) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script), add = TRUE)
    writeLines(c("suppressPackageStartupMessages(library(brenvolt))", code), script)
    args <- shQuote(script)
  } else {
    args <- c(shQuote(system.file("bin", "brenvolt", package = "brenvolt")), args)
  }
  env <- c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))),
           paste0("R_PROFILE_USER=", shQuote(profile)), "CLI_TICK_TIME=1")
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), args, stdout = out, stderr = err,
                                     env = env))
  list(status = status, out = readLines(out), err = readLines(err))
}

# A dataset of some thousands of rows in .ndjson and .json, written with defaults (no bar).
progress_files <- function() {
  x <- data.frame(USUBJID = sprintf("S-%05d", 1:20000), AVAL = (1:20000) / 8, N = 1:20000)
  files <- c(ndjson = tempfile(fileext = ".ndjson"), json = tempfile(fileext = ".json"))
  for (f in files) write_dataset_json(x, f, name = "PG", datasetJSONCreationDateTime = "2024-01-01T00:00:00")
  files
}

test_that("asked for, bars go to standard error and change nothing that is written or found", {
  files <- progress_files()
  outs <- tempfile(fileext = c(".dsjc", ".dsjc", ".json", ".json", ".ndjson", ".ndjson", ".ndjson"))
  code <- sprintf('
    files <- c(%s)
    outs <- c(%s)
    stamp <- "2024-01-01T00:00:00"
    options(brenvolt.write_block_rows = 500L)
    for (k in 1:2) {
      options(brenvolt.progress = k == 1L)
      convert_dataset_json(files[[1]], outs[[k]], chunk_size = 1000, datasetJSONCreationDateTime = stamp)
      x <- read_dataset_json(files[[2]])
      write_dataset_json(x, outs[[2 + k]], datasetJSONCreationDateTime = stamp)
      w <- dataset_json_writer(outs[[4 + k]], x[0, ], datasetJSONCreationDateTime = stamp)
      for (i in 1:4) w$write(x[(i - 1) * 5000 + 1:5000, ])
      w$close()
      cat("validate", k, "\n")
      print(validate_dataset_json(c(files, outs[[k]], "no-such-file.json")))
    }
    # a chunked read that writes each chunk: the read shows its bar, the writer none
    options(brenvolt.progress = TRUE)
    w <- dataset_json_writer(outs[[7]], read_dataset_json(files[[1]], n_max = 0))
    read_dataset_json_chunked(files[[1]], write_dataset_json_chunks(w), chunk_size = 1000)
    w$close()',
    paste(deparse(unname(files)), collapse = ""), paste(deparse(outs), collapse = ""))
  r <- run_progress_child(code)
  expect_identical(r$status, 0L)
  # each job its bar, named; none of the chunked writer inside the conversion
  expect_true(any(grepl(sprintf("^Converting %s .*%%", basename(files[["ndjson"]])), r$err)))
  expect_true(any(grepl(sprintf("^Writing %s .*%%", basename(outs[[3]])), r$err)))
  expect_true(any(grepl(sprintf("Writing %s: rows [0-9,]+ ", basename(outs[[5]])), r$err)))
  expect_true(any(grepl("^Validating 4 files .*%", r$err)))
  expect_false(any(grepl(basename(outs[[1]]), r$err, fixed = TRUE)))
  expect_true(any(grepl(sprintf("^Reading %s .*%%", basename(files[["ndjson"]])), r$err)))
  expect_false(any(grepl(basename(outs[[7]]), r$err, fixed = TRUE)))
  # the second round, with the bars off, prints nothing on standard error
  expect_false(any(grepl(basename(outs[[2]]), r$err, fixed = TRUE)))
  expect_false(any(grepl(basename(outs[[4]]), r$err, fixed = TRUE)))
  expect_false(any(grepl(basename(outs[[6]]), r$err, fixed = TRUE)))
  # standard output holds the results alone, the same with and without bars
  rounds <- split(r$out, cumsum(grepl("^validate [12]", r$out)))
  expect_length(rounds, 2L)
  expect_identical(rounds[[1]][-1], rounds[[2]][-1])
  expect_true(any(grepl("no-such-file.json", rounds[[1]], fixed = TRUE)))
  for (pair in list(outs[1:2], outs[3:4], outs[5:6])) {
    expect_identical(readBin(pair[[1]], "raw", file.size(pair[[1]])), readBin(pair[[2]], "raw", file.size(pair[[2]])))
  }
})

test_that("by default a session that is not interactive shows no bar", {
  files <- progress_files()
  code <- sprintf('
    files <- c(%s)
    convert_dataset_json(files[[1]], tempfile(fileext = ".dsjc"), chunk_size = 1000)
    write_dataset_json(read_dataset_json(files[[2]]), tempfile(fileext = ".ndjson"))
    invisible(validate_dataset_json(files))
    cat("done\\n")', paste(deparse(unname(files)), collapse = ""))
  r <- run_progress_child(code)
  expect_identical(r$status, 0L)
  expect_identical(r$out, "done")
  expect_identical(r$err, character())
})

test_that("the command line shows bars on standard error with --progress only", {
  files <- progress_files()
  out <- tempfile(fileext = ".dsjc")
  for (progress in c(TRUE, FALSE)) {
    r <- run_progress_child(args = c("convert", shQuote(files[["ndjson"]]), shQuote(out), if (progress) "--progress"))
    expect_identical(r$status, 0L)
    expect_identical(grepl("^Converting .*%", r$err), c(rep(progress, length(r$err) - 1L), FALSE))
    expect_identical(r$err[[length(r$err)]], sprintf("brenvolt: %s -> %s: 20000 rows, 3 columns", files[["ndjson"]], out))
    r <- run_progress_child(args = c("validate", shQuote(files), if (progress) "--progress=yes"))
    expect_identical(r$status, 0L)
    expect_identical(r$out, paste0(files, ": 0 error(s), 0 warning(s)"))
    expect_identical(any(grepl("^Validating 2 files", r$err)), progress)
    if (!progress) expect_identical(r$err, character())
  }
})

test_that("whether a bar is shown follows option brenvolt.progress, else interactive()", {
  cases <- list(list(option = NULL, shown = interactive()), list(option = TRUE, shown = TRUE),
                list(option = FALSE, shown = FALSE), list(option = "yes", shown = FALSE))
  for (case in cases) {
    withr::local_options(brenvolt.progress = case$option)
    expect_identical(brenvolt:::progress_wanted(), case$shown)
  }
})

test_that("the streaming writer reports the rows written after each block, up to every row", {
  x <- data.frame(A = 1:1000, B = as.character(1:1000))
  inputs <- brenvolt:::write_inputs(x, name = "X")
  withr::local_options(brenvolt.write_block_rows = 64L)
  for (threads in c(1L, 2L)) {
    seen <- list()
    text <- brenvolt:::native_write_dataset(inputs$meta, inputs$columns, inputs$data, inputs$kinds, "ndjson",
                                            threads = threads, progress = function(done, total) {
                                              seen[[length(seen) + 1L]] <<- c(done, total)
                                            })
    done <- vapply(seen, `[`, 0, 1L)
    expect_true(all(diff(done) > 0))
    expect_identical(done[[length(done)]], 1000)
    expect_true(all(vapply(seen, `[`, 0, 2L) == 1000))
    expect_identical(text, brenvolt:::native_write_dataset(inputs$meta, inputs$columns, inputs$data, inputs$kinds,
                                                           "ndjson", threads = threads))
  }
  expect_error(brenvolt:::native_write_dataset(inputs$meta, inputs$columns, inputs$data, inputs$kinds, "ndjson",
                                               progress = "no"),
               "`progress` must be NULL or a function")
})

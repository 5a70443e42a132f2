# I/O faults: every failing read or write raises its error, leaves no file descriptor open and never
# reports success for data it did not read or write whole.

open_fds <- function() length(list.files("/proc/self/fd"))

# Runs `expr`, which must fail with a message matching `pattern` (a regular expression), and checks
# that it left no descriptor open.
expect_fault <- function(expr, pattern) {
  skip_if_not(dir.exists("/proc/self/fd"), "no /proc/self/fd to count descriptors")
  before <- open_fds()
  expect_error(expr, pattern)
  expect_identical(open_fds(), before)
}

# `ds` large enough (n = 20000) takes the writers' buffered output past stdio's buffer.
write_to <- function(writer, path, ds = test_dataset(3L)) {
  switch(writer,
         json = call_entry("C_write_dsjson", ds$meta, ds$columns, ds$data, ds$decimal, FALSE, path),
         ndjson = call_entry("C_write_dsndjson", ds$meta, ds$columns, ds$data, ds$decimal, path),
         dsjc = call_entry("C_write_dsjc", ds$meta, ds$columns, ds$data, ds$decimal, -1L, path))
}

# The message each writer gives when the file cannot be opened, and when writing it fails.
open_error <- list(json = function(p) paste0("^Failed to write '", p, "': failed to open file$"),
                   ndjson = function(p) paste0("^Could not open '", p, "' for writing$"),
                   dsjc = function(p) paste0("^Could not open '", p, "' for writing$"))
write_error <- list(json = "^Failed to write '.*': failed to (write|close) file$",
                    ndjson = "^Failed to write Dataset NDJSON: write error$",
                    dsjc = "^Failed to write Dataset JSON Compressed: (write|compression) error$")
writers <- names(write_error)

read_entry <- c(json = "C_read_dsjson_file", ndjson = "C_read_dsndjson_file", dsjc = "C_read_dsjc_file")

# Runs R code in a child process, as another user when `user` is given (the parent runs as root,
# which file permissions do not stop), and returns its output lines.
run_child <- function(code, user = NULL, limit_kib = NULL) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- tempfile(fileext = ".R", tmpdir = if (is.null(user)) tempdir() else shared_dir())
  on.exit(unlink(script))
  writeLines(code, script)
  Sys.chmod(script, "0644")
  command <- paste(shQuote(rscript), "--vanilla", shQuote(script))
  if (!is.null(limit_kib)) {
    # Past the limit write() fails with EFBIG instead of killing the process with SIGXFSZ.
    command <- sprintf("trap '' XFSZ; ulimit -f %d; exec %s", as.integer(limit_kib * 2), command)
  }
  command <- paste("sh -c", shQuote(command))
  if (!is.null(user)) {
    command <- sprintf("setpriv --reuid %s --regid %s --clear-groups %s",
                       system2("id", c("-u", user), stdout = TRUE), system2("id", c("-g", user), stdout = TRUE), command)
  }
  suppressWarnings(system(paste(command, "2>&1"), intern = TRUE))
}

# A scratch directory that another user can enter (tempdir() is private to this user), so it lies
# outside tempdir(): only for the tests that switch users, which do not run on CRAN.
shared_dir <- local({
  dir <- NULL
  function() {
    skip_on_cran()
    if (is.null(dir)) {
      dir <<- tempfile("brenvolt-faults", tmpdir = "/tmp")
      dir.create(dir, mode = "0777")
      Sys.chmod(dir, "0777")
      withr::defer(unlink(dir, recursive = TRUE), testthat::teardown_env())
    }
    dir
  }
})

# Where a test keeps its files: a directory under tempdir() removed with the calling test, unless
# `user` (another user) must reach them.
scratch_dir <- function(user = NULL, env = parent.frame()) {
  if (is.null(user)) withr::local_tempdir(.local_envir = env) else shared_dir()
}

is_root <- function() identical(unname(Sys.info()[["effective_user"]]), "root")

# The outcome of a call in a child process, printed as one line.
child_outcome <- function(call) {
  sprintf(paste(
    sprintf("suppressPackageStartupMessages(library(brenvolt, lib.loc = '%s'))", dirname(find.package("brenvolt"))),
    "ns <- asNamespace('brenvolt')",
    "fds <- function() length(list.files('/proc/self/fd'))",
    "before <- fds()",
    "msg <- tryCatch({ %s; 'returned' }, error = function(e) conditionMessage(e))",
    "cat('outcome:', msg, '\\n')",
    "cat('fds:', fds() - before, '\\n')", sep = "\n"), call)
}

expect_child_fault <- function(output, pattern) {
  # The library this session loaded brenvolt from may be private to its user.
  if (any(grepl("there is no package called", output))) skip("the package library is not readable by the other user")
  outcome <- sub("^outcome: (.*) $", "\\1", grep("^outcome:", output, value = TRUE))
  expect_length(outcome, 1L)
  expect_match(outcome, pattern)
  expect_identical(grep("^fds:", output, value = TRUE), "fds: 0 ")
}

# As another user where we are root (not on CRAN); as ourselves otherwise.
permission_user <- function() {
  if (!is_root()) return(NULL)
  skip_on_cran()
  if (!nzchar(Sys.which("setpriv"))) skip("running as root without setpriv")
  "nobody"
}

test_that("a full disk fails every writer, small output (at close) or large (at write)", {
  skip_if_not(file.exists("/dev/full"))
  for (writer in writers) {
    for (n in c(3L, 20000L)) {
      expect_fault(write_to(writer, "/dev/full", test_dataset(n)), write_error[[writer]])
    }
  }
})

test_that("a file that reaches the size limit in the middle fails every writer", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  for (writer in writers) {
    path <- file.path(dir, paste0("limited.", writer))
    output <- run_child(child_outcome(sprintf(
      paste("ds <- list(meta = list(name = 'X'), columns = list(list(name = 'S')),",
            "data = list(S = sprintf('value %%08d', 1:200000)), decimal = FALSE);",
            "switch('%s', json = .Call(ns$C_write_dsjson, ds$meta, ds$columns, ds$data, ds$decimal, FALSE, '%s'),",
            "ndjson = .Call(ns$C_write_dsndjson, ds$meta, ds$columns, ds$data, ds$decimal, '%s'),",
            "dsjc = .Call(ns$C_write_dsjc, ds$meta, ds$columns, ds$data, ds$decimal, 0L, '%s'))"),
      writer, path, path, path)), limit_kib = 64)
    expect_child_fault(output, write_error[[writer]])
  }
})

test_that("writing to a directory or into a missing directory fails before anything is written", {
  dir <- withr::local_tempdir()
  missing <- file.path(dir, "no-such-dir", "out.file")
  for (writer in writers) {
    expect_fault(write_to(writer, dir), open_error[[writer]](dir))
    expect_fault(write_to(writer, missing), open_error[[writer]](missing))
    expect_true(dir.exists(dir))
    expect_false(dir.exists(dirname(missing)))
  }
})

test_that("a read-only file is refused by every writer and keeps its content", {
  user <- permission_user()
  dir <- scratch_dir(user)
  for (writer in writers) {
    path <- file.path(dir, paste0("read-only.", writer))
    writeLines("keep me", path)
    Sys.chmod(path, "0444")
    if (is.null(user)) {
      expect_fault(write_to(writer, path), open_error[[writer]](path))
    } else {
      call <- switch(writer,
        json = ".Call(ns$C_write_dsjson, list(name = 'X'), list(), list(), logical(), FALSE, '%s')",
        ndjson = ".Call(ns$C_write_dsndjson, list(name = 'X'), list(), list(), logical(), '%s')",
        dsjc = ".Call(ns$C_write_dsjc, list(name = 'X'), list(), list(), logical(), -1L, '%s')")
      expect_child_fault(run_child(child_outcome(sprintf(call, path)), user = user), open_error[[writer]](path))
    }
    expect_identical(readLines(path), "keep me")
  }
})

test_that("reading a directory fails in every reader", {
  dir <- withr::local_tempdir()
  # yyjson alone would ask malloc for the directory's claimed size (2^63 bytes) and report the refusal.
  expect_fault(call_entry("C_read_dsjson_file", dir), paste0("^Failed to parse '", dir, "': is a directory \\(at byte 0\\)$"))
  expect_fault(call_entry("C_read_dsndjson_file", dir), paste0("^Could not read '", dir, "'$"))
  expect_fault(call_entry("C_read_dsjc_file", dir), paste0("^Could not read '", dir, "'$"))
})

test_that("an unreadable file fails in every reader", {
  user <- permission_user()
  path <- file.path(scratch_dir(user), "unreadable.txt")
  writeLines('{"columns":[{"name":"A"}],"rows":[]}', path)
  Sys.chmod(path, "0000")
  expected <- c(json = paste0("^Failed to parse '", path, "': .+ \\(at byte 0\\)$"),
                ndjson = paste0("^Could not open '", path, "'$"), dsjc = paste0("^Could not open '", path, "'$"))
  for (reader in names(read_entry)) {
    if (is.null(user)) {
      expect_fault(call_entry(read_entry[[reader]], path), expected[[reader]])
    } else {
      call <- sprintf(".Call(ns$%s, '%s')", read_entry[[reader]], path)
      expect_child_fault(run_child(child_outcome(call), user = user), expected[[reader]])
    }
  }
})

test_that("an empty file fails in every reader", {
  path <- withr::local_tempfile()
  file.create(path)
  expect_fault(call_entry("C_read_dsjson_file", path), paste0("^Failed to parse '", path, "': .+ \\(at byte 0\\)$"))
  expect_fault(call_entry("C_read_dsndjson_file", path), "^Dataset NDJSON file is empty$")
  expect_fault(call_entry("C_read_dsjc_file", path),
               "^Could not read Dataset JSON Compressed content: invalid or corrupt compressed data$")
})

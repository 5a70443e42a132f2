# What write_dataset_json() leaves when a write fails: the old file byte for byte, no temporary file,
# and an error naming the file and the reason. Also the strings refused before writing, interrupts,
# special files, the gzip framing, 64-bit integers and the value returned.

encodings <- c(json = "json", ndjson = "ndjson", dsjc = "dsjc")

# Files other than `keep` in `dir` (a temporary file left behind shows up here).
leftovers <- function(dir, keep) setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), keep)

big_frame <- function(n) {
  data.frame(S = sprintf("subject-%08d", seq_len(n)), D = seq_len(n) / 7, stringsAsFactors = FALSE)
}

# Runs R code in a child Rscript with this session's library path; `prefix` is shell code run before
# (limits, environment), `wrapper` a command the child runs under (another user). Returns the lines
# it printed, or starts it in the background when `wait` is FALSE.
run_r_child <- function(code, prefix = "", wrapper = "", wait = TRUE) {
  # another user cannot read this session's tempdir(): a child run as another user gets its script in /tmp
  script <- tempfile("brenvolt-child", tmpdir = if (nzchar(wrapper)) "/tmp" else tempdir(), fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(brenvolt))", code), script)
  Sys.chmod(script, "0644", use_umask = FALSE)
  withr::defer(unlink(script), envir = parent.frame())
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  command <- paste(prefix, "exec", wrapper, rscript, "--vanilla", shQuote(script), "2>&1")
  suppressWarnings(system(paste("sh -c", shQuote(command)), intern = wait, wait = wait))
}

test_that("a write that fails leaves the existing file as it was and no temporary file", {
  dir <- withr::local_tempdir()
  good <- data.frame(A = 1:3)
  latin <- "caf\xe9"  # not valid UTF-8, and not declared Latin-1
  bad <- data.frame(A = 1:3, S = c("ok", latin, "ok"), stringsAsFactors = FALSE)
  for (enc in encodings) {
    path <- file.path(dir, paste0("keep.", enc))
    write_dataset_json(good, path, name = "GOOD")
    before <- readBin(path, "raw", file.size(path))
    expect_error(write_dataset_json(bad, path, name = "BAD"), class = "brenvolt_write_error")
    expect_identical(readBin(path, "raw", file.size(path)), before, info = enc)
    expect_identical(leftovers(dir, basename(path)), character(0), info = enc)
    unlink(path)
  }
})

test_that("a successful write replaces the file whole and keeps its permissions", {
  for (enc in encodings) {
    dir <- withr::local_tempdir()
    path <- file.path(dir, paste0("x.", enc))
    write_dataset_json(big_frame(2000), path, name = "X")
    Sys.chmod(path, "0640")
    write_dataset_json(big_frame(3), path, name = "X")
    expect_identical(nrow(read_dataset_json(path)), 3L, info = enc)
    expect_identical(format(file.mode(path)), "640", info = enc)
    expect_identical(leftovers(dir, basename(path)), character(0), info = enc)
  }
  # through a symbolic link, the file it names is replaced and the link stays
  dir <- withr::local_tempdir()
  target <- file.path(dir, "target.json")
  link <- file.path(dir, "link.json")
  write_dataset_json(big_frame(1), target, name = "X")
  file.symlink(target, link)
  write_dataset_json(big_frame(4), link, name = "X")
  expect_identical(Sys.readlink(link), target)
  expect_identical(nrow(read_dataset_json(target)), 4L)
})

test_that("a full disk fails with the system's reason and leaves the old file whole", {
  skip_on_os(c("windows", "mac"))
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"), "mounting needs root")
  mnt <- withr::local_tempdir()
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=3m", "tmpfs", shQuote(mnt)),
                                     stdout = FALSE, stderr = FALSE))
  skip_if(status != 0, "mounting a tmpfs is not allowed here")
  withr::defer(system2("umount", shQuote(mnt)))
  # text that deflate cannot shrink much
  set.seed(1)
  n <- 60000L
  big <- data.frame(S = vapply(seq_len(n), function(i) paste(sample(c(letters, 0:9), 60, TRUE), collapse = ""), ""))
  for (enc in encodings) {
    path <- file.path(mnt, paste0("good.", enc))
    write_dataset_json(big_frame(100), path, name = "GOOD")
    before <- readBin(path, "raw", file.size(path))
    expect_error(write_dataset_json(big, path, name = "BIG", level = 0L),
                 sprintf("Failed to write '%s': No space left on device", path), fixed = TRUE)
    expect_identical(readBin(path, "raw", file.size(path)), before, info = enc)
    expect_identical(leftovers(mnt, basename(path)), character(0), info = enc)
    unlink(path)
  }
})

test_that("a file-size limit fails with the system's reason instead of ending R", {
  skip_on_os("windows")
  for (enc in encodings) {
    dir <- withr::local_tempdir()
    path <- file.path(dir, paste0("limited.", enc))
    writeLines("old content", path)
    out <- run_r_child(c(
      sprintf("x <- data.frame(S = sprintf('value %%08d', 1:50000))"),
      sprintf("msg <- tryCatch({write_dataset_json(x, '%s', name = 'X', level = 0L); 'written'}, error = conditionMessage)", path),
      "cat('outcome:', msg, '\\n')"), prefix = "ulimit -f 256;")
    expect_identical(grep("^outcome:", out, value = TRUE),
                     sprintf("outcome: Failed to write '%s': File too large ", path), info = enc)
    expect_identical(readLines(path), "old content", info = enc)
    expect_identical(leftovers(dir, basename(path)), character(0), info = enc)
  }
})

test_that("a directory the user may not write to, or a read-only file, is refused with the reason", {
  skip_on_os("windows")
  # root writes where permissions stop a user: as root, the writes run as nobody in a child process
  as_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (as_root) skip_on_cran()  # switches user
  if (as_root && !nzchar(Sys.which("setpriv"))) skip("running as root without setpriv")
  dir <- tempfile("brenvolt-perm", tmpdir = "/tmp")
  dir.create(dir)
  Sys.chmod(dir, "0777", use_umask = FALSE)
  withr::defer(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "ro.json")
  writeLines("keep", path)
  Sys.chmod(path, "0444", use_umask = FALSE)
  locked <- file.path(dir, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0555", use_umask = FALSE)
  code <- c(sprintf("for (p in c('%s', '%s')) cat('outcome:', tryCatch({write_dataset_json(data.frame(A = 1), p, name = 'X'); 'written'}, error = conditionMessage), '\\n')",
                    path, file.path(locked, "x.json")))
  wrapper <- if (as_root) "setpriv --reuid nobody --regid nogroup --clear-groups" else ""
  out <- run_r_child(code, wrapper = wrapper)
  if (any(grepl("there is no package called", out))) skip("the package library is not readable by nobody")
  expect_identical(grep("^outcome:", out, value = TRUE),
                   c(sprintf("outcome: Failed to write '%s': Permission denied ", path),
                     sprintf("outcome: Could not open '%s' for writing: Permission denied ", file.path(locked, "x.json"))))
  expect_identical(readLines(path), "keep")
  expect_identical(list.files(locked, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("a path that is not a regular file is refused at once", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  fifo <- file.path(dir, "pipe.json")
  skip_if(system2("mkfifo", shQuote(fifo)) != 0, "no mkfifo")
  cases <- list(
    list(path = fifo, message = sprintf("Cannot write '%s': it is a special file (a FIFO, device or socket), not a regular file", fifo)),
    list(path = "/dev/null", message = "Cannot write '/dev/null': it is a special file (a FIFO, device or socket), not a regular file"),
    list(path = dir, message = sprintf("Cannot write '%s': it is a directory", dir)),
    list(path = file.path(dir, "missing", "x.json"),
         message = sprintf("Failed to write '%s': the directory '%s' does not exist", file.path(dir, "missing", "x.json"),
                           file.path(dir, "missing")))
  )
  for (case in cases) {
    expect_error(write_dataset_json(data.frame(A = 1), case$path, name = "X", encoding = "json"), case$message,
                 fixed = TRUE, class = "brenvolt_write_error")
  }
  expect_identical(leftovers(dir, "pipe.json"), character(0))
})

test_that("strings not valid in their encoding are refused before writing, naming where they are", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "x.ndjson")
  invalid_utf8 <- "caf\xe9"
  Encoding(invalid_utf8) <- "UTF-8"
  as_bytes <- "caf\xe9"
  Encoding(as_bytes) <- "bytes"
  native <- "caf\xe9"
  frame <- function(s) data.frame(A = c("ok", "ok", s), stringsAsFactors = FALSE)
  labelled <- data.frame(A = 1)
  attr(labelled$A, "label") <- invalid_utf8
  native_cases <- if (l10n_info()[["UTF-8"]]) {
    list(list(x = frame(native), args = list(), where = "Column 'A', row 3,", why = "is not valid UTF-8 (the session's encoding)"))
  }
  cases <- c(list(
    list(x = frame(invalid_utf8), args = list(), where = "Column 'A', row 3,",
         why = "is not valid UTF-8 although marked as UTF-8"),
    list(x = frame(as_bytes), args = list(), where = "Column 'A', row 3,",
         why = "is marked as bytes, which have no text encoding"),
    list(x = data.frame(A = factor(c("x", invalid_utf8), levels = c("x", invalid_utf8))), args = list(),
         where = "Column 'A', row 2,",
         why = "is not valid UTF-8 although marked as UTF-8"),
    list(x = labelled, args = list(), where = "Attribute 'label' of column description 1",
         why = "is not valid UTF-8 although marked as UTF-8"),
    list(x = data.frame(A = 1), args = list(studyOID = invalid_utf8), where = "Attribute 'studyOID' of the dataset",
         why = "is not valid UTF-8 although marked as UTF-8")
  ), native_cases)
  for (case in cases) {
    expected <- sprintf("%s holds the string \"caf\\xe9\", which %s; nothing was written", case$where, case$why)
    for (enc in encodings) {
      p <- sub("ndjson$", enc, path)
      expect_error(do.call(write_dataset_json, c(list(case$x, p, name = "X"), case$args)), expected, fixed = TRUE,
                   info = enc)
      expect_false(file.exists(p))
    }
    expect_error(do.call(write_dataset_json, c(list(case$x, name = "X"), case$args)), expected, fixed = TRUE)
  }
  expect_identical(leftovers(dir, character(0)), character(0))
  # declared Latin-1 text is valid and written as UTF-8
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  out <- read_dataset_json(text = write_dataset_json(frame(latin1), name = "X", encoding = "ndjson"),
                           encoding = "ndjson")
  expect_identical(out$A[[3]], "caf\u00e9")
})

test_that("a long write answers an interrupt, keeping the old file and leaving no temporary file", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "old.dsjc")
  writeLines("old content", path)
  ready <- file.path(dir, "ready")
  done <- file.path(dir, "done")
  # level 9 deflate of 3M rows takes many seconds
  run_r_child(c(
    "x <- data.frame(S = sprintf('subject-%08d', seq_len(3e6)), D = seq_len(3e6) / 7)",
    sprintf("cat(Sys.getpid(), file = '%s')", ready),
    sprintf("r <- tryCatch({write_dataset_json(x, '%s', name = 'X'); 'finished'}, interrupt = function(e) 'interrupted')", path),
    sprintf("cat(r, file = '%s')", done)), wait = FALSE)
  waited <- 0
  child_pid <- function() {
    if (!file.exists(ready)) return(NA_integer_)
    suppressWarnings(as.integer(readLines(ready, warn = FALSE))[1])
  }
  while (is.na(pid <- child_pid())) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
    if (waited > 120) skip("the child process did not start")
  }
  Sys.sleep(1)  # inside the write by now
  tools::pskill(pid, tools::SIGINT)
  waited <- 0
  while (!file.exists(done) && waited < 120) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  expect_identical(readLines(done, warn = FALSE), "interrupted")
  expect_identical(readLines(path), "old content")
  expect_identical(leftovers(dir, c("old.dsjc", "done", "ready")), character(0))
})

test_that("a file name in a Latin-1 session names the same file in R and on disk", {
  skip_on_os(c("windows", "mac"))
  dir <- withr::local_tempdir()
  out <- run_r_child(c(
    "if (!isTRUE(l10n_info()[['Latin-1']])) cat('no Latin-1 locale\\n') else {",
    sprintf("path <- file.path('%s', 'caf\\xe9.ndjson')", dir),
    "write_dataset_json(data.frame(A = 1:2), path, name = 'X')",
    "cat('exists:', file.exists(path), '\\n')",
    "cat('rows:', nrow(read_dataset_json(path)), '\\n')",
    "}"), prefix = "LC_ALL=en_US.ISO-8859-1")
  skip_if(any(grepl("no Latin-1 locale", out)),
          "no Latin-1 locale here (generate one with localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1)")
  expect_identical(grep("^(exists|rows):", out, value = TRUE), c("exists: TRUE ", "rows: 2 "))
  # on disk the name is the session's Latin-1 bytes
  expect_identical(charToRaw(list.files(dir)), c(charToRaw("caf"), as.raw(0xe9), charToRaw(".ndjson")))
})

test_that("gzip framing gives a file that gzip opens, holding what zlib framing holds", {
  x <- data.frame(USUBJID = sprintf("01-%03d", 1:50), AVAL = (1:50) / 3, TEXT = "\u00e9t\u00e9")
  dir <- withr::local_tempdir()
  zlib <- file.path(dir, "z.dsjc")
  gzip <- file.path(dir, "g.dsjc")
  write_dataset_json(x, zlib, name = "X", datasetJSONCreationDateTime = "2024-01-01T00:00:00", compression = "zlib")
  write_dataset_json(x, gzip, name = "X", datasetJSONCreationDateTime = "2024-01-01T00:00:00", compression = "gzip")
  zlib_text <- rawToChar(memDecompress(readBin(zlib, "raw", file.size(zlib)), type = "gzip"))
  con <- gzfile(gzip, "rb")
  gzip_text <- rawToChar(readBin(con, "raw", 1e6))
  close(con)
  expect_identical(gzip_text, zlib_text)
  expect_identical(readBin(gzip, "raw", 2), as.raw(c(0x1f, 0x8b)))
  expect_identical(read_dataset_json(gzip), read_dataset_json(zlib))
  python <- Sys.which("python3")
  if (nzchar(python)) {
    py <- system2(python, c("-c", shQuote("import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())"),
                            shQuote(gzip)), stdout = TRUE)
    expect_identical(paste0(paste(py, collapse = "\n"), "\n"), zlib_text)
  }
  expect_error(write_dataset_json(x, gzip, name = "X", compression = "bzip2"),
               "`compression` must be \"zlib\" or \"gzip\".", fixed = TRUE)
})

test_that("64-bit integer columns are written as exact integers", {
  skip_if_not_installed("bit64")
  x <- data.frame(ID = 1:3)
  x$BIG <- bit64::as.integer64(c("9007199254740993", NA, "-9223372036854775807"))
  text <- write_dataset_json(x, name = "X", encoding = "ndjson")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  expect_match(lines[[1]], '"name":"BIG","label":"BIG","dataType":"integer"}', fixed = TRUE)
  expect_identical(lines[-1], c("[1,9007199254740993]", "[2,null]", "[3,-9223372036854775807]"))
  expect_error(write_dataset_json(x, name = "X", decimal = "BIG"), "cannot be written as decimal", fixed = TRUE)
})

test_that("writing a file returns the data frame invisibly", {
  x <- data.frame(A = 1:2)
  path <- file.path(withr::local_tempdir(), "x.json")
  result <- withVisible(write_dataset_json(x, path, name = "X"))
  expect_false(result$visible)
  expect_identical(result$value, x)
})

# How a file is replaced: through a temporary file created exclusively beside it, given its owner and
# mode, renamed over it; symbolic links followed, dangling ones kept; standard output and input by
# name as streams, and other descriptors' names refused as outputs.

# Files other than `keep` in `dir`.
files_besides <- function(dir, keep) setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), keep)

# Replaces one of the package's functions for the rest of the calling test.
local_binding <- function(name, value, env = parent.frame()) {
  old <- get(name, envir = asNamespace("brenvolt"))
  utils::assignInNamespace(name, value, "brenvolt")
  withr::defer(utils::assignInNamespace(name, old, "brenvolt"), envir = env)
}

small <- data.frame(A = 1:3, S = c("a", "b", "c"))

test_that("writing to standard output by name appends to what it points to, never replacing it", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  log <- file.path(dir, "log")
  link <- file.path(dir, "log-link")
  to_stdout <- file.path(dir, "to-stdout")
  file.symlink("/dev/stdout", to_stdout)
  cases <- list(
    list(call = "write_dataset_json(x, '/dev/stdout', name = 'X')", encoding = "json"),
    list(call = "write_dataset_json(x, '-', encoding = 'ndjson', name = 'X')", encoding = "ndjson"),
    list(call = sprintf("write_dataset_json(x, '%s', encoding = 'dsjc', name = 'X')", to_stdout), encoding = "dsjc"))
  if (requireNamespace("haven", quietly = TRUE)) {
    source_file <- file.path(dir, "x.json")
    write_dataset_json(small, source_file, name = "X")
    cases <- c(cases, list(list(call = sprintf("dataset_json_to_xpt('%s', '/dev/stdout')", source_file),
                                encoding = "xpt")))
  }
  for (case in cases) {
    writeLines("before", log)
    unlink(link)
    file.link(log, link)  # a file renamed over the log would part them
    run_limited_child(c("x <- data.frame(A = 1:3, S = c('a', 'b', 'c'))", case$call),
                      prefix = sprintf("exec >>%s;", shQuote(log)))
    bytes <- readBin(link, "raw", file.size(link))
    expect_identical(bytes, readBin(log, "raw", file.size(log)), info = case$encoding)
    expect_identical(bytes[1:7], charToRaw("before\n"), info = case$encoding)
    written <- file.path(dir, paste0("written.", case$encoding))
    writeBin(bytes[-(1:7)], written)
    back <- if (case$encoding == "xpt") read_dataset_json(text = xpt_to_dataset_json(written)) else read_dataset_json(written)
    expect_identical(as.vector(back$S), small$S, info = case$encoding)
  }
  expect_identical(Sys.readlink(to_stdout), "/dev/stdout")
})

test_that("standard input by name is read as a stream", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  for (encoding in c("json", "ndjson", "dsjc")) {
    path <- file.path(dir, paste0("in.", encoding))
    write_dataset_json(small, path, name = "X")
    for (name in c("-", "/dev/stdin")) {
      out <- run_limited_child(sprintf("x <- read_dataset_json('%s'); cat('read:', nrow(x), x$S, '\\n')", name),
                               prefix = sprintf("cat %s |", shQuote(path)))
      expect_identical(grep("^read:", out$output, value = TRUE), "read: 3 a b c ", info = paste(encoding, name))
    }
  }
})

test_that("other names of open descriptors, and loops of links, are refused as outputs before anything is written", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  to_stderr <- file.path(dir, "err.json")
  file.symlink("/dev/stderr", to_stderr)
  for (path in c("/dev/stderr", "/dev/fd/3", "/proc/self/fd/2", to_stderr)) {
    expect_error(write_dataset_json(small, path, name = "X", encoding = "json"),
                 sprintf("Cannot write '%s': it names an open descriptor, not a file; write to a file or to standard output ('-')", path),
                 fixed = TRUE, class = "brenvolt_write_error")
  }
  expect_identical(Sys.readlink(to_stderr), "/dev/stderr")
  # links that make a loop, to write or to read
  file.symlink("loop-b.json", file.path(dir, "loop-a.json"))
  file.symlink("loop-a.json", file.path(dir, "loop-b.json"))
  loop <- file.path(dir, "loop-a.json")
  expect_error(write_dataset_json(small, loop, name = "X"),
               sprintf("Cannot write '%s': its symbolic links make a loop", loop), fixed = TRUE,
               class = "brenvolt_write_error")
  expect_error(read_dataset_json(loop), sprintf("'%s' is not a regular file (it is a loop of links)", loop),
               fixed = TRUE, class = "brenvolt_read_error")
})

test_that("a dangling symbolic link keeps the link and gets its target created", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  cases <- list(
    list(link = "direct.json", to = file.path(dir, "target1.json"), target = file.path(dir, "target1.json")),
    list(link = "relative.ndjson", to = "target2.ndjson", target = file.path(dir, "target2.ndjson")),
    # a link to a dangling link
    list(link = "chain.dsjc", to = "direct2.dsjc", target = file.path(dir, "target3.dsjc"), via = "direct2.dsjc"))
  for (case in cases) {
    link <- file.path(dir, case$link)
    if (!is.null(case$via)) file.symlink(case$target, file.path(dir, case$via))
    file.symlink(case$to, link)
    write_dataset_json(small, link, name = "X")
    expect_identical(Sys.readlink(link), case$to, info = case$link)
    expect_identical(as.vector(read_dataset_json(case$target)$S), small$S, info = case$link)
    # a new file's mode comes from the umask, as for any new file
    expect_identical(as.integer(file.mode(case$target)), bitwAnd(0x1b6L, bitwNot(as.integer(Sys.umask(NA)))),
                     info = case$link)
  }
  expect_setequal(files_besides(dir, character()),
                  c("direct.json", "relative.ndjson", "chain.dsjc", "direct2.dsjc", "target1.json",
                    "target2.ndjson", "target3.dsjc"))
})

test_that("replacing another user's file keeps its owner, group and mode", {
  skip_on_os(c("windows", "mac"))
  skip_on_cran()  # changes owners
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"), "giving files away needs root")
  dir <- withr::local_tempdir()
  writers <- list(json = function(p) write_dataset_json(small, p, name = "X"),
                  dsjc = function(p) write_dataset_json(small, p, name = "X"))
  if (requireNamespace("haven", quietly = TRUE)) writers$xpt <- function(p) write_xpt_frame(small, p, "X")
  for (ext in names(writers)) {
    path <- file.path(dir, paste0("theirs.", ext))
    writeLines("old", path)
    skip_if(system2("chown", c("nobody:nogroup", shQuote(path))) != 0, "no user nobody or group nogroup")
    Sys.chmod(path, "0640", use_umask = FALSE)
    writers[[ext]](path)
    info <- file.info(path, extra_cols = TRUE)
    expect_identical(c(info$uname, info$grname), c("nobody", "nogroup"), info = ext)
    expect_identical(format(info$mode), "640", info = ext)
    expect_false(identical(readLines(path, n = 1L, warn = FALSE), "old"), info = ext)
  }
  expect_setequal(files_besides(dir, character()), paste0("theirs.", names(writers)))
})

test_that("a file or link already under the temporary name is passed over, never written", {
  dir <- withr::local_tempdir()
  victim <- file.path(dir, "victim")
  writeLines("victim", victim)
  taken_file <- file.path(dir, ".brenvolt-taken-file.tmp")
  writeLines("someone else's", taken_file)
  taken_link <- file.path(dir, ".brenvolt-taken-link.tmp")
  file.symlink(victim, taken_link)
  generated <- file.path(dir, ".brenvolt-free.tmp")
  names_given <- c(taken_file, taken_link, generated)
  given <- 0L
  local_binding("temporary_file_name", function(dir) {
    given <<- given + 1L
    names_given[[min(given, length(names_given))]]
  })
  path <- file.path(dir, "out.json")
  write_dataset_json(small, path, name = "X")
  expect_identical(given, 3L)
  expect_identical(as.vector(read_dataset_json(path)$S), small$S)
  expect_identical(readLines(taken_file), "someone else's")
  expect_identical(readLines(victim), "victim")
  expect_identical(Sys.readlink(taken_link), victim)
  expect_setequal(files_besides(dir, character()), c("victim", basename(taken_file), basename(taken_link), "out.json"))
  # every name taken: an error, and nothing removed
  given <- 0L
  names_given <- taken_file
  expect_error(write_dataset_json(small, path, name = "X"),
               sprintf("Failed to write '%s': no free temporary file name in '%s'", path, dir),
               fixed = TRUE, class = "brenvolt_write_error")
  expect_identical(readLines(taken_file), "someone else's")
  expect_setequal(files_besides(dir, character()), c("victim", basename(taken_file), basename(taken_link), "out.json"))
})

test_that("a write that fails leaves no temporary file, whoever writes the bytes", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "keep.json")
  writeLines("old", path)
  failing <- list(
    list(what = "the writer", write = function(tmp) stop("the writer failed")),
    list(what = "an interrupt", write = function(tmp) {
      writeLines("partial", tmp)
      # what Ctrl-C signals
      signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
    }))
  for (case in failing) {
    expect_error(tryCatch(with_atomic_file(path, case$write), interrupt = function(e) stop("interrupted")),
                 info = case$what)
    expect_identical(readLines(path), "old", info = case$what)
    expect_identical(files_besides(dir, "keep.json"), character(0), info = case$what)
  }
  # standard output's temporary file goes too
  before <- files_besides(tempdir(), character())
  expect_error(with_atomic_file("/dev/stdout", function(tmp) stop("the writer failed")),
               "Failed to write '/dev/stdout': the writer failed", fixed = TRUE)
  expect_identical(setdiff(files_besides(tempdir(), character()), before), character(0))
})

test_that("a temporary name taken over during the write leads nowhere: the file created is written", {
  skip_if_not(dir.exists("/proc/self/fd"), "the system names no descriptors")
  dir <- withr::local_tempdir()
  victim <- file.path(dir, "victim")
  writeLines("victim", victim)
  path <- file.path(dir, "keep.json")
  writeLines("old", path)
  take_over <- function(p) {
    tmp <- file.path(dir, grep("^\\.brenvolt-", list.files(dir, all.files = TRUE), value = TRUE))
    file.rename(tmp, file.path(dir, "moved"))
    file.symlink(victim, tmp)
    writeLines("new", p)
  }
  expect_error(with_atomic_file(path, take_over), sprintf("Failed to write '%s': File exists", path), fixed = TRUE)
  expect_identical(readLines(victim), "victim")
  expect_identical(readLines(path), "old")
  expect_identical(readLines(file.path(dir, "moved")), "new")
})

test_that("a chunked write of any encoding has one temporary file, created exclusively and private", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  victim <- file.path(dir, "victim")
  writeLines("victim", victim)
  planted <- file.path(dir, ".brenvolt-planted.tmp")
  free <- file.path(dir, ".brenvolt-free.tmp")
  for (ext in c("json", "ndjson", "dsjc")) {
    unlink(c(planted, free))
    file.symlink(victim, planted)
    given <- 0L
    local_binding("temporary_file_name", function(dir) {
      given <<- given + 1L
      if (given == 1L) planted else free
    })
    path <- file.path(dir, paste0("out.", ext))
    w <- dataset_json_writer(path, small, name = "X")
    w$write(small)
    # the rows of every encoding go to the temporary file itself: no second file, nothing through the link
    expect_setequal(files_besides(dir, c("victim", basename(planted))), basename(free))
    expect_identical(format(file.mode(free)), "600", info = ext)
    w$close()
    expect_identical(readLines(victim), "victim", info = ext)
    expect_identical(Sys.readlink(planted), victim, info = ext)
    expect_identical(as.vector(read_dataset_json(path)$S), small$S, info = ext)
    unlink(path)
  }
})

test_that("temporary files a killed process left are removed by the next write in their folder once a day old", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  victim <- file.path(dir, "victim")
  writeLines("victim", victim)
  day_old <- Sys.time() - 86400 - 600
  files <- data.frame(name = c(".brenvolt-1a2b3c.tmp", ".brenvolt-4d5e6f.spool", ".brenvolt-7a8b9c.tmp",
                               ".brenvolt-notours.tmp", "brenvolt-1a2b3c.tmp", ".brenvolt-abc.tmp.keep"),
                      old = c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE),
                      removed = c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE))
  for (i in seq_len(nrow(files))) {
    p <- file.path(dir, files$name[[i]])
    writeLines("left", p)
    if (files$old[[i]]) Sys.setFileTime(p, day_old)
  }
  # a link or a folder of that shape is no file of ours
  file.symlink(victim, file.path(dir, ".brenvolt-dd11.tmp"))
  dir.create(file.path(dir, ".brenvolt-ee22.tmp"))
  Sys.setFileTime(file.path(dir, ".brenvolt-ee22.tmp"), day_old)
  write_dataset_json(small, file.path(dir, "out.json"), name = "X")
  expect_setequal(files_besides(dir, character()),
                  c(files$name[!files$removed], "victim", "out.json", ".brenvolt-dd11.tmp", ".brenvolt-ee22.tmp"))
  expect_identical(readLines(victim), "victim")
})

test_that("a live write's temporary file is never taken for a stale one, however old it looks", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  for (ext in c("json", "dsjc")) {
    path <- file.path(dir, paste0("live.", ext))
    w <- dataset_json_writer(path, small[0, ], name = "X")
    w$write(small)
    tmp <- setdiff(files_besides(dir, character()), c("victim", "out.json", "live.json", "live.dsjc"))
    expect_length(tmp, 1)
    Sys.setFileTime(file.path(dir, tmp), Sys.time() - 2 * 86400)
    write_dataset_json(small, file.path(dir, "out.json"), name = "X")
    expect_true(file.exists(file.path(dir, tmp)), info = ext)
    w$close()
    expect_identical(as.vector(read_dataset_json(path)$S), small$S, info = ext)
  }
})

test_that("a replacement takes the old file's permission bits, never its set-id or sticky bits", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  cases <- data.frame(old = c("6755", "4700", "2750", "1644", "0640"), new = c("755", "700", "750", "644", "640"))
  for (i in seq_len(nrow(cases))) {
    for (ext in c("json", "dsjc")) {
      path <- file.path(dir, paste0("x.", ext))
      writeLines("old", path)
      Sys.chmod(path, cases$old[[i]], use_umask = FALSE)
      skip_if(format(file.mode(path)) != sub("^0", "", cases$old[[i]]), "the file system keeps no set-id bits")
      write_dataset_json(small, path, name = "X")
      expect_identical(format(file.mode(path)), cases$new[[i]], info = paste(cases$old[[i]], ext))
    }
  }
})

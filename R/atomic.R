# Writes a file so that it is either replaced whole or left as it was: `write(tmp)` writes a
# temporary file in the same directory, which is renamed over `path` only when `write` returns; on
# any failure, interrupts included, it is removed. A symbolic link is followed (the file it names is
# replaced, the link stays). Errors name `path`, never the temporary file: `fail(message)` raises
# them (by default a plain error). Returns what `write` returned.
with_atomic_file <- function(path, write, fail = function(message) stop(message, call. = FALSE)) {
  a <- atomic_begin(path, fail)
  # (renamed once written; unlink() passes over a path that is gone)
  on.exit(unlink(a$tmp), add = TRUE)
  result <- tryCatch(write(a$tmp), error = function(e) fail(atomic_message(a, conditionMessage(e))))
  atomic_commit(a)
  result
}

# The two halves of with_atomic_file() for writes that span calls (the chunked writer): the target
# checked and a temporary path chosen beside it; and the temporary file put in place. The caller
# removes `tmp` on every other way out.
atomic_begin <- function(path, fail = function(message) stop(message, call. = FALSE)) {
  target <- path.expand(path)
  link <- Sys.readlink(target)
  if (!is.na(link) && nzchar(link)) {
    target <- normalizePath(target, mustWork = FALSE)
  }
  kind <- native_file_kind(target)
  if (kind %in% c("fifo", "socket", "device")) kind <- "other"
  if (kind == "directory") fail(sprintf("Cannot write '%s': it is a directory", path))
  if (kind == "other") {
    fail(sprintf("Cannot write '%s': it is a special file (a FIFO, device or socket), not a regular file", path))
  }
  dir <- dirname(target)
  if (native_file_kind(dir) != "directory") fail(sprintf("Failed to write '%s': the directory '%s' does not exist", path, dir))
  if (kind == "file" && file.access(target, 2L) != 0L) {
    fail(sprintf("Failed to write '%s': Permission denied", path))
  }
  list(path = path, target = target, kind = kind, dir = dir, fail = fail,
       tmp = tempfile(".brenvolt-", tmpdir = dir, fileext = ".tmp"))
}

# An error's message about the temporary file, naming the target instead.
atomic_message <- function(a, message) {
  message <- gsub(a$tmp, a$path, message, fixed = TRUE)
  if (!grepl(a$path, message, fixed = TRUE)) message <- sprintf("Failed to write '%s': %s", a$path, message)
  message
}

atomic_commit <- function(a) {
  if (a$kind == "file") {
    # keep the permissions of the file being replaced
    mode <- file.mode(a$target)
    if (!is.na(mode)) Sys.chmod(a$tmp, mode, use_umask = FALSE)
  }
  reason <- NULL
  renamed <- withCallingHandlers(file.rename(a$tmp, a$target), warning = function(w) {
    reason <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!renamed) {
    a$fail(sprintf("Failed to write '%s': %s", a$path, sub(".*reason '(.*)'$", "\\1", reason %||% "rename failed")))
  }
  invisible(NULL)
}

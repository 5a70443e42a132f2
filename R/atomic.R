# Writes a file so that it is either replaced whole or left as it was: `write(tmp)` writes a
# temporary file in the same directory, which is renamed over `path` only when `write` returns; on
# any failure, interrupts included, it is removed. A symbolic link is followed (the file it names is
# replaced, the link stays). Errors name `path`, never the temporary file: `fail(message)` raises
# them (by default a plain error). Returns what `write` returned.
with_atomic_file <- function(path, write, fail = function(message) stop(message, call. = FALSE)) {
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
  tmp <- tempfile(".brenvolt-", tmpdir = dir, fileext = ".tmp")
  # (renamed once written; unlink() passes over a path that is gone)
  on.exit(unlink(tmp), add = TRUE)
  name_target <- function(message) {
    message <- gsub(tmp, path, message, fixed = TRUE)
    if (!grepl(path, message, fixed = TRUE)) message <- sprintf("Failed to write '%s': %s", path, message)
    message
  }
  result <- tryCatch(write(tmp), error = function(e) fail(name_target(conditionMessage(e))))
  if (kind == "file") {
    # keep the permissions of the file being replaced
    mode <- file.mode(target)
    if (!is.na(mode)) Sys.chmod(tmp, mode, use_umask = FALSE)
  }
  reason <- NULL
  renamed <- withCallingHandlers(file.rename(tmp, target), warning = function(w) {
    reason <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!renamed) fail(sprintf("Failed to write '%s': %s", path, sub(".*reason '(.*)'$", "\\1", reason %||% "rename failed")))
  result
}

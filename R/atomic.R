# Writes a file so that it is either replaced whole or left as it was, and so that the replacement
# survives a crash: `write(tmp)` writes a temporary file created exclusively in the target's folder
# (a file or link already there under that name is never opened), which is synced, given the owner,
# group and mode of the file it replaces (the owner only where the process may set it), renamed
# over the target only when `write` returns, and the folder synced. On any failure, interrupts
# included, the temporary file is removed. Symbolic links are followed: the file a link names is
# replaced and the link stays, and a dangling link gets its target created.
#
# Standard output ('-', /dev/stdout or a link to them) is written as a stream: `write` writes a
# temporary file whose bytes go to the descriptor itself, so that nothing is renamed over what it
# points to. Other names of descriptors (/dev/stderr, /dev/fd/3) are refused for that reason.
#
# Errors name `path`, never the temporary file: `fail(message)` raises them (by default a plain
# error). Returns what `write` returned.
with_atomic_file <- function(path, write, fail = function(message) stop(message, call. = FALSE)) {
  where <- path_kind(path)
  if (!is.null(where$descriptor) && is_stdout_path(where$descriptor)) {
    return(with_standard_output(path, write, fail))
  }
  a <- atomic_begin(path, fail, where)
  on.exit(atomic_abandon(a), add = TRUE)
  result <- tryCatch(write(a$through), error = function(e) fail(atomic_message(a, conditionMessage(e))))
  atomic_commit(a)
  result
}

# The halves of with_atomic_file() for a write that spans calls (the chunked writer): the target
# checked and the temporary file created (`through` is the name to write it by); the temporary
# file put in place; or, on every other way out, closed and removed.
atomic_begin <- function(path, fail = function(message) stop(message, call. = FALSE), where = path_kind(path)) {
  if (!is.null(where$descriptor)) {
    fail(sprintf("Cannot write '%s': it names an open descriptor, not a file; write to a file or to standard output ('-')", path))
  }
  if (where$kind == "directory") fail(sprintf("Cannot write '%s': it is a directory", path))
  if (where$kind == "loop of links") fail(sprintf("Cannot write '%s': its symbolic links make a loop", path))
  if (!(where$kind %in% c("file", "missing"))) {
    fail(sprintf("Cannot write '%s': it is a special file (a FIFO, device or socket), not a regular file", path))
  }
  target <- where$target
  dir <- dirname(target)
  if (native_file_kind(dir) != "directory") fail(sprintf("Failed to write '%s': the directory '%s' does not exist", path, dir))
  if (where$kind == "file" && file.access(target, 2L) != 0L) {
    fail(sprintf("Failed to write '%s': Permission denied", path))
  }
  remove_stale_files(dir)
  tmp <- create_temporary_file(dir, path, fail)
  # the writer opens the file created, even if its name has been taken over since (in a folder
  # others may write to), where the system names it by its descriptor
  list(path = path, target = target, dir = dir, replaces = where$kind == "file", fail = fail, tmp = tmp,
       through = descriptor_name(tmp))
}

# A message about the temporary file, naming the target instead.
atomic_message <- function(a, message) {
  message <- gsub(a$through, a$path, gsub(a$tmp$path, a$path, message, fixed = TRUE), fixed = TRUE)
  if (!grepl(a$path, message, fixed = TRUE)) message <- sprintf("Failed to write '%s': %s", a$path, message)
  message
}

atomic_commit <- function(a) {
  path <- a$path
  fail <- a$fail
  reason <- native_atomic_finish(a$tmp$handle, a$tmp$path, if (a$replaces) a$target)
  if (!is.null(reason)) fail(sprintf("Failed to write '%s': %s", path, reason))
  renamed <- withCallingHandlers(file.rename(a$tmp$path, a$target), warning = function(w) {
    reason <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!renamed) fail(sprintf("Failed to write '%s': %s", path, sub(".*reason '(.*)'$", "\\1", reason %||% "rename failed")))
  a$tmp$ours <- FALSE
  reason <- native_sync_directory(a$dir)
  if (!is.null(reason)) fail(sprintf("Wrote '%s', but its folder could not be synced to disk: %s", path, reason))
  invisible(NULL)
}

atomic_abandon <- function(a) {
  native_atomic_close(a$tmp$handle)
  if (a$tmp$ours) unlink(a$tmp$path)
}

# A new temporary file in `dir`, created exclusively: an environment holding its `path`, its
# `handle` and whether it is still `ours` to remove. A name already taken is passed over.
create_temporary_file <- function(dir, path, fail) {
  for (attempt in 1:100) {
    name <- temporary_file_name(dir)
    handle <- native_atomic_create(name)
    if (is.character(handle)) fail(sprintf("Could not open '%s' for writing: %s", path, handle))
    if (!is.null(handle)) {
      tmp <- new.env(parent = emptyenv())
      tmp$path <- name
      tmp$handle <- handle
      tmp$ours <- TRUE
      return(tmp)
    }
  }
  fail(sprintf("Failed to write '%s': no free temporary file name in '%s'", path, dir))
}

# /proc/self/fd/N for a temporary file where the system has it (Linux), else its name.
descriptor_name <- function(tmp) {
  through <- sprintf("/proc/self/fd/%d", attr(tmp$handle, "fd"))
  if (identical(native_file_kind(through), "file")) through else tmp$path
}

temporary_file_name <- function(dir) tempfile(".brenvolt-", tmpdir = dir, fileext = ".tmp")

# Removes what a killed process left in `dir` (kill -9 and power cuts run no clean-up): our hidden
# temporary files (`.brenvolt-<hex>.tmp`, and the `.spool` files of earlier versions) that are
# regular files of this user, untouched for a day, and not held by a live write. A write holds a
# lock on its temporary file until it is renamed, which the system drops when the process dies;
# where locks cannot be told (some network file systems), the file's age alone decides. A new write
# never takes a name that exists. Nothing here fails a write: what cannot be listed or removed is left.
remove_stale_files <- function(dir, age = 86400) {
  found <- list.files(dir, pattern = "^\\.brenvolt-[0-9a-f]+\\.(tmp|spool)$", all.files = TRUE, full.names = TRUE,
                      no.. = TRUE)
  if (!length(found)) return(invisible(character()))
  info <- suppressWarnings(file.info(found, extra_cols = TRUE))
  user <- Sys.info()[["effective_user"]]
  stale <- !is.na(info$mtime) & !info$isdir & Sys.readlink(found) == "" &
    difftime(Sys.time(), info$mtime, units = "secs") > age & (is.na(info$uname) | info$uname == user)
  stale[stale] <- !vapply(found[stale], function(f) isTRUE(native_atomic_held(f)), logical(1))
  unlink(found[stale])
  invisible(found[stale])
}

# Writes through a temporary file in the session's temporary folder and copies its bytes to
# standard output as they are.
with_standard_output <- function(path, write, fail) {
  tmp <- create_temporary_file(tempdir(), path, fail)
  on.exit({
    native_atomic_close(tmp$handle)
    unlink(tmp$path)
  }, add = TRUE)
  native_atomic_close(tmp$handle)
  result <- tryCatch(write(tmp$path), error = function(e) {
    fail(sprintf("Failed to write '%s': %s", path, gsub(tmp$path, path, conditionMessage(e), fixed = TRUE)))
  })
  con <- file(tmp$path, "rb")
  on.exit(close(con), add = TRUE, after = FALSE)
  tryCatch(repeat {
    bytes <- readBin(con, "raw", 1048576L)
    if (!length(bytes)) break
    write_stdout(bytes)
  }, error = function(e) fail(conditionMessage(e)))
  result
}

# Bytes to standard output, the descriptor itself, never a file opened by its name.
write_stdout <- function(bytes) {
  holding_file_size_signal(native_write_standard_output(bytes))
}

# Evaluates `expr` with SIGXFSZ ignored, so that a write past a file-size limit (ulimit -f) is an
# error of the library that writes rather than a signal that ends R; the action is restored however
# `expr` ends.
holding_file_size_signal <- function(expr) {
  native_hold_file_size_signal(TRUE)
  on.exit(native_hold_file_size_signal(FALSE))
  expr
}

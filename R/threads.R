# How many threads a read, write or validation uses.
#
# `threads` is the caller's argument: a whole number of threads (1 or more), or NULL for the default:
# option brenvolt.threads, else `fallback`, else every core the process may use, within the limits
# R CMD check and the machine set (_R_CHECK_LIMIT_CORES_ holds a check to 2, OMP_THREAD_LIMIT caps
# every thread count).
# Reads pass `fallback = 1L`: their rows are parsed ahead on a worker only when threads are asked for
# (argument or option), as that has not paid where it was measured (the thread that stores the rows
# is the bottleneck, and it loses more reading parsed rows from another core's cache than the parse
# it hands over).
# A count asked for (argument or option) is capped at the cores available, with a message: threads
# beyond them only take turns, and each costs a start on every batch of work.
thread_count <- function(threads = NULL, fallback = NULL) {
  if (is.null(threads)) threads <- getOption("brenvolt.threads")
  if (is.null(threads)) return(fallback %||% default_threads())
  asked <- as.integer(check_count(threads, "threads", min = 1, max = native_most_threads()))
  cores <- default_threads()
  # the tests run the threaded paths at more threads than a small machine has
  if (asked <= cores || isTRUE(getOption("brenvolt.threads_beyond_cores"))) return(asked)
  message(brenvolt_condition("brenvolt_threads_capped", sprintf(
    "%d threads asked for, but %d core%s available: using %d.", asked, cores,
    if (cores == 1L) " is" else "s are", cores), type = "message"))
  cores
}

default_threads <- function() {
  n <- native_available_cores()
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(tolower(limit), "false")) n <- min(n, 2L)
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(omp) && omp >= 1L) n <- min(n, omp)
  max(1L, as.integer(n))
}

# Runs R code in a child Rscript with this session's library path, ended after `seconds` by
# timeout(1), so that a regression that hangs or takes all memory fails the test instead of freezing
# the suite. `prefix` is shell code run first (limits such as ulimit). Returns the exit status (124
# when time ran out) and the lines printed on both streams. Under AddressSanitizer, which reserves
# terabytes of address space at start, a `ulimit -v` in the prefix is dropped: the time limit stays.
run_limited_child <- function(code, prefix = "", seconds = 60) {
  if (grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) prefix <- gsub("ulimit -v [0-9]+;?", "", prefix)
  testthat::skip_on_os("windows")
  testthat::skip_if_not(nzchar(Sys.which("timeout")), "no timeout command")
  script <- tempfile("brenvolt-child", fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(brenvolt))", code), script)
  on.exit(unlink(script))
  command <- sprintf("%s exec timeout %d %s --vanilla %s 2>&1", prefix, as.integer(seconds),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  list(status = attr(out, "status") %||% 0L, output = as.vector(out))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Runs the testthat suite against the installed package and ends with "N passed, N failed".
# Exits non-zero on any failure or error.
# Runs as a developer's check, not CRAN's: tests behind skip_on_cran() (those that switch users or
# write outside tempdir()) run too, unless NOT_CRAN is already set. R CMD check runs them as on CRAN.
args <- commandArgs(trailingOnly = TRUE)
# Under ThreadSanitizer's runtime (tools/sanitize.sh) only this R runs with it: the shells and R
# processes the tests start would fail under it.
if (grepl("libtsan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) Sys.unsetenv("LD_PRELOAD")
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
filter <- if (length(args)) args[[1]] else NULL
suppressPackageStartupMessages({
  library(testthat)
  library(brenvolt)
})
# Which installed copy is tested (make test puts its own first on R_LIBS).
cat(sprintf("testing brenvolt %s from %s\n", packageVersion("brenvolt"), dirname(find.package("brenvolt"))))
results <- testthat::test_dir("tests/testthat", package = "brenvolt", load_package = "installed",
                              filter = filter, reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L, save = "no")

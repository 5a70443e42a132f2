# Real CDISC sample files live beside the repository; tests that use them skip when they are absent.
testdata_path <- function(...) {
  root <- Sys.getenv("BRENVOLT_TESTDATA", "")
  if (!nzchar(root)) {
    candidates <- c(file.path(testthat::test_path(), "..", "..", "..", "shared", "testdata"),
                    "/work/shared/testdata")
    root <- candidates[dir.exists(candidates)][1]
  }
  if (is.na(root) || !dir.exists(root)) testthat::skip("CDISC sample files are not available")
  path <- file.path(root, ...)
  if (!file.exists(path)) testthat::skip(paste("missing sample file", path))
  normalizePath(path)
}

# CDISC sample files for the tests: tests/testthat/fixtures, laid out as CDISC publishes them
# (cdisc/v1.1/sdtm/ae.json, ...). Files over 200 KB are kept there as <file>.gz and unpacked once per
# session into tempdir(). A file not among the fixtures is taken from BRENVOLT_TESTDATA (a full copy
# of CDISC's samples in the same layout) when that is set; otherwise the test skips and says why.
testdata_path <- function(...) {
  rel <- file.path(...)
  fixture <- file.path(testthat::test_path("fixtures"), rel)
  if (file.exists(fixture)) return(normalizePath(fixture))
  if (file.exists(paste0(fixture, ".gz"))) return(unpacked_fixture(rel, paste0(fixture, ".gz")))
  root <- Sys.getenv("BRENVOLT_TESTDATA", "")
  if (nzchar(root) && file.exists(file.path(root, rel))) return(normalizePath(file.path(root, rel)))
  testthat::skip(sprintf("sample file %s is not among the test fixtures; set BRENVOLT_TESTDATA to a full test-data folder to run this", rel))
}

unpacked_fixture <- function(rel, gz) {
  out <- file.path(tempdir(), "brenvolt-fixtures", rel)
  if (!file.exists(out)) {
    dir.create(dirname(out), recursive = TRUE, showWarnings = FALSE)
    bytes <- memDecompress(readBin(gz, "raw", file.size(gz)), "gzip")
    part <- paste0(out, ".part")
    writeBin(bytes, part)
    file.rename(part, out)
  }
  normalizePath(out)
}

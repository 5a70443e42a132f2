# Warnings of the specified readers are raised once every owner is gone, so a warning turned into an
# error (options(warn = 2)) jumps over nothing; the result is the same as before otherwise.
test_that("the readers' warnings come after the body, also when they become errors", {
  text <- test_doc("ndjson", rows = c('["a","x",1]', '["b",2]'))
  r <- capture_warnings(call_entry("C_read_dsndjson_str", text))
  expect_identical(r$warnings, c("1 value(s) did not match the declared column dataType and were set to NA",
                                 "1 row(s) had fewer values than there are columns"))
  expect_identical(r$value$data$ID, c("a", "b"))
  calls <- list(
    function() call_entry("C_read_dsndjson_str", text),
    function() call_entry("C_read_dsjson_str", test_doc("json", rows = c('["a","x",1]', '["b",2]'))),
    function() call_entry("C_read_dsjc_raw", frame_text(text)))
  old <- options(warn = 2)
  on.exit(options(old))
  for (call in calls) {
    expect_error(call(), "1 value(s) did not match the declared column dataType", fixed = TRUE)
  }
  options(old)
  # and the library still works afterwards, with its protection stack intact
  for (k in 1:50) invisible(suppressWarnings(call_entry("C_read_dsndjson_str", text)))
  expect_identical(suppressWarnings(call_entry("C_read_dsndjson_str", text))$data$N, c(NA_integer_, 2L))
})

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

# R refuses a string holding a NUL by a long jump: a label read for chosen columns (the engine's path,
# which looks the descriptions up by position) and one read whole both end in R's error, and the
# library keeps working.
test_that("a label R refuses ends the read with R's error, whichever columns are read", {
  doc <- paste0('{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1.0",',
                '"itemGroupOID":"IG.X","name":"X","label":"x","records":1,"columns":[',
                '{"itemOID":"IT.A","name":"A","label":"L\\u0000","dataType":"string"},',
                '{"itemOID":"IT.B","name":"B","label":"B","dataType":"string"}],"rows":[["a","b"]]}')
  for (select in list(NULL, c("B", "A"), "A")) {
    expect_error(read_dataset_json(text = doc, col_select = select), "embedded nul in string", fixed = TRUE)
  }
  expect_identical(as.vector(read_dataset_json(text = sub("L\\\\u0000", "L", doc), col_select = c("B", "A"))$A), "a")
})

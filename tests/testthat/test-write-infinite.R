# Infinite reals have no JSON form: every writer refuses them, as text and as a file, with its own
# message (the streaming writer names the column, as R does before it writes); a file that was there
# is left as it was.
test_that("infinite reals are refused by every writer, in text mode and in file mode", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "inf.out")
  nan_inf <- "nan or inf number is not allowed"
  named <- "Column %s holds infinite values, which Dataset-JSON cannot represent."
  writers <- list(
    json = function(args, path) do.call(write_json_call, c(args, list(path = path))),
    ndjson = function(args, path) do.call(write_ndjson_call, c(args, list(path = path))),
    dsjc = function(args, path) do.call(write_dsjc_call, c(args, list(path = path))),
    stream_json = function(args, path) stream_call(args, "json", path = path),
    stream_ndjson = function(args, path) stream_call(args, "ndjson", path = path),
    stream_dsjc = function(args, path) stream_call(args, "dsjc", path = path))
  where <- list(meta = list(meta = list(x = Inf)), data = list(data = list(c(1, NA, -Inf))),
                named = list(columns = list(list(name = "A")), data = list(c(Inf, 1))),
                length = list(columns = list(list(length = Inf))))
  # writer, where, message as text, message as a file (%s: the path), the detail when not yyjson's
  # (the column is named by its description, else by its number)
  cases <- list(
    list("json", "meta", "Failed to serialize JSON: %s", "Failed to write '%s': %s"),
    list("json", "data", "Failed to serialize JSON: %s", "Failed to write '%s': %s"),
    list("json", "length", "Failed to serialize JSON: %s", "Failed to write '%s': %s"),
    list("ndjson", "meta", "Failed to serialize Dataset NDJSON: %s", "Failed to write Dataset NDJSON: %s"),
    list("ndjson", "data", "Failed to serialize Dataset NDJSON: %s", "Failed to write Dataset NDJSON: %s"),
    list("dsjc", "meta", "Failed to build Dataset JSON Compressed: %s", "Failed to write Dataset JSON Compressed: %s"),
    list("dsjc", "data", "Failed to build Dataset JSON Compressed: %s", "Failed to write Dataset JSON Compressed: %s"),
    list("stream_json", "meta", "Failed to serialize JSON: %s", "Failed to serialize JSON: %s"),
    list("stream_ndjson", "meta", "Failed to serialize JSON: %s", "Failed to serialize JSON: %s"),
    list("stream_dsjc", "length", "Failed to serialize JSON: %s", "Failed to serialize JSON: %s"),
    list("stream_json", "data", "Failed to serialize JSON: %s", "Failed to write '%s': %s", sprintf(named, "1")),
    list("stream_ndjson", "data", "Failed to serialize JSON: %s", "Failed to write '%s': %s", sprintf(named, "1")),
    list("stream_dsjc", "data", "Failed to serialize JSON: %s", "Failed to write '%s': %s", sprintf(named, "1")),
    list("stream_json", "named", "Failed to serialize JSON: %s", "Failed to write '%s': %s", sprintf(named, "A")),
    list("stream_dsjc", "named", "Failed to serialize JSON: %s", "Failed to write '%s': %s", sprintf(named, "A")))
  for (case in cases) {
    args <- list(meta = list(), columns = list(), data = list())
    args[names(where[[case[[2]]]])] <- where[[case[[2]]]]
    args$decimal <- logical(length(args$data))
    info <- paste(case[[1]], case[[2]])
    write <- writers[[case[[1]]]]
    detail <- if (length(case) > 4L) case[[5]] else nan_inf
    expect_error(write(args, NULL), sprintf(case[[3]], detail), fixed = TRUE, info = info)
    file_message <- if (grepl("'%s'", case[[4]], fixed = TRUE)) sprintf(case[[4]], path, detail)
                    else sprintf(case[[4]], detail)
    expect_error(write(args, path), file_message, fixed = TRUE, info = info)
  }
  # R refuses a column with the writer's words before anything is written; NA and NaN are no infinity
  expect_identical(brenvolt:::native_infinite_column(c(1, NaN, -Inf), "A"), sprintf(named, "A"))
  for (fine in list(c(1, NA, NaN), 1:3, "Inf", double())) {
    expect_null(brenvolt:::native_infinite_column(fine, "A"))
  }
  # refused before the file is opened: an existing file keeps its bytes
  writeLines("keep", path)
  expect_error(write_json_call(meta = list(x = Inf), path = path), nan_inf, fixed = TRUE)
  expect_identical(file_text(path), "keep\n")
  # a decimal column writes infinities as strings, which JSON can hold
  expect_identical(write_json_call(data = list(c(Inf, 1)), decimal = TRUE), '{"columns":[],"rows":[["inf"],["1"]]}')
})

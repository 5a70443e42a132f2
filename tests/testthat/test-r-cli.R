run_cli <- function(...) {
  script <- system.file("bin", "brenvolt", package = "brenvolt")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), ...),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))))
  list(status = attr(out, "status") %||% 0L, output = out)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("the installed script converts, summarises and validates with exit statuses", {
  src <- r_write_file(r_doc_json(), ".json")
  out <- tempfile(fileext = ".dsjc")
  r <- run_cli("convert", shQuote(src), shQuote(out), "--level=6")
  expect_identical(r$status, 0L)
  expect_identical(r_strip_created(read_dataset_json(out)), r_strip_created(read_dataset_json(src)))
  r <- run_cli("summary", shQuote(out))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("2 rows x 3 columns", r$output)))
  expect_true(any(grepl("^ *ID +string", r$output)))
  r <- run_cli("validate", shQuote(out))
  expect_identical(r$status, 0L)
  expect_identical(r$output, paste0(out, ": 0 error(s), 0 warning(s)"))
  bad <- r_write_file(r_doc_json(records = 7), ".json")
  r <- run_cli("validate", shQuote(out), shQuote(bad))
  expect_identical(r$status, 1L)
  expect_true(any(grepl("error   top level: `records` is 7, but there are 2 rows", r$output, fixed = TRUE)))
  r <- run_cli("frobnicate")
  expect_identical(r$status, 2L)
  expect_true(any(grepl("unknown command 'frobnicate'", r$output)))
})

test_that("the command line converts between encodings and XPT", {
  src <- r_write_file(r_doc_ndjson(), ".ndjson")
  json <- tempfile(fileext = ".json")
  expect_identical(suppressMessages(brenvolt:::cli_main(c("convert", src, json, "--pretty"))), 0L)
  expect_match(readChar(json, 200), "\n    \"datasetJSONVersion\"", fixed = TRUE)
  other <- tempfile(fileext = ".out")
  expect_identical(suppressMessages(brenvolt:::cli_main(c("convert", src, other, "--encoding=ndjson"))), 0L)
  expect_identical(r_strip_created(read_dataset_json(other, encoding = "ndjson")),
                   r_strip_created(read_dataset_json(src)))
  expect_identical(suppressMessages(brenvolt:::cli_main(c("convert", src, json, "--bogus"))), 2L)
  expect_identical(suppressMessages(brenvolt:::cli_main(c("convert", src))), 2L)
  skip_if_not_installed("haven")
  xpt <- tempfile(fileext = ".xpt")
  back <- tempfile(fileext = ".dsjc")
  expect_identical(suppressMessages(brenvolt:::cli_main(c("convert", src, xpt))), 0L)
  expect_identical(suppressMessages(brenvolt:::cli_main(c("convert", xpt, back))), 0L)
  expect_identical(as.vector(read_dataset_json(back)$ID), c("a", "b"))
})

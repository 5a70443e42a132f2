# The installed script, run by Rscript: exit status and both output streams together.
run_cli <- function(..., stdin = "") {
  script <- system.file("bin", "brenvolt", package = "brenvolt")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), ...),
                                  stdout = TRUE, stderr = TRUE, stdin = stdin,
                                  env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))))
  list(status = attr(out, "status") %||% 0L, output = as.vector(out))
}

# cli_main() in this process: exit status, standard output and standard error apart.
cli <- function(...) {
  err <- character()
  status <- NULL
  out <- utils::capture.output(err <- utils::capture.output(status <- brenvolt:::cli_main(c(...)),
                                                            type = "message"))
  list(status = status, out = out, err = err)
}

in_dir <- function(dir, expr) {
  old <- setwd(dir)
  on.exit(setwd(old))
  expr
}

test_that("the installed script converts, summarises and validates with exit statuses", {
  src <- r_write_file(test_doc("json"), ".json")
  out <- tempfile(fileext = ".dsjc")
  r <- run_cli("convert", shQuote(src), shQuote(out), "--level=6", "--threads=2")
  expect_identical(r$status, 0L)
  expect_identical(r_strip_created(read_dataset_json(out)), r_strip_created(read_dataset_json(src)))
  r <- run_cli("summary", shQuote(out))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("2 rows x 3 columns", r$output)))
  expect_true(any(grepl("^ *ID +string", r$output)))
  r <- run_cli("validate", shQuote(out))
  expect_identical(r$status, 0L)
  expect_identical(r$output, paste0(out, ": 0 error(s), 0 warning(s)"))
  bad <- r_write_file(test_doc("json", records = 7), ".json")
  missing_file <- file.path(tempdir(), "no-such-file.json")
  r <- run_cli("validate", shQuote(out), shQuote(missing_file), shQuote(bad))
  expect_identical(r$status, 1L)
  expect_true(any(grepl("error   top level: `records` is 7, but there are 2 rows", r$output, fixed = TRUE)))
  expect_true(paste0(bad, ": 1 error(s), 0 warning(s)") %in% r$output)
  expect_true(sprintf("brenvolt: Failed to read '%s': '%s' does not exist.", missing_file, missing_file) %in% r$output)
  expect_identical(r$output[[length(r$output)]], "brenvolt: 2 of 3 files failed or have errors")
  r <- run_cli("frobnicate")
  expect_identical(r$status, 2L)
  expect_true(any(grepl("unknown command 'frobnicate'", r$output)))
  r <- run_cli("--version")
  expect_identical(r, list(status = 0L, output = paste("brenvolt", format(utils::packageVersion("brenvolt")))))
})

test_that("the installed script reads standard input once, from '-' or /dev/stdin, in every encoding", {
  json <- r_write_file(test_doc("json"), ".json")
  cases <- list(
    list(input = json, args = c("summary", "-"), expect = "2 rows x 3 columns"),
    list(input = r_write_file(test_doc("ndjson"), ".txt"), args = c("summary", "/dev/stdin"), expect = "2 rows x 3 columns"),
    list(input = r_write_file(frame_text(test_doc("ndjson")), ".bin"), args = c("summary", "-"), expect = "2 rows x 3 columns"),
    list(input = r_write_file(frame_text(test_doc("ndjson"), "gzip"), ".bin"), args = c("validate", "/dev/stdin"),
         expect = "<stdin>: 0 error(s), 0 warning(s)"),
    list(input = r_write_file(test_doc("json", records = 7), ".json"), args = c("validate", "-"),
         expect = "<stdin>: 1 error(s), 0 warning(s)", status = 1L)
  )
  for (case in cases) {
    r <- run_cli(case$args, stdin = case$input)
    expect_identical(r$status, case$status %||% 0L, info = paste(case$args, collapse = " "))
    expect_true(any(grepl(case$expect, r$output, fixed = TRUE)), info = paste(c(case$args, r$output), collapse = "\n"))
  }
  out <- tempfile(fileext = ".ndjson")
  r <- run_cli("convert", "-", shQuote(out), stdin = json)
  expect_identical(r, list(status = 0L, output = sprintf("brenvolt: <stdin> -> %s: 2 rows, 3 columns", out)))
  expect_identical(r_strip_created(read_dataset_json(out)), r_strip_created(read_dataset_json(json)))
  r <- run_cli("summary", "-", stdin = r_write_file("", ".json"))
  expect_identical(r, list(status = 1L, output = "brenvolt: <stdin>: standard input is empty"))
  r <- run_cli("summary", "-", stdin = r_write_file("{not json", ".json"))
  expect_identical(r$status, 1L)
  expect_match(r$output, "^brenvolt: Failed to read <stdin>: ")
})

test_that("a wrong command line is refused with a message in command-line words and status 2", {
  src <- r_write_file(test_doc("ndjson"), ".ndjson")
  out <- tempfile(fileext = ".json")
  txt <- tempfile(fileext = ".txt")
  cases <- list(
    list(c("convert", src, out, "--level"), "--level needs a value: --level=0-9"),
    list(c("convert", src, out, "--encoding"), "--encoding needs a value: --encoding=json|ndjson|dsjc|xpt"),
    list(c("convert", src, out, "--define="), "--define needs a value: --define=FILE"),
    list(c("convert", src, "--to"), "--to needs a value: --to=FOLDER"),
    list(c("convert", src, out, "--level=10"), "--level takes a whole number from 0 to 9, not '10'"),
    list(c("convert", src, out, "--level=Inf"), "--level takes a whole number from 0 to 9, not 'Inf'"),
    list(c("convert", src, out, "--threads=0"), "--threads takes a whole number from 1 to 1024, not '0'"),
    list(c("convert", src, out, "--threads"), "--threads needs a value: --threads=N"),
    list(c("convert", src, tempfile(fileext = ".xpt"), "--threads=2"), "--threads goes with json, ndjson, dsjc output, not xpt"),
    list(c("convert", src, out, "--compression=bzip2"), "--compression takes zlib, gzip, not 'bzip2'"),
    list(c("convert", src, out, "--pretty=maybe"), "--pretty takes yes, no, true or false, not 'maybe'"),
    list(c("convert", src, out, "--dates=1"), "--dates takes yes, no, true or false, not '1'"),
    list(c("convert", src, out, "--bogus"), "unknown option '--bogus'"),
    list(c("convert", src, out, "-x"), "unknown option '-x'"),
    list(c("convert", src, out, "--no-level"), "unknown option '--no-level'"),
    list(c("validate", src, "--level=3"), "validate has no option --level"),
    list(c("summary", src, "--pretty"), "summary has no option --pretty"),
    list(c("convert", src, out, "--pretty", "--pretty=no"), "--pretty is given more than once"),
    list(c("convert", src), "convert takes an input and an output file (IN OUT), or inputs and --to=FOLDER"),
    list(c("convert", src, out, "extra"), "convert takes an input and an output file (IN OUT), or inputs and --to=FOLDER"),
    list(c("convert", src, txt), sprintf("cannot tell the encoding from '%s'; give --encoding", txt)),
    list(c("convert", src, out, "--level=5"), "--level goes with dsjc output, not json"),
    list(c("convert", src, out, "--compression=zlib"), "--compression goes with dsjc output, not json"),
    list(c("convert", src, tempfile(fileext = ".dsjc"), "--pretty"), "--pretty goes with json output, not dsjc"),
    list(c("convert", src, "--to=."), "convert with --to needs --encoding=json|ndjson|dsjc|xpt"),
    list(c("convert", src, paste0("--to=", src), "--encoding=json"), sprintf("the output folder '%s' is not a folder", src)),
    list(c("convert", src, paste0("--to=", src, "/sub"), "--encoding=json"),
         sprintf("the output folder '%s/sub' cannot be made", src)),
    list(c("convert", src, paste0("--to=", out, "/sub"), "--encoding=json", "--pretty=maybe"),
         "--pretty takes yes, no, true or false, not 'maybe'"),
    list(c("convert", "-", "--to=.", "--encoding=json"), "standard input has no name to write under; use: convert - OUT"),
    list(c("convert", src, "/dev/stdin"), "convert writes to a file or to standard output ('-'), not to '/dev/stdin'"),
    list(c("convert", src, "/dev/fd/3"), "convert writes to a file or to standard output ('-'), not to '/dev/fd/3'"),
    list(c("convert", src, "/proc/self/fd/2"), "convert writes to a file or to standard output ('-'), not to '/proc/self/fd/2'"),
    list(c("convert", src, tempdir()), sprintf("'%s' is a folder; to write into it give --to=%s --encoding=ENC",
                                               tempdir(), tempdir())),
    list(c("summary", "-", "/dev/stdin"), "standard input can be read only once"),
    list(c("summary"), "summary takes one or more files"),
    list(c("validate"), "validate takes one or more files or folders"),
    list(c("frobnicate", src), "unknown command 'frobnicate' (convert, summary, validate or serve; --help for more)"),
    list(c("convert", src, out, "--col-types=AGE"), paste0("--col-types takes NAME:TYPE,... with TYPE one of character, ",
                                                          "double, integer, integer64, logical, Date, POSIXct, time, not 'AGE'")),
    list(c("convert", src, out, "--col-types=AGE:float"), paste0("--col-types takes NAME:TYPE,... with TYPE one of ",
                                                                "character, double, integer, integer64, logical, Date, POSIXct, time, not 'AGE:float'")),
    list(c("convert", src, out, "--col-types"), "--col-types needs a value: --col-types=NAME:TYPE,..."),
    list(c("convert", src, out, "--col-select=A,,B"), "--col-select takes column names separated by commas, not 'A,,B'"),
    list(c("convert", src, out, "--decimals=text"), "--decimals takes double, character, not 'text'"),
    list(c("validate", src, "--decimals=double"), "validate has no option --decimals")
  )
  for (case in cases) {
    r <- cli(case[[1]])
    info <- paste(case[[1]], collapse = " ")
    expect_identical(r$status, 2L, info = info)
    expect_identical(r$err[[1]], paste0("brenvolt: ", case[[2]]), info = info)
    expect_identical(r$err[[2]], "brenvolt: run 'brenvolt --help' for the usage", info = info)
    expect_false(any(grepl("`", r$err)), info = info)
  }
  # a wrong command line makes no output folder either
  expect_false(file.exists(out))
})

test_that("--to makes its folder, and a folder written with a trailing slash gives paths with one slash", {
  dir <- withr::local_tempdir()
  inputs <- file.path(dir, "in")
  dir.create(inputs)
  writeChar(test_doc("json"), file.path(inputs, "a.json"), eos = NULL)
  to <- file.path(dir, "out", "deeper")
  r <- cli("convert", paste0(inputs, "/"), paste0("--to=", to, "//"), "--encoding=ndjson")
  expect_identical(r$status, 0L)
  expect_identical(r$err, sprintf("brenvolt: %s/a.json -> %s/a.ndjson: 2 rows, 3 columns", inputs, to))
  expect_identical(list.files(to), "a.ndjson")
  r <- cli("validate", paste0(inputs, "/"))
  expect_identical(r$out, sprintf("%s/a.json: 0 error(s), 0 warning(s)", inputs))
})

test_that("the installed script finds the library it is installed in, with no R_LIBS", {
  skip_on_os("windows")
  script <- system.file("bin", "brenvolt", package = "brenvolt")
  # through a link, as from a folder on the PATH
  link <- file.path(withr::local_tempdir(), "brenvolt")
  skip_if_not(file.symlink(script, link), "no symbolic links here")
  empty <- withr::local_tempdir()
  src <- r_write_file(test_doc("json"), ".json")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(link), "summary", shQuote(src)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c("R_LIBS=", paste0("R_LIBS_USER=", empty), paste0("R_LIBS_SITE=", empty))))
  expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
  expect_identical(out[[1]], sprintf("%s: T", src))
})

test_that("help and version are answered before anything else", {
  for (args in list(c("--help"), c("-h"), c("help"), c("convert", "--help"), c("validate", "x.json", "-h"))) {
    r <- cli(args)
    expect_identical(r$status, 0L)
    expect_identical(paste0(r$out, collapse = "\n"), sub("\n$", "", brenvolt:::cli_usage))
  }
  r <- cli()
  expect_identical(r$status, 2L)
  expect_identical(paste0(r$err, collapse = "\n"), sub("\n$", "", brenvolt:::cli_usage))
  expect_identical(cli("--version")$out, paste("brenvolt", format(utils::packageVersion("brenvolt"))))
  expect_identical(cli("summary", "x.json", "--version")$status, 0L)
})

test_that("booleans take yes, no, true or false in any case; a bare one means yes", {
  src <- r_write_file(test_doc("ndjson"), ".ndjson")
  cases <- list(list("--pretty", TRUE), list("--pretty=yes", TRUE), list("--pretty=TRUE", TRUE),
                list("--pretty=Yes", TRUE), list("--pretty=no", FALSE), list("--pretty=false", FALSE),
                list("--no-pretty", FALSE), list(character(), FALSE))
  for (case in cases) {
    out <- tempfile(fileext = ".json")
    r <- cli("convert", src, out, case[[1]])
    expect_identical(r$status, 0L, info = case[[1]])
    expect_identical(grepl("\n    \"datasetJSONVersion\"", readChar(out, 200), fixed = TRUE), case[[2]],
                     info = paste(case[[1]], collapse = ""))
  }
  dated <- r_write_file(test_doc("json", rows = '["2024-03-02"]', columns = paste0(
    '[{"itemOID":"IT.D","name":"D","label":"D","dataType":"date","targetDataType":"integer"}]')), ".json")
  for (case in list(list(character(), "Date"), list("--dates=yes", "Date"), list("--no-dates", "character"),
                    list("--dates=no", "character"))) {
    r <- cli("summary", dated, case[[1]])
    expect_match(r$out, paste0("^ *D +date +integer +", case[[2]]), all = FALSE, info = paste(case[[1]], collapse = ""))
  }
})

test_that("'--' ends the options: later arguments are files even when they start with '-'", {
  dir <- tempfile("dashes")
  dir.create(dir)
  writeChar(test_doc("ndjson"), file.path(dir, "-in.ndjson"), eos = NULL)
  r <- in_dir(dir, cli("convert", "--pretty", "--", "-in.ndjson", "--out.json"))
  expect_identical(r$status, 0L)
  expect_identical(r$err, "brenvolt: -in.ndjson -> --out.json: 2 rows, 3 columns")
  expect_match(readChar(file.path(dir, "--out.json"), 200), "\n    \"datasetJSONVersion\"", fixed = TRUE)
  r <- in_dir(dir, cli("validate", "--", "--out.json", "-in.ndjson", "--help"))
  expect_identical(r$status, 1L)
  expect_identical(r$out, c("--out.json: 0 error(s), 0 warning(s)", "-in.ndjson: 0 error(s), 0 warning(s)"))
  expect_identical(r$err, c("brenvolt: Failed to read '--help': '--help' does not exist.",
                            "brenvolt: 1 of 3 files failed or have errors"))
})

test_that("validate takes files and folders and goes on past every file that fails", {
  dir <- tempfile("many")
  dir.create(dir)
  good <- file.path(dir, c("a.json", "b.ndjson"))
  writeChar(test_doc("json"), good[[1]], eos = NULL)
  writeChar(test_doc("ndjson"), good[[2]], eos = NULL)
  writeChar("not a dataset", file.path(dir, "notes.txt"), eos = NULL)
  bad <- r_write_file(test_doc("json", records = 7), ".json")
  cut <- r_write_file(substr(test_doc("json"), 1, 60), ".json")
  empty <- tempfile("empty")
  dir.create(empty)
  r <- cli("validate", dir, "missing.json", bad, cut, empty)
  expect_identical(r$status, 1L)
  expect_identical(r$out[r$out %in% paste0(c(good, bad), ": ", c(0, 0, 1), " error(s), 0 warning(s)")],
                   paste0(c(good, bad), ": ", c(0, 0, 1), " error(s), 0 warning(s)"))
  expect_match(r$out, paste0("^", cut, ": [1-9][0-9]* error\\(s\\)"), all = FALSE)
  expect_identical(r$err, c("brenvolt: Failed to read 'missing.json': 'missing.json' does not exist.",
                            sprintf("brenvolt: the folder '%s' holds no dataset files", empty),
                            "brenvolt: 4 of 6 files failed or have errors"))
  expect_identical(cli("validate", dir), list(status = 0L, out = paste0(good, ": 0 error(s), 0 warning(s)"),
                                               err = character()))
})

test_that("convert writes many inputs into a folder and goes on past every input that fails", {
  dir <- tempfile("in")
  dir.create(dir)
  writeChar(test_doc("json"), file.path(dir, "a.json"), eos = NULL)
  writeChar(test_doc("ndjson", rows = '["c",3,3.5]'), file.path(dir, "c.ndjson"), eos = NULL)
  broken <- file.path(dir, "b.json")
  writeChar("{\"rows\": [", broken, eos = NULL)
  extra <- r_write_file(test_doc("ndjson", rows = '["d",4,4.5]'), ".ndjson")
  to <- tempfile("out")
  dir.create(to)
  writeChar("old", file.path(to, "b.dsjc"), eos = NULL)
  r <- cli("convert", dir, "missing.json", extra, "--to", "--encoding=dsjc")
  expect_identical(r$err[[1]], "brenvolt: --to needs a value: --to=FOLDER")
  r <- cli("convert", dir, "missing.json", extra, paste0("--to=", to), "--encoding=dsjc", "--level=1")
  expect_identical(r$status, 1L)
  expect_identical(r$out, character())
  expect_identical(r$err[[1]], sprintf("brenvolt: %s -> %s: 2 rows, 3 columns", file.path(dir, "a.json"),
                                       file.path(to, "a.dsjc")))
  expect_match(r$err[[2]], sprintf("^brenvolt: Failed to read '%s': ", broken))
  expect_identical(r$err[-(1:2)], c(
    sprintf("brenvolt: %s -> %s: 1 rows, 3 columns", file.path(dir, "c.ndjson"), file.path(to, "c.dsjc")),
    "brenvolt: Failed to read 'missing.json': 'missing.json' does not exist.",
    sprintf("brenvolt: %s -> %s: 1 rows, 3 columns", extra,
            file.path(to, sub("ndjson$", "dsjc", basename(extra)))),
    "brenvolt: 2 of 5 files failed"))
  expect_identical(sort(list.files(to)), sort(c("a.dsjc", "b.dsjc", "c.dsjc", sub("ndjson$", "dsjc", basename(extra)))))
  expect_identical(readChar(file.path(to, "b.dsjc"), 10), "old")
  expect_identical(as.vector(read_dataset_json(file.path(to, "c.dsjc"))$ID), "c")
  # two inputs with one output name, and an output that is its input
  twin <- tempfile("twin")
  dir.create(twin)
  file.copy(file.path(dir, "a.json"), file.path(twin, "a.ndjson"))
  r <- cli("convert", file.path(dir, "a.json"), file.path(twin, "a.ndjson"), paste0("--to=", to), "--encoding=json")
  expect_identical(r$status, 1L)
  expect_identical(r$err[[2]], sprintf("brenvolt: %s: '%s' is already the output of an earlier input; not overwritten",
                                       file.path(twin, "a.ndjson"), file.path(to, "a.json")))
  r <- cli("convert", file.path(to, "a.json"), paste0("--to=", to), "--encoding=json")
  expect_identical(r$err, sprintf("brenvolt: %s: the output would be the input itself", file.path(to, "a.json")))
  skip_if_not_installed("haven")
  r <- cli("convert", dir, paste0("--to=", to), "--encoding=xpt")
  expect_identical(r$status, 1L)
  expect_true(all(file.exists(file.path(to, c("a.xpt", "c.xpt")))))
})

test_that("read warnings and messages are reported with the file's name, and the file still converts", {
  cols <- paste0('[{"itemOID":"IT.N","name":"N","label":"N","dataType":"integer"},',
                 '{"itemOID":"IT.D","name":"D","label":"D","dataType":"date","targetDataType":"integer"}]')
  src <- r_write_file(test_doc("json", rows = c('["x","2024-07"]', '[2,"2024-07-01"]'), columns = cols), ".json")
  out <- tempfile(fileext = ".ndjson")
  r <- cli("convert", src, out)
  expect_identical(r$status, 0L)
  expect_identical(r$err, c(
    sprintf(paste0("brenvolt: %s: warning: 1 value(s) did not match the declared column dataType and were kept as ",
                   "they are in number columns, set to NA in others"), src),
    sprintf(paste0("brenvolt: %s: warning: column D: 1 value(s) are not ISO 8601 dates (\"2024-07\") although targetDataType ",
                   "is \"integer\"; they are written as they are. To silence this, leave the targetDataType out ",
                   "or complete the values"), src),
    sprintf("brenvolt: %s -> %s: 2 rows, 2 columns", src, out)))
  # the conversion keeps the "x" the file has in its integer column, which a read then tells
  expect_warning(back <- read_dataset_json(out, dates = FALSE), "did not match the declared column dataType")
  expect_identical(as.vector(back$D), c("2024-07", "2024-07-01"))
  # a conversion from file to file carries dates as text; one read whole (to standard output) says
  # which date columns stay text
  r <- cli("convert", src, "-")
  expect_identical(r$status, 0L)
  expect_true(sprintf("brenvolt: %s: Column D is kept as text: \"2024-07\" is not a date R's Date class holds exactly.", src)
              %in% r$err)
})

test_that("messages of the R functions are put in command-line words", {
  cases <- list(
    c("`level` must be a whole number from 0 to 9.", "--level must be a whole number from 0 to 9."),
    c("Cannot tell the encoding from 'x'; give `encoding`.", "Cannot tell the encoding from 'x'; give --encoding."),
    c("`define` names no ItemGroupDef; `compression` is zlib", "--define names no ItemGroupDef; --compression is zlib"),
    c("Failed to read '<raw vector>': cut short", "Failed to read '<raw vector>': cut short")
  )
  for (case in cases) expect_identical(brenvolt:::cli_words(case[[1]]), case[[2]])
  expect_identical(brenvolt:::cli_words("Failed to read '<text>': bad", "<stdin>"), "Failed to read <stdin>: bad")
})

test_that("--compression and --define reach the writer when it has them, and are refused when not", {
  src <- r_write_file(test_doc("ndjson"), ".ndjson")
  out <- tempfile(fileext = ".dsjc")
  if (!"compression" %in% names(formals(write_dataset_json))) {
    r <- cli("convert", src, out, "--compression=gzip")
    expect_identical(r$status, 2L)
    expect_identical(r$err[[1]], "brenvolt: this version of brenvolt has no --compression")
  } else {
    expect_identical(cli("convert", src, out, "--compression=gzip")$status, 0L)
    expect_identical(readBin(out, "raw", 2L), as.raw(c(0x1f, 0x8b)))
    expect_identical(r_strip_created(read_dataset_json(out)), r_strip_created(read_dataset_json(src)))
  }
  if (!"define" %in% names(formals(write_dataset_json))) {
    r <- cli("convert", src, out, "--define=define.xml")
    expect_identical(r$status, 2L)
    expect_identical(r$err[[1]], "brenvolt: this version of brenvolt has no --define")
  } else {
    skip_if_not_installed("haven")
    skip_if_not_installed("xml2")
    xpt <- testdata_path("cdisc", "v1.1", "adam", "adsl.xpt")
    define <- testdata_path("cdisc", "v1.1", "adam", "define.xml")
    json <- tempfile(fileext = ".json")
    r <- cli("convert", xpt, json, paste0("--define=", define))
    expect_identical(r$status, 0L)
    expected <- column_metadata(read_dataset_json(testdata_path("cdisc", "v1.1", "adam", "adsl.json")))
    expect_identical(column_metadata(read_dataset_json(json))$itemOID, expected$itemOID)
  }
})

test_that("the command line converts between encodings and XPT", {
  src <- r_write_file(test_doc("ndjson"), ".ndjson")
  other <- tempfile(fileext = ".out")
  expect_identical(cli("convert", src, other, "--encoding=ndjson")$status, 0L)
  expect_identical(r_strip_created(read_dataset_json(other, encoding = "ndjson")),
                   r_strip_created(read_dataset_json(src)))
  skip_if_not_installed("haven")
  xpt <- tempfile(fileext = ".xpt")
  back <- tempfile(fileext = ".dsjc")
  expect_identical(cli("convert", src, xpt)$status, 0L)
  expect_identical(cli("convert", xpt, back)$status, 0L)
  expect_identical(as.vector(read_dataset_json(back)$ID), c("a", "b"))
  r <- run_cli("summary", "-", stdin = xpt)
  expect_identical(r$status, 0L)
  expect_true(any(grepl("2 rows x 3 columns", r$output)))
})

test_that("control characters of file content are printed as escapes, on every path of the output", {
  expect_identical(brenvolt:::cli_escape(c("a\033[2Kb", "c\rd\n\te", "bell\a", "\u202eevil\u2066", "caf\xe9",
                                           "del\177", "c1\u0085", "plain \u00e9", NA)),
                   c("a\\x1b[2Kb", "c\\rd\\n\\te", "bell\\x07", "\\u202eevil\\u2066", "caf<e9>", "del\\x7f",
                     "c1\\x85", "plain \u00e9", "NA"))
  raw_control <- "[\u0001-\u001f\u007f\u0080-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]"
  doc <- function(type) {
    cols <- sprintf(paste0('[{"itemOID":"IT.A","name":"A\\u001b[2K\\r","label":"x\\n0 error(s)\\u0007","dataType":"%s"},',
                           '{"itemOID":"IT.B","name":"B\\u202e","label":"B","dataType":"integer"}]'), type)
    paste0('{"datasetJSONCreationDateTime":"2025-01-02T03:04:05","datasetJSONVersion":"1.1.0","itemGroupOID":"IG.T",',
           '"records":1,"name":"T\\u001b]0;x\\u0007","label":"Te\\rst","columns":', cols, ',"rows":[["a","x"]]}')
  }
  src <- r_write_file(doc("string"), ".json")
  bad <- r_write_file(doc("strng"), ".json")
  dir <- withr::local_tempdir()
  out <- file.path(dir, "a\nb.ndjson")
  runs <- list(summary = cli("summary", src), validate = cli("validate", bad), convert = cli("convert", src, out))
  for (run in names(runs)) {
    lines <- c(runs[[run]]$out, runs[[run]]$err)
    expect_false(any(grepl(raw_control, lines, perl = TRUE)), info = paste(c(run, lines), collapse = "\n"))
  }
  expect_identical(runs$summary$out[[1]], sprintf("%s: T\\x1b]0;x\\x07", src))
  expect_true(sprintf("  %-28s %s", "label", "Te\\rst") %in% runs$summary$out)
  expect_identical(tail(runs$summary$out, 3),
                   c(" name       dataType target length R         missing label",
                     " A\\x1b[2K\\r string                 character 0       x\\n0 error(s)\\x07",
                     " B\\u202e    integer                integer   1       B"))
  expect_true(sprintf("brenvolt: %s: warning: 1 value(s) did not match the declared column dataType and were set to NA", src)
              %in% runs$summary$err)
  expect_identical(runs$validate$out[[1]], sprintf("%s: 2 error(s), 0 warning(s)", bad))
  expect_match(runs$validate$out[[2]], "^  error   columns\\[1\\] A\\\\x1b\\[2K\\\\r: `dataType` \"strng\"")
  expect_match(runs$validate$out[[3]], "column B\\u202e, row 1: ", fixed = TRUE)
  expect_identical(runs$convert$err[[length(runs$convert$err)]],
                   sprintf("brenvolt: %s -> %s: 1 rows, 2 columns", src, file.path(dir, "a\\nb.ndjson")))
  expect_true(file.exists(out))
})

test_that("convert IN - writes to standard output as a stream, never replacing what it points to", {
  src <- r_write_file(test_doc("json"), ".json")
  script <- system.file("bin", "brenvolt", package = "brenvolt")
  dir <- withr::local_tempdir()
  log <- file.path(dir, "log")
  link <- file.path(dir, "log-link")
  cases <- list(list(args = "-", encoding = "json"),
                list(args = c("/dev/stdout", "--encoding=dsjc"), encoding = "dsjc"),
                list(args = c("-", "--encoding=ndjson"), encoding = "ndjson"))
  for (case in cases) {
    writeLines("before", log)
    unlink(link)
    file.link(log, link)  # a file renamed over the log would part them
    command <- sprintf("R_LIBS=%s %s %s convert %s %s >> %s 2>/dev/null",
                       shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                       shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), shQuote(src),
                       paste(case$args, collapse = " "), shQuote(log))
    expect_identical(system(command), 0L, info = case$encoding)
    bytes <- readBin(link, "raw", file.size(link))
    expect_identical(bytes, readBin(log, "raw", file.size(log)), info = case$encoding)
    expect_identical(bytes[1:7], charToRaw("before\n"), info = case$encoding)
    written <- bytes[-(1:7)]
    back <- read_dataset_json(written, encoding = case$encoding)
    expect_identical(r_strip_created(back), r_strip_created(read_dataset_json(src)), info = case$encoding)
  }
  skip_if_not_installed("haven")
  r <- run_limited_child(c(sprintf("quit(status = brenvolt:::cli_main(c('convert', '%s', '-', '--encoding=xpt')))", src)))
  expect_identical(r$status, 0L)
  expect_match(r$output[[1]], "^HEADER RECORD\\*+LIBRARY HEADER RECORD")
})

test_that("convert and summary take the reading options; Dataset-JSON output keeps every value's text", {
  doc <- paste0(
    '{"datasetJSONCreationDateTime":"2024-01-01T00:00:00","datasetJSONVersion":"1.1.0","itemGroupOID":"IG.X",',
    '"records":3,"name":"X","label":"X","columns":[',
    '{"itemOID":"IT.X.ID","name":"ID","label":"Id","dataType":"string","length":1},',
    '{"itemOID":"IT.X.N","name":"N","label":"N","dataType":"integer"},',
    '{"itemOID":"IT.X.F","name":"F","label":"F","dataType":"float"},',
    '{"itemOID":"IT.X.C","name":"C","label":"C","dataType":"decimal","targetDataType":"decimal"}]}\n',
    '["a",1,20,"7.0"]\n["b",2,1.50,"0.10"]\n["c",3.5,3,""]\n')
  src <- r_write_file(doc, ".ndjson")
  for (to in c("json", "ndjson", "dsjc")) {
    out <- tempfile(fileext = paste0(".", to))
    r <- cli("convert", src, out, "--col-types=N:double", "--decimals=double")
    expect_identical(r$status, 0L, info = to)
    expect_identical(row_texts(out), c('["a",1,20,"7.0"]', '["b",2,1.50,"0.10"]', '["c",3.5,3,""]'), info = to)
  }
  out <- tempfile(fileext = ".ndjson")
  expect_identical(cli("convert", src, out, "--col-select=C,ID")$status, 0L)
  expect_identical(row_texts(out), c('["7.0","a"]', '["0.10","b"]', '["","c"]'))
  # standard input is read whole, and keeps its decimals' text
  r <- run_cli("convert", "-", shQuote(out), stdin = src)
  expect_identical(r$status, 0L)
  expect_identical(substring(row_texts(out), 1, 1), rep("[", 3))
  expect_identical(vapply(strsplit(row_texts(out), ",", fixed = TRUE), function(v) v[[4]], ""), c('"7.0"]', '"0.10"]', '""]'))
  r <- cli("summary", src, "--col-types=N:double", "--decimals=character", "--col-select=N,C")
  expect_identical(r$status, 0L)
  expect_match(r$out, "^ *N +integer +numeric", all = FALSE)
  expect_match(r$out, "^ *C +decimal +decimal +character", all = FALSE)
  expect_false(any(grepl("^ *F ", r$out)))
  r <- cli("convert", src, tempfile(fileext = ".json"), "--col-types=NOPE:double")
  expect_identical(r$status, 1L)
  expect_match(r$err, "--col-types names column(s) the read does not have: NOPE", fixed = TRUE, all = FALSE)
})

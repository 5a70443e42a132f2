# .dsjc files that users make with the R functions or the command line are gzip files, so that the
# tools people open CDISC's own samples with (gzip -dc, Python's gzip module) open them too.

# The text a program prints for `path`, or NULL when it fails.
gunzip_with <- function(program, path) {
  args <- switch(program,
    gzip = c("-dc", shQuote(path)),
    python3 = c("-c", shQuote("import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())"), shQuote(path)))
  out <- tempfile()
  status <- suppressWarnings(system2(Sys.which(program), args, stdout = out, stderr = FALSE))
  if (!identical(as.integer(status), 0L)) return(NULL)
  file_text(out)
}

# The sample's decimals are read as their text, so that its empty decimal goes through every path as
# it is in the file.
read_text <- function(...) read_dataset_json(..., decimals = "character")

default_dsjc_writers <- function(src, dir) {
  frame <- read_text(src)
  target <- function(name) file.path(dir, paste0(name, ".dsjc"))
  list(
    write = function() write_dataset_json(frame, target("write")),
    write_threads = function() write_dataset_json(frame, target("write_threads"), threads = 2L),
    writer_chunks = function() {
      w <- dataset_json_writer(target("writer_chunks"), read_text(src, n_max = 0))
      read_dataset_json_chunked(src, write_dataset_json_chunks(w), chunk_size = 10L, decimals = "character")
      w$close()
    },
    convert = function() convert_dataset_json(src, target("convert"), chunk_size = 40L),
    command_line = function() {
      status <- NULL
      utils::capture.output(status <- brenvolt:::cli_main(c("convert", src, target("command_line"))), type = "message")
      stopifnot(identical(status, 0L))
    },
    raw_vector = function() writeBin(write_dataset_json(frame, encoding = "dsjc"), target("raw_vector"))
  )
}

test_that("every .dsjc written by default opens with gzip -dc and Python's gzip module", {
  src <- system.file("extdata", "adlb_sample.ndjson", package = "brenvolt")
  dir <- withr::local_tempdir()
  writers <- default_dsjc_writers(src, dir)
  want <- r_strip_created(read_text(src))
  found <- validate_dataset_json(src)$message
  programs <- c("gzip", "python3")[nzchar(Sys.which(c("gzip", "python3")))]
  for (name in names(writers)) {
    writers[[name]]()
    path <- file.path(dir, paste0(name, ".dsjc"))
    expect_identical(readBin(path, "raw", 3L), as.raw(c(0x1f, 0x8b, 0x08)), info = name)
    ours <- inflate_text(readBin(path, "raw", file.size(path)))
    for (program in programs) {
      expect_identical(gunzip_with(program, path), ours, info = paste(name, program))
    }
    expect_identical(r_strip_created(read_text(text = ours)), want, info = name)
    # the source's own findings (its empty decimal), and none of the framing
    expect_identical(validate_dataset_json(path)$message, found, info = name)
  }
})

test_that("compression = \"zlib\" still writes a bare zlib stream, from R and the command line", {
  src <- system.file("extdata", "adlb_sample.ndjson", package = "brenvolt")
  dir <- withr::local_tempdir()
  frame <- read_text(src)
  paths <- file.path(dir, c("r.dsjc", "chunks.dsjc", "convert.dsjc", "cli.dsjc"))
  write_dataset_json(frame, paths[[1]], compression = "zlib")
  w <- dataset_json_writer(paths[[2]], frame, compression = "zlib")
  w$write(frame)
  w$close()
  convert_dataset_json(src, paths[[3]], compression = "zlib")
  utils::capture.output(status <- brenvolt:::cli_main(c("convert", src, paths[[4]], "--compression=zlib")),
                        type = "message")
  expect_identical(status, 0L)
  for (path in paths) {
    bytes <- readBin(path, "raw", file.size(path))
    # a zlib header: deflate with a 32K window, its check bits a multiple of 31
    expect_identical(bytes[[1]], as.raw(0x78), info = path)
    expect_identical((as.integer(bytes[[1]]) * 256L + as.integer(bytes[[2]])) %% 31L, 0L, info = path)
    expect_identical(r_strip_created(read_text(path)), r_strip_created(read_text(src)), info = path)
    if (nzchar(Sys.which("gzip"))) expect_null(gunzip_with("gzip", path))
  }
})

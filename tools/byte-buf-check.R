# The NDJSON writer's byte buffer, tested from outside R: tools/byte_buf_check.cpp is compiled with
# the writer's sources into a small program, which appends the given numbers of bytes and reports the
# buffer after each append. The buffer must grow by doubling from 1024 bytes, keep exactly the bytes
# appended, and free its block when memory runs out (a size no block can hold), starting again empty.
#   Rscript tools/byte-buf-check.R        (from the package's top directory; `make buffer-check`)
# Needs a C++17 compiler and R's headers and library; yyjson as the package builds it (the system one
# when pkg-config finds >= 0.12, else the bundled copy) and zlib.
# Ends with "N passed, N failed" and exits non-zero on any failure.
src <- "src"
program <- file.path("tools", "byte_buf_check.cpp")
if (!file.exists(file.path(src, "base_byte_buf.cpp")) || !file.exists(program)) {
  stop("run this from the package's top directory")
}
work <- tempfile("brenvolt-byte-buf")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

r <- file.path(R.home("bin"), "R")
config <- function(...) system2(r, c("CMD", "config", ...), stdout = TRUE)
cxx <- strsplit(config("CXX17"), " ")[[1]]
pkg_config <- function(...) {
  out <- suppressWarnings(system2("pkg-config", c(...), stdout = TRUE, stderr = FALSE))
  if (is.null(attr(out, "status"))) out else NULL
}
sources <- file.path(src, "base_byte_buf.cpp")
deps <- pkg_config("--cflags", "--libs", shQuote("yyjson >= 0.12"))
if (is.null(deps)) {
  # no system yyjson: compile the bundled copy, in C, as the package does
  cc <- strsplit(config("CC"), " ")[[1]]
  yyjson_obj <- file.path(work, "yyjson.o")
  log <- suppressWarnings(system2(cc[1], c(cc[-1], "-O2", "-c", shQuote(file.path(src, "yyjson", "yyjson.c")),
                                           "-o", shQuote(yyjson_obj)), stdout = TRUE, stderr = TRUE))
  if (!file.exists(yyjson_obj)) stop("the bundled yyjson did not compile:\n", paste(log, collapse = "\n"))
  deps <- c("-DBRENVOLT_BUNDLED_YYJSON", paste0("-I", shQuote(file.path(src, "yyjson"))), shQuote(yyjson_obj))
}
deps <- c(deps, if (is.null(zlib <- pkg_config("--cflags", "--libs", "zlib"))) "-lz" else zlib)
exe <- file.path(work, "byte_buf_check")
flags <- c(cxx[-1], "-std=c++17", "-O0", paste0("-I", shQuote(src)), config("--cppflags"),
           shQuote(program), shQuote(sources), "-o", shQuote(exe), config("--ldflags"), deps)
log <- suppressWarnings(system2(cxx[1], flags, stdout = TRUE, stderr = TRUE))
if (!file.exists(exe)) stop("the buffer check did not compile:\n", paste(log, collapse = "\n"))

run <- function(...) system2(exe, as.character(c(...)), stdout = TRUE)
# appends, then "length capacity" after each
cases <- list(
  list(0, "0 0 ok"),
  list(10, "10 1024 ok"),
  list(1024, "1024 1024 ok"),
  list(1025, "1025 2048 ok"),
  list(5000, "5000 8192 ok"),
  list(c(10, 1014, 1, 474, 1, 1548, 1, 5000),
       paste(c("10 1024", "1024 1024", "1025 2048", "1499 2048", "1500 2048", "3048 4096", "3049 4096", "8049 8192"), "ok")),
  list(c(2048, 7000), c("2048 2048 ok", "9048 16384 ok")),
  list(c(1024, 0), c("1024 1024 ok", "1024 1024 ok")),
  # A size no block can hold: the block is freed and the buffer starts again empty.
  list(c(10, "4611686018427387904", 5), c("10 1024 ok", "fail Out of memory building JSON null", "5 1024 ok")),
  list(c(10, "18446744073709551615", 3), c("10 1024 ok", "fail Out of memory building JSON null", "3 1024 ok"))
)
failed <- 0L
for (case in cases) {
  got <- run(case[[1]])
  if (!identical(got, case[[2]])) {
    failed <- failed + 1L
    cat(sprintf("FAIL appends %s:\n  expected: %s\n  got:      %s\n", paste(case[[1]], collapse = " "),
                paste(case[[2]], collapse = " | "), paste(got, collapse = " | ")))
  }
}
cat(sprintf("byte buffer: %d passed, %d failed\n", length(cases) - failed, failed))
quit(status = if (failed > 0) 1L else 0L, save = "no")

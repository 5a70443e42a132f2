# Shared by the benchmark scripts: sizes, file locations, the brenvolt calls and memory readings.

bench_dir <- function() {
  d <- Sys.getenv("BRENVOLT_BENCH_DIR")
  if (nzchar(d)) return(normalizePath(d))
  args <- commandArgs(FALSE)
  f <- sub("^--file=", "", args[grep("^--file=", args)])
  normalizePath(dirname(f[1]))
}

# "10k", "200k", "1M" (rows of the lab dataset) or "wide" (20k rows x 300 columns).
parse_size <- function(size) {
  if (identical(size, "wide")) return(list(label = "wide", rows = 20000L, wide = TRUE))
  m <- regmatches(size, regexec("^([0-9]+)([kKmM]?)$", size))[[1]]
  if (length(m) == 0) stop("size must look like 10k, 200k, 1M or be 'wide'", call. = FALSE)
  mult <- switch(tolower(m[3]), k = 1e3, m = 1e6, 1)
  list(label = size, rows = as.integer(as.numeric(m[2]) * mult), wide = FALSE)
}

data_dir <- function(size) file.path(bench_dir(), "data", size)

data_files <- function(size) {
  d <- data_dir(size)
  list(json = file.path(d, "adlb.json"), ndjson = file.path(d, "adlb.ndjson"),
       dsjc = file.path(d, "adlb.dsjc"), csv = file.path(d, "adlb.csv"),
       rds = file.path(d, "adlb.rds"), out = file.path(d, "out"))
}

# The compression level of the .dsjc cases: the standard recommends 9.
dsjc_level <- function() as.integer(Sys.getenv("BRENVOLT_BENCH_LEVEL", "9"))

# The native routines, called directly: the bench measures the library and the R objects it takes
# and returns, the same for every encoding.
bv_call <- function(name) getFromNamespace(name, "brenvolt")

# Every core the process may use: the thread count writes default to (reads are asked for it).
all_threads <- function() bv_call("thread_count")()

bv_write <- function(enc, ds, path, level = dsjc_level()) {
  switch(enc,
    json = .Call(bv_call("C_write_dsjson"), ds$meta, ds$columns, ds$data, ds$decimal, FALSE, path),
    ndjson = .Call(bv_call("C_write_dsndjson"), ds$meta, ds$columns, ds$data, ds$decimal, path),
    dsjc = .Call(bv_call("C_write_dsjc"), ds$meta, ds$columns, ds$data, ds$decimal, level, path))
}

bv_read_file <- function(enc, path) {
  switch(enc,
    json = .Call(bv_call("C_read_dsjson_file"), path),
    ndjson = .Call(bv_call("C_read_dsndjson_file"), path),
    dsjc = .Call(bv_call("C_read_dsjc_file"), path))
}

bv_read_mem <- function(enc, x) {
  switch(enc,
    json = .Call(bv_call("C_read_dsjson_str"), x),
    ndjson = .Call(bv_call("C_read_dsndjson_str"), x),
    dsjc = .Call(bv_call("C_read_dsjc_raw"), x))
}

# The whole file as one UTF-8 string (text encodings) or a raw vector (compressed).
load_input <- function(enc, path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (enc == "dsjc") return(bytes)
  s <- rawToChar(bytes)
  Encoding(s) <- "UTF-8"
  s
}

# Kilobytes of one line of /proc/self/status, as bytes.
proc_status <- function(field) {
  s <- readLines("/proc/self/status")
  line <- s[startsWith(s, paste0(field, ":"))]
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# Restarts the peak (VmHWM) at the current resident size; Linux >= 4.0.
reset_peak <- function() {
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  invisible(ok)
}

# Memory a result holds: its vectors plus each distinct string once (R shares equal strings).
result_bytes <- function(cols) {
  vec_header <- 48
  total <- 0
  strings <- character(0)
  for (x in cols) {
    n <- length(x)
    total <- total + vec_header + n * switch(typeof(x), character = 8, double = 8, integer = 4,
                                             logical = 4, 8)
    if (is.character(x)) strings <- c(strings, unique(x[!is.na(x)]))
  }
  strings <- unique(strings)
  # a CHARSXP is a vector header plus the bytes and a terminator, in 8-byte units
  total + sum(vec_header + 8 * ceiling((nchar(strings, type = "bytes") + 1) / 8))
}

# Threads data.table gets (BRENVOLT_BENCH_THREADS, default 2: the comparison the targets name).
csv_threads <- function() as.integer(Sys.getenv("BRENVOLT_BENCH_THREADS", "2"))

# What read_dataset_json() asks of the engine for large integers: integer64 when bit64 is installed.
int64_reads <- function() nzchar(system.file(package = "bit64"))

# The CDISC samples (BRENVOLT_TESTDATA, default ../shared/testdata beside the package tree): every
# .json, .ndjson and .dsjc, in a stable order.
sample_files <- function() {
  root <- Sys.getenv("BRENVOLT_TESTDATA", file.path(dirname(dirname(bench_dir())), "shared", "testdata"))
  found <- list.files(root, pattern = "\\.(json|ndjson|dsjc)$", recursive = TRUE, full.names = TRUE)
  sort(found[!grepl("schema", found, fixed = TRUE)])
}

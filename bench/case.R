# Runs one benchmark case in this process and prints one CSV line:
#   case,size,reps,median,min,max,peak_rss,extra_rss,result_bytes,bytes,cpu,calls
#
#   Rscript bench/case.R CASE SIZE REPS
#
# Each repetition is timed on its own (elapsed seconds; cpu is the median user + system time, which
# other processes on a busy machine disturb less). Memory is read from /proc/self/status for the
# first repetition, in a fresh process: peak_rss is VmHWM, extra_rss the peak above the resident size
# just before the call (input already loaded). Later repetitions stop once BRENVOLT_BENCH_BUDGET seconds
# (default 60) have been spent, so slow baselines run fewer times.

args <- commandArgs(TRUE)
if (length(args) != 3) stop("usage: case.R CASE SIZE REPS", call. = FALSE)
case <- args[[1]]
size <- args[[2]]
reps <- as.integer(args[[3]])
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
suppressPackageStartupMessages(library(brenvolt))
files <- data_files(size)

# Each case: `setup` loads what the call starts from (untimed), `run` is the timed call, `bytes` the
# size of the file read or written; `count` (optional) the number of files one call handles.
cases <- list()
for (enc in c("json", "ndjson", "dsjc")) local({
  e <- enc
  cases[[paste0("read_", e, "_file")]] <<- list(
    setup = function() NULL, run = function(x) bv_read_file(e, files[[e]])$data,
    bytes = function() file.size(files[[e]]))
  cases[[paste0("read_", e, if (e == "dsjc") "_raw" else "_str")]] <<- list(
    setup = function() load_input(e, files[[e]]), run = function(x) bv_read_mem(e, x)$data,
    bytes = function() file.size(files[[e]]))
  out <- file.path(files$out, paste0("adlb.", e))
  cases[[paste0("write_", e, "_file")]] <<- list(
    setup = function() readRDS(files$rds), run = function(x) bv_write(e, x, out),
    bytes = function() file.size(out))
})

# The same through the functions users call (a data frame with its metadata as attributes).
for (enc in c("json", "ndjson", "dsjc")) local({
  e <- enc
  cases[[paste0("api_read_", e)]] <<- list(
    setup = function() NULL, run = function(x) brenvolt::read_dataset_json(files[[e]], threads = all_threads()),
    bytes = function() file.size(files[[e]]))
  out <- file.path(files$out, paste0("api.", e))
  cases[[paste0("api_write_", e)]] <<- list(
    setup = function() readRDS(files$rds)$data,
    run = function(x) brenvolt::write_dataset_json(x, out, name = "ADLB", label = "Analysis Dataset Lab",
                                                   itemGroupOID = "IG.ADLB", decimal = c("AVAL", "BASE"),
                                                   level = dsjc_level()),
    bytes = function() file.size(out))
})

# Conversions: streamed in chunks through the chunked writer, and the same as a whole read and a
# whole write (dates kept as text on both sides, as the conversion carries them).
for (pair in list(c("json", "dsjc"), c("dsjc", "ndjson"))) local({
  from <- pair[[1]]
  to <- pair[[2]]
  out <- file.path(files$out, paste0("convert.", to))
  cases[[paste0("convert_", from, "_", to)]] <<- list(
    setup = function() dir.create(files$out, showWarnings = FALSE, recursive = TRUE),
    run = function(x) brenvolt::convert_dataset_json(files[[from]], out, level = dsjc_level()),
    bytes = function() file.size(out))
  cases[[paste0("whole_", from, "_", to)]] <<- list(
    setup = function() dir.create(files$out, showWarnings = FALSE, recursive = TRUE),
    run = function(x) {
      brenvolt::write_dataset_json(brenvolt::read_dataset_json(files[[from]], dates = FALSE), out,
                                   level = dsjc_level())
    },
    bytes = function() file.size(out))
})

# The reading engine's options and framings, through the functions users call. The gzip file is the
# .ndjson compressed by gzip -9 (the framing CDISC publishes), made once beside the data.
gzip_dsjc <- function() {
  out <- file.path(files$out, "adlb_gzip.dsjc")
  if (!file.exists(out)) {
    dir.create(files$out, showWarnings = FALSE, recursive = TRUE)
    system2("gzip", c("-9", "-c", shQuote(files$ndjson)), stdout = out)
  }
  out
}
three <- c("USUBJID", "PARAMCD", "AVAL")
engine_case <- function(path, run) list(setup = function() NULL, run = function(x) run(path()),
                                        bytes = function() file.size(path()))
cases$api_read_dsjc_gzip <- engine_case(gzip_dsjc, function(p) brenvolt::read_dataset_json(p, threads = all_threads()))
# The reads above use every thread (reads default to one: asked for here); these one, and validation both ways.
read_paths <- list(ndjson = function() files$ndjson, dsjc = function() files$dsjc, dsjc_gzip = gzip_dsjc)
for (e in names(read_paths)) local({
  path <- read_paths[[e]]
  cases[[paste0("api_read_", e, "_1t")]] <<- engine_case(path, function(p) brenvolt::read_dataset_json(p, threads = 1))
  cases[[paste0("api_validate_", e)]] <<- engine_case(path, function(p) brenvolt::validate_dataset_json(p, threads = all_threads()))
  cases[[paste0("api_validate_", e, "_1t")]] <<- engine_case(path, function(p) brenvolt::validate_dataset_json(p, threads = 1))
})
cases$api_read_json_select3 <- engine_case(function() files$json,
                                           function(p) brenvolt::read_dataset_json(p, col_select = three))
cases$api_read_ndjson_select3 <- engine_case(function() files$ndjson,
                                             function(p) brenvolt::read_dataset_json(p, col_select = three))
cases$api_read_ndjson_nmax10 <- engine_case(function() files$ndjson,
                                            function(p) brenvolt::read_dataset_json(p, n_max = 10))
cases$api_read_dsjc_nmax10 <- engine_case(function() files$dsjc,
                                          function(p) brenvolt::read_dataset_json(p, n_max = 10))
# one chunk's result, and the chunked read of the whole file in chunks of that size (nothing kept)
cases$api_read_dsjc_chunk <- engine_case(function() files$dsjc,
                                         function(p) brenvolt::read_dataset_json(p, n_max = 100000))
cases$api_chunked_dsjc <- engine_case(function() files$dsjc, function(p) {
  brenvolt::read_dataset_json_chunked(p, function(x, pos) NULL, chunk_size = 100000)
  NULL
})

# The streaming writer that write_dataset_json() uses, called directly on the same objects as the
# write_* cases (which call the document writers), and the gzip framing through the R function.
for (enc in c("json", "ndjson", "dsjc")) local({
  e <- enc
  out <- file.path(files$out, paste0("stream.", e))
  cases[[paste0("stream_", e, "_file")]] <<- list(
    setup = function() readRDS(files$rds),
    run = function(x) .Call(bv_call("C_write_dataset"), x$meta, x$columns, x$data,
                            ifelse(x$decimal, "decimal", "auto"), e, FALSE, "zlib",
                            dsjc_level(), out, 1L, 0L, NULL),
    bytes = function() file.size(out))
})
# The writes on one thread (the api_write_* cases take every core), and .dsjc at zlib's default level
# too, with and without threads.
api_write <- function(e, out, threads = NULL, level = dsjc_level()) {
  force(out)
  list(setup = function() readRDS(files$rds)$data,
       run = function(x) brenvolt::write_dataset_json(x, out, name = "ADLB", label = "Analysis Dataset Lab",
                                                      itemGroupOID = "IG.ADLB", decimal = c("AVAL", "BASE"),
                                                      level = level, threads = threads),
       bytes = function() file.size(out))
}
for (e in c("json", "ndjson", "dsjc")) {
  cases[[paste0("api_write_", e, "_1t")]] <- api_write(e, file.path(files$out, paste0("api_1t.", e)), threads = 1L)
}
cases$api_write_dsjc_l6 <- api_write("dsjc", file.path(files$out, "api_l6.dsjc"), level = 6L)
cases$api_write_dsjc_l6_1t <- api_write("dsjc", file.path(files$out, "api_l6_1t.dsjc"), threads = 1L, level = 6L)
gzip_out <- file.path(files$out, "api_gzip.dsjc")
cases$api_write_dsjc_gzip <- list(
  setup = function() readRDS(files$rds)$data,
  run = function(x) brenvolt::write_dataset_json(x, gzip_out, name = "ADLB", label = "Analysis Dataset Lab",
                                                 itemGroupOID = "IG.ADLB", decimal = c("AVAL", "BASE"),
                                                 level = dsjc_level(), compression = "gzip"),
  bytes = function() file.size(gzip_out))

# What a user without brenvolt writes: jsonlite on the document, a data frame built from `rows`.
jsonlite_read <- function(path) {
  doc <- jsonlite::fromJSON(path, simplifyVector = TRUE)
  types <- doc$columns$dataType
  cols <- lapply(seq_along(types), function(j) {
    x <- doc$rows[, j]
    switch(types[j], integer = as.integer(x), float = , double = , decimal = as.numeric(x),
           boolean = as.logical(x), x)
  })
  names(cols) <- doc$columns$name
  as.data.frame(cols, stringsAsFactors = FALSE, optional = TRUE)
}

jsonlite_write <- function(ds, path) {
  data <- ds$data
  for (j in which(ds$decimal)) data[[j]] <- as.character(data[[j]])
  doc <- c(ds$meta, list(columns = ds$columns, rows = data))
  text <- jsonlite::toJSON(doc, dataframe = "values", auto_unbox = TRUE, na = "null", digits = NA)
  writeLines(text, path, useBytes = TRUE)
}

cases$jsonlite_read <- list(setup = function() NULL, run = function(x) jsonlite_read(files$json),
                            bytes = function() file.size(files$json))
jl_out <- file.path(files$out, "jsonlite.json")
cases$jsonlite_write <- list(setup = function() readRDS(files$rds),
                             run = function(x) jsonlite_write(x, jl_out),
                             bytes = function() file.size(jl_out))
# data.table with csv_threads() threads (2 by default: the comparison the targets are set against)
cases$fread <- list(setup = function() NULL,
                    run = function(x) data.table::fread(files$csv, showProgress = FALSE,
                                                        nThread = csv_threads()),
                    bytes = function() file.size(files$csv))
csv_out <- file.path(files$out, "adlb.csv")
cases$fwrite <- list(setup = function() readRDS(files$rds)$data,
                     run = function(x) data.table::fwrite(x, csv_out, showProgress = FALSE,
                                                          nThread = csv_threads()),
                     bytes = function() file.size(csv_out))

# The native calls read_dataset_json() makes (open a cursor, take every row, close), without the R
# layer around them: the source checks, warnings, attributes and data frame. With as many threads.
native_read <- function(path, encoding) {
  cursor <- .Call(bv_call("C_engine_open"), "path", path, encoding, NULL, 0, if (int64_reads()) "int64")
  on.exit(.Call(bv_call("C_engine_close"), cursor))
  .Call(bv_call("C_engine_threads"), cursor, as.double(all_threads()), NULL)
  .Call(bv_call("C_engine_rows"), cursor, Inf, NULL)$dataset$data
}
for (enc in c("json", "ndjson", "dsjc")) local({
  e <- enc
  cases[[paste0("native_read_", e)]] <<- engine_case(function() files[[e]], function(p) native_read(p, e))
})
cases$native_read_dsjc_gzip <- engine_case(gzip_dsjc, function(p) native_read(p, "dsjc"))

# A folder of small files: every CDISC sample (.json, .ndjson, .dsjc) read through read_dataset_json(),
# and each data frame read written to .dsjc through write_dataset_json(); the native_ cases make the
# same native calls without the R layer, so that the difference divided by the number of files is
# the R layer's cost per call.
small_files <- function() {
  found <- sample_files()
  readable <- vapply(found, function(f) {
    tryCatch({
      suppressWarnings(suppressMessages(brenvolt::read_dataset_json(f)))
      TRUE
    }, error = function(e) FALSE)
  }, TRUE)
  found[readable]
}
small_out <- function(i) file.path(data_dir("small"), sprintf("%03d.dsjc", i))
small_frames <- function() {
  dir.create(data_dir("small"), recursive = TRUE, showWarnings = FALSE)
  frames <- lapply(small_files(), function(f) suppressWarnings(suppressMessages(brenvolt::read_dataset_json(f))))
  writable <- vapply(seq_along(frames), function(i) {
    tryCatch({
      suppressWarnings(suppressMessages(brenvolt::write_dataset_json(frames[[i]], small_out(i))))
      TRUE
    }, error = function(e) FALSE)
  }, TRUE)
  frames[writable]
}
small_bytes <- function() sum(file.size(small_files()))
small_written <- function() sum(file.size(Sys.glob(file.path(data_dir("small"), "*.dsjc"))))
cases$small_read <- list(
  setup = small_files, count = function(x) length(x), bytes = small_bytes,
  run = function(x) {
    suppressWarnings(suppressMessages(for (f in x) brenvolt::read_dataset_json(f)))
    NULL
  })
cases$native_small_read <- list(
  setup = small_files, count = function(x) length(x), bytes = small_bytes,
  run = function(x) {
    for (f in x) native_read(f, tolower(tools::file_ext(f)))
    NULL
  })
cases$small_write_dsjc <- list(
  setup = small_frames, count = function(x) length(x), bytes = small_written,
  run = function(x) {
    for (i in seq_along(x)) brenvolt::write_dataset_json(x[[i]], small_out(i))
    NULL
  })
cases$native_small_write_dsjc <- list(
  setup = function() {
    frames <- small_frames()
    write_inputs <- getFromNamespace("write_inputs", "brenvolt")
    lapply(seq_along(frames), function(i) write_inputs(frames[[i]], file = small_out(i), check = TRUE))
  },
  count = function(x) length(x), bytes = small_written,
  run = function(x) {
    for (i in seq_along(x)) {
      s <- x[[i]]
      .Call(bv_call("C_write_dataset"), s$meta, s$columns, s$data,
            s$kinds, "dsjc", FALSE, "zlib", 9L,
            small_out(i), 1L, 0L, NULL)
    }
    NULL
  })

# A frame of 500,000 rows (whatever SIZE) with a datetime and a date column beside a subject and a
# result: written to .ndjson by write_dataset_json() and to CSV by fwrite(), and read back by
# read_dataset_json() (with and without `dates`) and by fread(). Made once in bench/data/dates/.
dates_frame <- function(n = 500000L) {
  set.seed(22L)
  data.frame(USUBJID = sprintf("01-%05d", rep_len(seq_len(n %/% 50L), n)),
             ADTM = as.POSIXct("2015-01-01", tz = "UTC") + sort(sample.int(300000000L, n)),
             ADT = as.Date("2015-01-01") + sample.int(3000L, n, TRUE),
             AVAL = round(stats::runif(n, 0, 100), 2))
}
dates_dir <- data_dir("dates")
dates_ndjson <- file.path(dates_dir, "dates.ndjson")
dates_csv <- file.path(dates_dir, "dates.csv")
dates_files <- function() {
  if (!file.exists(dates_ndjson) || !file.exists(dates_csv)) {
    dir.create(dates_dir, recursive = TRUE, showWarnings = FALSE)
    x <- dates_frame()
    brenvolt::write_dataset_json(x, dates_ndjson, name = "DATES")
    data.table::fwrite(x, dates_csv, showProgress = FALSE)
  }
  NULL
}
dates_out <- file.path(dates_dir, "out.ndjson")
dates_csv_out <- file.path(dates_dir, "out.csv")
dates_input <- function() {
  dir.create(dates_dir, recursive = TRUE, showWarnings = FALSE)
  dates_frame()
}
cases$dates_write_ndjson <- list(setup = dates_input,
                                 run = function(x) brenvolt::write_dataset_json(x, dates_out, name = "DATES"),
                                 bytes = function() file.size(dates_out))
cases$dates_fwrite <- list(setup = dates_input,
                           run = function(x) data.table::fwrite(x, dates_csv_out, showProgress = FALSE,
                                                                nThread = csv_threads()),
                           bytes = function() file.size(dates_csv_out))
cases$dates_read_ndjson <- list(setup = dates_files, run = function(x) brenvolt::read_dataset_json(dates_ndjson),
                                bytes = function() file.size(dates_ndjson))
cases$dates_read_ndjson_text <- list(setup = dates_files,
                                     run = function(x) brenvolt::read_dataset_json(dates_ndjson, dates = FALSE),
                                     bytes = function() file.size(dates_ndjson))
cases$dates_fread <- list(setup = dates_files,
                          run = function(x) data.table::fread(dates_csv, showProgress = FALSE, nThread = csv_threads()),
                          bytes = function() file.size(dates_csv))

if (!case %in% names(cases)) stop("unknown case: ", case, call. = FALSE)
k <- cases[[case]]
budget <- as.numeric(Sys.getenv("BRENVOLT_BENCH_BUDGET", "60"))

input <- k$setup()
times <- cpu <- numeric(0)
peak <- extra <- result_size <- NA_real_
repeat {
  invisible(gc())
  before <- proc_status("VmRSS")
  reset_peak()
  t0 <- proc.time()
  result <- k$run(input)
  t1 <- proc.time()
  times <- c(times, t1[["elapsed"]] - t0[["elapsed"]])
  cpu <- c(cpu, sum(t1[c("user.self", "sys.self")]) - sum(t0[c("user.self", "sys.self")]))
  if (length(times) == 1L) {
    # without a reset (old kernels) the peak also covers start-up and set-up: an upper bound
    peak <- proc_status("VmHWM")
    extra <- peak - before
    if (grepl("read", case) && !is.null(result)) {
      result_size <- result_bytes(result)
    }
  }
  result <- NULL
  if (length(times) >= reps || sum(times) > budget) break
}

cat(sprintf("%s,%s,%d,%.4f,%.4f,%.4f,%.0f,%.0f,%.0f,%.0f,%.4f,%d\n", case, size, length(times),
            stats::median(times), min(times), max(times), peak, extra, result_size, k$bytes(),
            stats::median(cpu), if (is.null(k$count)) 1L else k$count(input)))

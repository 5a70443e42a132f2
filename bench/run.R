# The benchmark runner: generates the data when missing, runs every case in its own R process,
# runs the raw-limit program, prints one table and writes it to bench/results/SIZE.csv.
#
#   Rscript bench/run.R [SIZE] [REPS] [CASES]
#
# SIZE: 10k, 200k (default), 1M, ... or wide. REPS: repetitions per case (default 5). CASES: a
# comma-separated subset of the case names. Environment: BRENVOLT_BENCH_LEVEL (compression level of
# the .dsjc cases, default 9), BRENVOLT_BENCH_BUDGET (seconds after which a case stops repeating).

args <- commandArgs(TRUE)
size <- if (length(args) >= 1 && nzchar(args[[1]])) args[[1]] else "200k"
reps <- if (length(args) >= 2 && nzchar(args[[2]])) as.integer(args[[2]]) else 5L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))
invisible(parse_size(size))
options(width = 200)
files <- data_files(size)
rscript <- file.path(R.home("bin"), "Rscript")

all_cases <- c("read_json_file", "read_ndjson_file", "read_dsjc_file", "read_json_str",
               "read_ndjson_str", "read_dsjc_raw", "fread", "jsonlite_read",
               "write_json_file", "write_ndjson_file", "write_dsjc_file", "fwrite", "jsonlite_write",
               "api_read_json", "api_read_ndjson", "api_read_dsjc", "api_write_json", "api_write_ndjson",
               "api_write_dsjc", "api_read_dsjc_gzip", "api_read_json_select3", "api_read_ndjson_select3",
               "api_read_ndjson_nmax10", "api_read_dsjc_nmax10", "api_read_dsjc_chunk", "api_chunked_dsjc",
               "stream_json_file", "stream_ndjson_file", "stream_dsjc_file", "api_write_dsjc_gzip")
cases <- if (length(args) >= 3) strsplit(args[[3]], ",")[[1]] else all_cases
unknown <- setdiff(cases, all_cases)
if (length(unknown)) stop("unknown case(s): ", paste(unknown, collapse = ", "), call. = FALSE)

needed <- unlist(files[c("json", "ndjson", "dsjc", "csv", "rds")])
if (!all(file.exists(needed))) {
  message("generating ", size, " data in ", dirname(files$json))
  status <- system2(rscript, c(file.path(here, "generate.R"), size))
  if (status != 0) stop("data generation failed", call. = FALSE)
}

# The raw-limit program, rebuilt when its source is newer.
raw_bin <- file.path(bench_dir(), "data", "rawlimit")
raw_src <- file.path(here, "rawlimit.c")
if (!file.exists(raw_bin) || file.mtime(raw_src) > file.mtime(raw_bin)) {
  flags <- system2("pkg-config", c("--cflags", "--libs", "yyjson", "zlib"), stdout = TRUE)
  cc <- Sys.getenv("CC", "cc")
  status <- system(paste(cc, "-O2 -o", shQuote(raw_bin), shQuote(raw_src), flags))
  if (status != 0) stop("could not build ", raw_bin, call. = FALSE)
}
raw_out <- system2(raw_bin, c(shQuote(files$json), shQuote(files$ndjson), shQuote(files$dsjc),
                              dsjc_level(), reps), stdout = TRUE)
raw <- utils::read.csv(text = raw_out, header = FALSE, col.names = c("what", "seconds", "bytes"))
raw_time <- stats::setNames(raw$seconds, raw$what)

rows <- list()
for (cs in cases) {
  out <- system2(rscript, c(file.path(here, "case.R"), cs, size, reps), stdout = TRUE)
  if (!is.null(attr(out, "status"))) stop("case ", cs, " failed", call. = FALSE)
  rows[[cs]] <- utils::read.csv(text = tail(out, 1), header = FALSE,
                                col.names = c("case", "size", "reps", "median", "min", "max",
                                              "peak_rss", "extra_rss", "result_bytes", "bytes", "cpu"))
  message(sprintf("%-18s %8.3f s", cs, rows[[cs]]$median))
}
res <- do.call(rbind, rows)

# Ratios compare CPU times (user + system): the machine is shared, and waiting for a core is no
# part of a case's cost. Elapsed times are shown beside them.
med <- stats::setNames(res$cpu, res$case)
text_bytes <- ifelse(grepl("dsjc", res$case), file.size(files$ndjson), res$bytes)
is_read <- grepl("read", res$case) | res$case == "fread"
raw_for <- c(read_json_file = "parse_json", read_json_str = "parse_json",
             read_ndjson_file = "parse_ndjson", read_ndjson_str = "parse_ndjson",
             read_dsjc_file = "inflate_parse_dsjc", read_dsjc_raw = "inflate_parse_dsjc",
             write_json_file = "serialize_json", write_ndjson_file = "serialize_ndjson",
             write_dsjc_file = "deflate_ndjson", api_read_json = "parse_json",
             api_read_ndjson = "parse_ndjson", api_read_dsjc = "inflate_parse_dsjc",
             api_write_json = "serialize_json", api_write_ndjson = "serialize_ndjson",
             api_write_dsjc = "deflate_ndjson", stream_json_file = "serialize_json",
             stream_ndjson_file = "serialize_ndjson", stream_dsjc_file = "deflate_ndjson",
             api_write_dsjc_gzip = "deflate_ndjson")
jsonlite_for <- c(read_json_file = "jsonlite_read", read_json_str = "jsonlite_read",
                  read_ndjson_file = "jsonlite_read", read_ndjson_str = "jsonlite_read",
                  read_dsjc_file = "jsonlite_read", read_dsjc_raw = "jsonlite_read",
                  write_json_file = "jsonlite_write", write_ndjson_file = "jsonlite_write",
                  api_read_json = "jsonlite_read", api_read_ndjson = "jsonlite_read",
                  api_read_dsjc = "jsonlite_read", api_write_json = "jsonlite_write",
                  api_write_ndjson = "jsonlite_write", stream_json_file = "jsonlite_write",
                  stream_ndjson_file = "jsonlite_write")
lookup <- function(table, key) if (key %in% names(table)) unname(table[[key]]) else NA_real_

table <- data.frame(
  case = res$case,
  MB = round(res$bytes / 1e6, 1),
  reps = res$reps,
  seconds = signif(res$median, 3),
  cpu_s = signif(res$cpu, 3),
  MB_s = round(text_bytes / 1e6 / res$cpu, 1),
  peak_MB = round(res$peak_rss / 1e6),
  extra_MB = round(res$extra_rss / 1e6),
  # memory above the start, against the text read plus the result it made
  mem_x = ifelse(is_read, round(res$extra_rss / (text_bytes + res$result_bytes), 2), NA),
  vs_csv = round(res$cpu / ifelse(is_read, lookup(med, "fread"), lookup(med, "fwrite")), 2),
  vs_raw = round(res$cpu / vapply(res$case, function(k) {
    r <- lookup(raw_for, k)
    if (is.na(r)) NA_real_ else lookup(raw_time, r)
  }, 0), 2),
  jsonlite_x = round(vapply(res$case, function(k) {
    j <- lookup(jsonlite_for, k)
    if (is.na(j)) NA_real_ else lookup(med, j)
  }, 0) / res$cpu, 1),
  row.names = NULL)
raw_rows <- data.frame(case = paste0("raw_", raw$what), MB = round(raw$bytes / 1e6, 1), reps = reps,
                       seconds = NA, cpu_s = signif(raw$seconds, 3),
                       MB_s = round(ifelse(grepl("dsjc|deflate", raw$what), file.size(files$ndjson),
                                           raw$bytes) / 1e6 / raw$seconds, 1),
                       peak_MB = NA, extra_MB = NA, mem_x = NA, vs_csv = NA, vs_raw = NA,
                       jsonlite_x = NA)
table <- rbind(table, raw_rows)

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
machine <- sprintf("%s, %d cores, R %s, data.table %s (%d thread(s)), jsonlite %s, zlib level %d",
                   sub("^model name\\s*:\\s*", "", cpu[1]), length(cpu),
                   paste(R.version$major, R.version$minor, sep = "."),
                   utils::packageVersion("data.table"), data.table::getDTthreads(),
                   utils::packageVersion("jsonlite"), dsjc_level())
stamp <- format(Sys.time(), "%Y-%m-%d %H:%M")
cat(sprintf("\nbrenvolt benchmarks: %s (%d rows), %s\n%s\n\n", size, parse_size(size)$rows, stamp,
            machine))
print(table, row.names = FALSE, na.print = "")

# The reading engine's targets, as ratios of the cases above (CPU time; memory above the start).
ratio <- function(a, b) if (all(c(a, b) %in% names(med))) round(med[[a]] / med[[b]], 3) else NA_real_
extra <- stats::setNames(res$extra_rss, res$case)
result <- stats::setNames(res$result_bytes, res$case)
engine <- data.frame(
  target = c("gzip .dsjc read / (raw inflate + NDJSON read)", "zlib .dsjc read / (raw inflate + NDJSON read)",
             "gzip .dsjc peak / (inflated text + result)",
             "col_select 3 / full, .json", "col_select 3 / full, NDJSON",
             "n_max = 10 / full, NDJSON", "n_max = 10 / full, .dsjc",
             "chunked peak / one chunk's result (100k rows)"),
  ratio = c(
    if (all(c("api_read_dsjc_gzip", "api_read_ndjson") %in% names(med)))
      round(med[["api_read_dsjc_gzip"]] / (med[["api_read_ndjson"]] + raw_time[["inflate_dsjc"]]), 3) else NA,
    if (all(c("api_read_dsjc", "api_read_ndjson") %in% names(med)))
      round(med[["api_read_dsjc"]] / (med[["api_read_ndjson"]] + raw_time[["inflate_dsjc"]]), 3) else NA,
    if ("api_read_dsjc_gzip" %in% names(extra))
      round(extra[["api_read_dsjc_gzip"]] / (file.size(files$ndjson) + result[["api_read_dsjc_gzip"]]), 3) else NA,
    ratio("api_read_json_select3", "api_read_json"), ratio("api_read_ndjson_select3", "api_read_ndjson"),
    ratio("api_read_ndjson_nmax10", "api_read_ndjson"), ratio("api_read_dsjc_nmax10", "api_read_dsjc"),
    if (all(c("api_chunked_dsjc", "api_read_dsjc_chunk") %in% names(extra)))
      round(extra[["api_chunked_dsjc"]] / result[["api_read_dsjc_chunk"]], 3) else NA),
  target_max = c(1.15, 1.15, 1.1, 0.5, 0.5, 0.02, 0.02, 1.3))
engine$met <- ifelse(is.na(engine$ratio), "", ifelse(engine$ratio <= engine$target_max, "yes", "no"))
cat("\nreading engine targets\n")
print(engine, row.names = FALSE, na.print = "")

dir.create(file.path(bench_dir(), "results"), showWarnings = FALSE)
out <- file.path(bench_dir(), "results", paste0(size, ".csv"))
utils::write.csv(cbind(table, size = size, date = stamp, machine = machine), out, row.names = FALSE,
                 na = "")
cat("\nwritten to", out, "\n")

# The benchmark runner: generates the data when missing, runs every case in its own R process,
# runs the raw-limit program, prints one table of every case and one of the targets, writes them to
# bench/results/SIZE.csv and bench/results/table-SIZE.md, and puts the targets into bench/README.md.
#
#   Rscript bench/run.R [SIZE] [REPS] [CASES]
#
# SIZE: 10k, 200k (default), 1M, ... or wide. REPS: repetitions per case (default 5). CASES: a
# comma-separated subset of the case names (default: all but the jsonlite ones; "all" for every
# one). Environment: BRENVOLT_BENCH_LEVEL (compression level of
# the .dsjc cases, default 9), BRENVOLT_BENCH_BUDGET (seconds after which a case stops repeating),
# BRENVOLT_BENCH_THREADS (data.table threads, default 2), BRENVOLT_TESTDATA (the CDISC samples).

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
               "api_read_ndjson_1t", "api_read_dsjc_1t", "api_read_dsjc_gzip_1t", "api_validate_ndjson",
               "api_validate_ndjson_1t", "api_validate_dsjc", "api_validate_dsjc_1t", "api_validate_dsjc_gzip",
               "api_validate_dsjc_gzip_1t",
               "stream_json_file", "stream_ndjson_file", "stream_dsjc_file", "api_write_dsjc_gzip",
               "native_read_json", "native_read_ndjson", "native_read_dsjc", "native_read_dsjc_gzip",
               "small_read", "native_small_read", "small_write_dsjc", "native_small_write_dsjc",
               "convert_json_dsjc", "whole_json_dsjc", "convert_dsjc_ndjson", "whole_dsjc_ndjson",
               "api_write_json_1t", "api_write_ndjson_1t", "api_write_dsjc_1t", "api_write_dsjc_l6",
               "api_write_dsjc_l6_1t",
               "dates_write_ndjson", "dates_fwrite", "dates_read_ndjson", "dates_read_ndjson_text", "dates_fread")
# jsonlite (minutes at 1M rows) only when asked for: CASES=all or by name
default_cases <- setdiff(all_cases, c("jsonlite_read", "jsonlite_write"))
cases <- if (length(args) >= 3 && nzchar(args[[3]])) strsplit(args[[3]], ",")[[1]] else default_cases
if (identical(cases, "all")) cases <- all_cases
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
  pkg_config <- function(...) {
    out <- suppressWarnings(system2("pkg-config", c(...), stdout = TRUE, stderr = FALSE))
    if (is.null(attr(out, "status"))) out else NULL
  }
  # yyjson as the package builds it: the system library when pkg-config finds >= 0.12, else the
  # bundled copy compiled in
  yyjson <- pkg_config("--cflags", "--libs", shQuote("yyjson >= 0.12"))
  if (is.null(yyjson)) {
    bundled <- file.path(dirname(here), "src", "yyjson")
    yyjson <- c(paste0("-I", shQuote(bundled)), shQuote(file.path(bundled, "yyjson.c")))
  }
  zlib <- pkg_config("--cflags", "--libs", "zlib")
  if (is.null(zlib)) zlib <- "-lz"
  cc <- Sys.getenv("CC", "cc")
  status <- system(paste(cc, "-O2 -o", shQuote(raw_bin), shQuote(raw_src), paste(yyjson, collapse = " "),
                         paste(zlib, collapse = " ")))
  if (status != 0) stop("could not build ", raw_bin, call. = FALSE)
}
raw_out <- system2(raw_bin, c(shQuote(files$json), shQuote(files$ndjson), shQuote(files$dsjc),
                              dsjc_level(), reps), stdout = TRUE)
raw <- utils::read.csv(text = raw_out, header = FALSE, col.names = c("what", "seconds", "bytes"))
raw_time <- stats::setNames(raw$seconds, raw$what)
# one thread's deflate of the same NDJSON text at zlib's default level, for the .dsjc writes at 6
raw6 <- utils::read.csv(text = system2(raw_bin, c(shQuote(files$json), shQuote(files$ndjson), shQuote(files$dsjc),
                                                  6L, reps), stdout = TRUE),
                        header = FALSE, col.names = c("what", "seconds", "bytes"))
raw_time[["deflate_ndjson_l6"]] <- raw6$seconds[raw6$what == "deflate_ndjson"]

# the machine is shared: its load (1-minute average) is reported with the results
load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]]
load_start <- load_average()
rows <- list()
for (cs in cases) {
  out <- system2(rscript, c(file.path(here, "case.R"), cs, size, reps), stdout = TRUE)
  if (!is.null(attr(out, "status"))) stop("case ", cs, " failed", call. = FALSE)
  rows[[cs]] <- utils::read.csv(text = tail(out, 1), header = FALSE,
                                col.names = c("case", "size", "reps", "median", "min", "max",
                                              "peak_rss", "extra_rss", "result_bytes", "bytes", "cpu",
                                              "calls"))
  message(sprintf("%-18s %8.3f s", cs, rows[[cs]]$median))
}
res <- do.call(rbind, rows)

# Wall time (median elapsed) is what the targets name: data.table uses 2 threads, brenvolt 1.
# CPU time (user + system, all threads) is shown beside it: on a shared machine it is disturbed
# less, and it is what the single-threaded comparisons (R layer / native call, write / raw deflate)
# use, where both sides run on one thread.
wall <- stats::setNames(res$median, res$case)
med <- stats::setNames(res$cpu, res$case)
text_bytes <- ifelse(grepl("dsjc", res$case) & !grepl("small", res$case), file.size(files$ndjson), res$bytes)
is_read <- grepl("read", res$case) | res$case == "fread"
is_small <- grepl("small", res$case)
raw_for <- c(read_json_file = "parse_json", read_json_str = "parse_json",
             read_ndjson_file = "parse_ndjson", read_ndjson_str = "parse_ndjson",
             read_dsjc_file = "inflate_parse_dsjc", read_dsjc_raw = "inflate_parse_dsjc",
             write_json_file = "serialize_json", write_ndjson_file = "serialize_ndjson",
             write_dsjc_file = "deflate_ndjson", api_read_json = "parse_json",
             api_read_ndjson = "parse_ndjson", api_read_dsjc = "inflate_parse_dsjc",
             api_read_dsjc_gzip = "inflate_parse_dsjc", api_read_ndjson_1t = "parse_ndjson",
             api_read_dsjc_1t = "inflate_parse_dsjc", api_read_dsjc_gzip_1t = "inflate_parse_dsjc",
             native_read_json = "parse_json",
             native_read_ndjson = "parse_ndjson", native_read_dsjc = "inflate_parse_dsjc",
             native_read_dsjc_gzip = "inflate_parse_dsjc",
             api_write_json = "serialize_json", api_write_ndjson = "serialize_ndjson",
             api_write_dsjc = "deflate_ndjson", stream_json_file = "serialize_json",
             stream_ndjson_file = "serialize_ndjson", stream_dsjc_file = "deflate_ndjson",
             api_write_dsjc_gzip = "deflate_ndjson", api_write_json_1t = "serialize_json",
             api_write_ndjson_1t = "serialize_ndjson", api_write_dsjc_1t = "deflate_ndjson",
             api_write_dsjc_l6 = "deflate_ndjson_l6", api_write_dsjc_l6_1t = "deflate_ndjson_l6")
lookup <- function(table, key) if (key %in% names(table)) unname(table[[key]]) else NA_real_
csv_for <- function(case, times) {
  if (grepl("^dates_", case)) return(lookup(times, if (grepl("read", case)) "dates_fread" else "dates_fwrite"))
  if (grepl("^(api_|native_|stream_|read_|write_)", case) && !grepl("small", case)) {
    lookup(times, if (grepl("read", case)) "fread" else "fwrite")
  } else NA_real_
}

table <- data.frame(
  case = res$case,
  MB = round(res$bytes / 1e6, 1),
  reps = res$reps,
  wall_s = signif(res$median, 3),
  cpu_s = signif(res$cpu, 3),
  MB_s = ifelse(is_small, NA, round(text_bytes / 1e6 / res$median, 1)),
  ms_call = ifelse(is_small, round(1000 * res$median / res$calls, 2), NA),
  peak_MB = round(res$peak_rss / 1e6),
  extra_MB = round(res$extra_rss / 1e6),
  # memory above the start, against the file read plus the result it made
  mem_x = ifelse(is_read & !is_small, round(res$extra_rss / (res$bytes + res$result_bytes), 2), NA),
  vs_csv = round(res$median / vapply(res$case, csv_for, 0, times = wall), 2),
  vs_csv_cpu = round(res$cpu / vapply(res$case, csv_for, 0, times = med), 2),
  vs_raw_cpu = round(res$cpu / vapply(res$case, function(k) {
    r <- lookup(raw_for, k)
    if (is.na(r)) NA_real_ else lookup(raw_time, r)
  }, 0), 2),
  row.names = NULL)
raw_rows <- data.frame(case = paste0("raw_", raw$what), MB = round(raw$bytes / 1e6, 1), reps = reps,
                       wall_s = NA, cpu_s = signif(raw$seconds, 3),
                       MB_s = NA, ms_call = NA, peak_MB = NA, extra_MB = NA, mem_x = NA, vs_csv = NA,
                       vs_csv_cpu = NA, vs_raw_cpu = NA)
table <- rbind(table, raw_rows)

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
machine <- sprintf("%s, %d cores, R %s, data.table %s (%d thread(s)), zlib level %d",
                   sub("^model name\\s*:\\s*", "", cpu[1]), length(cpu),
                   paste(R.version$major, R.version$minor, sep = "."),
                   utils::packageVersion("data.table"), csv_threads(), dsjc_level())
stamp <- format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")
cat(sprintf("\nbrenvolt benchmarks: %s (%d rows), %s UTC, %d repetitions\n%s\n\n", size,
            parse_size(size)$rows, stamp, reps, machine))
print(table, row.names = FALSE, na.print = "")

# The targets, each as one ratio (or figure) of the cases above and its limit.
extra <- stats::setNames(res$extra_rss, res$case)
result <- stats::setNames(res$result_bytes, res$case)
bytes <- stats::setNames(res$bytes, res$case)
calls <- stats::setNames(res$calls, res$case)
have <- function(...) all(c(...) %in% res$case)
targets <- list()
target <- function(what, cases, value, at_most, basis) {
  v <- if (have(cases)) value() else NA_real_
  targets[[length(targets) + 1L]] <<- data.frame(target = what, basis = basis, value = round(v, 3),
                                                 at_most = at_most)
}
wall_ratio <- function(a, b) function() wall[[a]] / wall[[b]]
cpu_ratio <- function(a, b) function() med[[a]] / med[[b]]
read_mem <- function(a) function() extra[[a]] / (bytes[[a]] + result[[a]])
write_extra <- function(a) function() extra[[a]] / 2^20
per_call <- function(a, b, times) function() 1000 * (times[[a]] - times[[b]]) / calls[[a]]
chunk_MiB <- 1  # the streaming writer's output chunk (flushed at 1 MiB)

target("read .json / fread", c("api_read_json", "fread"), wall_ratio("api_read_json", "fread"), 0.8, "wall")
target("read .ndjson / fread", c("api_read_ndjson", "fread"), wall_ratio("api_read_ndjson", "fread"), 0.8, "wall")
target("read .dsjc (zlib) / fread", c("api_read_dsjc", "fread"), wall_ratio("api_read_dsjc", "fread"), 1.0, "wall")
target("read .dsjc (gzip) / fread", c("api_read_dsjc_gzip", "fread"),
       wall_ratio("api_read_dsjc_gzip", "fread"), 1.0, "wall")
# the same at one thread, what the threads gain, and validation against the read of the same file
for (e in c("ndjson", "dsjc", "dsjc_gzip")) {
  name <- sub("_", " (", sub("_gzip", "_gzip)", sub("^dsjc$", "dsjc (zlib)", e)))
  one <- paste0("api_read_", e, "_1t")
  target(sprintf("read .%s, 1 thread / fread", name), c(one, "fread"), wall_ratio(one, "fread"),
         if (e == "ndjson") 0.8 else 1.0, "wall")
  target(sprintf("read .%s: all threads / 1 thread", name), c(paste0("api_read_", e), one),
         wall_ratio(paste0("api_read_", e), one), 1.0, "wall")
  for (t in c("", "_1t")) {
    v <- paste0("api_validate_", e, t)
    r <- paste0("api_read_", e, t)
    target(sprintf("validate .%s / read, %s", name, if (nzchar(t)) "1 thread" else "all threads"), c(v, r),
           wall_ratio(v, r), 1.5, "wall")
  }
}
for (e in c("json", "ndjson", "dsjc", "dsjc_gzip")) {
  target(sprintf("R layer, read .%s: read_dataset_json / its native calls", sub("_", " (", sub("_gzip", "_gzip)", e))),
         c(paste0("api_read_", e), paste0("native_read_", e)),
         cpu_ratio(paste0("api_read_", e), paste0("native_read_", e)), 1.1, "cpu")
}
for (e in c("json", "ndjson", "dsjc", "dsjc_gzip")) {
  target(sprintf("read peak, .%s: extra memory / (file + result)", sub("_", " (", sub("_gzip", "_gzip)", e))),
         paste0("api_read_", e), read_mem(paste0("api_read_", e)), 1.3, "memory")
}
target("dates frame, read .ndjson / fread", c("dates_read_ndjson", "dates_fread"),
       wall_ratio("dates_read_ndjson", "dates_fread"), 0.8, "wall")
target("dates frame, read .ndjson with dates = FALSE / fread", c("dates_read_ndjson_text", "dates_fread"),
       wall_ratio("dates_read_ndjson_text", "dates_fread"), 0.8, "wall")
target("dates frame, write .ndjson / fwrite", c("dates_write_ndjson", "dates_fwrite"),
       wall_ratio("dates_write_ndjson", "dates_fwrite"), 1.0, "wall")
for (e in c("json", "ndjson")) {
  for (t in c("", "_1t")) {
    a <- paste0("api_write_", e, t)
    target(sprintf("write .%s / fwrite, %s", e, if (nzchar(t)) "1 thread" else "all threads"), c(a, "fwrite"),
           wall_ratio(a, "fwrite"), 1.0, "wall")
  }
}
# against one thread's deflate of the same text at the same level (the api_write_dsjc cases at dsjc_level())
for (l in c("", "_l6")) {
  for (t in c("", "_1t")) {
    a <- paste0("api_write_dsjc", l, t)
    raw_case <- paste0("deflate_ndjson", l)
    target(sprintf("write .dsjc level %s / one thread's deflate, %s", if (nzchar(l)) 6 else dsjc_level(),
                   if (nzchar(t)) "1 thread" else "all threads"), a,
           local({a <- a; raw_case <- raw_case; function() wall[[a]] / raw_time[[raw_case]]}), 0.75, "wall")
  }
}
if ("deflate_ndjson" %in% names(raw_time)) {
  target("write .dsjc (zlib) / raw deflate, same level", "api_write_dsjc",
         function() med[["api_write_dsjc"]] / raw_time[["deflate_ndjson"]], 1.1, "cpu")
  target("write .dsjc (gzip) / raw deflate, same level", "api_write_dsjc_gzip",
         function() med[["api_write_dsjc_gzip"]] / raw_time[["deflate_ndjson"]], 1.1, "cpu")
}
for (e in c("json", "ndjson", "dsjc", "dsjc_gzip")) {
  target(sprintf("write peak, .%s: MiB above the data frame", sub("_", " (", sub("_gzip", "_gzip)", e))),
         paste0("api_write_", e), write_extra(paste0("api_write_", e)), 64 + chunk_MiB, "memory")
}
target("small files, read: R layer ms per call", c("small_read", "native_small_read"),
       per_call("small_read", "native_small_read", med), 2, "cpu")
target("small files, read: R layer ms per call", c("small_read", "native_small_read"),
       per_call("small_read", "native_small_read", wall), 2, "wall")
target("small files, write .dsjc: R layer ms per call", c("small_write_dsjc", "native_small_write_dsjc"),
       per_call("small_write_dsjc", "native_small_write_dsjc", med), 2, "cpu")
target("small files, write .dsjc: R layer ms per call", c("small_write_dsjc", "native_small_write_dsjc"),
       per_call("small_write_dsjc", "native_small_write_dsjc", wall), 2, "wall")
# the reading engine's own targets (options and chunks)
target("col_select 3 of 26 / full read, .json", c("api_read_json_select3", "api_read_json"),
       cpu_ratio("api_read_json_select3", "api_read_json"), 0.5, "cpu")
target("col_select 3 of 26 / full read, .ndjson", c("api_read_ndjson_select3", "api_read_ndjson"),
       cpu_ratio("api_read_ndjson_select3", "api_read_ndjson"), 0.5, "cpu")
target("n_max = 10 / full read, .ndjson", c("api_read_ndjson_nmax10", "api_read_ndjson"),
       cpu_ratio("api_read_ndjson_nmax10", "api_read_ndjson"), 0.02, "cpu")
target("n_max = 10 / full read, .dsjc", c("api_read_dsjc_nmax10", "api_read_dsjc"),
       cpu_ratio("api_read_dsjc_nmax10", "api_read_dsjc"), 0.02, "cpu")
target("chunked read peak / one chunk's result (100k rows)", c("api_chunked_dsjc", "api_read_dsjc_chunk"),
       function() extra[["api_chunked_dsjc"]] / result[["api_read_dsjc_chunk"]], 1.3, "memory")
targets <- do.call(rbind, targets)
targets$met <- ifelse(is.na(targets$value), "not run", ifelse(targets$value <= targets$at_most, "yes", "NO"))
cat("\ntargets\n")
print(targets, row.names = FALSE, na.print = "")

dir.create(file.path(bench_dir(), "results"), showWarnings = FALSE)
out <- file.path(bench_dir(), "results", paste0(size, ".csv"))
utils::write.csv(cbind(table, size = size, date = stamp, machine = machine), out, row.names = FALSE,
                 na = "")

# The same as markdown: bench/results/table-SIZE.md, and the README's section for this size (between
# its markers) replaced by the targets table.
md_table <- function(df) {
  cells <- vapply(df, function(x) ifelse(is.na(x), "", as.character(x)), character(nrow(df)))
  if (is.null(dim(cells))) cells <- matrix(cells, nrow = 1)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(cells, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
heading <- sprintf("%s (%s rows), %s UTC, %d repetitions per case; %s; load average %s at the start, %s at the end.",
                   size, format(parse_size(size)$rows, big.mark = ","), stamp, reps, machine, load_start,
                   load_average())
target_md <- c(heading, "", md_table(targets))
md <- c(sprintf("# brenvolt benchmarks: %s", size), "", "Written by `make bench` (bench/run.R); see bench/README.md.",
        "", "## Targets", "", target_md, "", "## Every case", "", md_table(table), "")
md_out <- file.path(bench_dir(), "results", paste0("table-", size, ".md"))
writeLines(md, md_out)
readme <- file.path(bench_dir(), "README.md")
if (file.exists(readme)) {
  lines <- readLines(readme, encoding = "UTF-8")
  start <- which(lines == sprintf("<!-- bench targets %s -->", size))
  end <- which(lines == sprintf("<!-- end bench targets %s -->", size))
  if (length(start) == 1L && length(end) == 1L && end > start) {
    lines <- c(lines[seq_len(start)], target_md, lines[end:length(lines)])
    writeLines(lines, readme)
  }
}
cat("\nwritten to", out, "and", md_out, "\n")

# Hostile reads: small inputs that claim, or inflate to, far more than they hold. Each is made here
# (a few MB at most), then read in a fresh Rscript that reports the input's size, the peak above the
# process at rest (VmHWM after a reset, as case.R measures it) and the time.
#
#   Rscript bench/hostile.R            # with the package installed in a library on R_LIBS
#   Rscript bench/hostile.R 'one line' # only the cases whose names match; the others' rows are kept
#
# Writes bench/results/hostile.csv and prints it. A case that is not bounded shows a peak in GB.
# Cases marked so also measure how long Ctrl-C takes to be answered (SIGINT sent 1, 3 and 6 s into
# the call; interrupt_s is the longest time from a signal to the interrupt, NA where not measured).
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
args <- commandArgs(TRUE)

if (length(args) >= 3L && args[[1]] == "--case") {
  # the child: one call, measured
  source(file.path(here, "common.R"))
  suppressPackageStartupMessages(library(brenvolt))
  path <- args[[2]]
  call <- parse(text = args[[3]])[[1]]
  gc()
  if (length(args) == 4L) {
    # the signal comes from a shell started now: a second into the call
    delay <- as.numeric(args[[4]])
    system(sprintf("(sleep %g; kill -INT %d) >/dev/null 2>&1 &", delay, Sys.getpid()))
    sent <- Sys.time() + delay
    answered <- tryCatch({
      suppressWarnings(eval(call, list(p = path)))
      NA
    }, interrupt = function(e) Sys.time(), error = function(e) NA)
    cat(sprintf("%.3f\n", as.numeric(difftime(answered, sent, units = "secs"))))
    quit(save = "no")
  }
  before <- proc_status("VmRSS")
  reset_peak()
  t <- system.time(tryCatch(suppressWarnings(eval(call, list(p = path))), error = function(e) NULL))[["elapsed"]]
  cat(sprintf("%.0f,%.0f,%.3f\n", file.size(path), proc_status("VmHWM") - before, t))
  quit(save = "no")
}
only <- if (length(args) >= 1L) args[[1]] else ""

member <- function(text) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- gzfile(f, "wb", compression = 9)
  writeChar(text, con, eos = NULL, useBytes = TRUE)
  close(con)
  readBin(f, "raw", file.size(f))
}
# gzip members: `head`, `blocks` times 64 MiB of `filler`, `tail`
inflating <- function(head, filler, blocks, tail = "") {
  path <- tempfile(fileext = ".dsjc")
  con <- file(path, "wb")
  writeBin(member(head), con)
  block <- member(strrep(filler, 67108864 %/% nchar(filler)))
  for (i in seq_len(blocks)) writeBin(block, con)
  if (nzchar(tail)) writeBin(member(tail), con)
  close(con)
  path
}
meta <- function(records, extra = "", columns = 3L, types = c("string", "integer", "double")) {
  types <- rep_len(types, columns)
  cols <- sprintf('{"itemOID":"IT.%d","name":"C%d","label":"c","dataType":"%s"}', seq_len(columns), seq_len(columns), types)
  sprintf('{"datasetJSONCreationDateTime":"2025-01-02T03:04:05","datasetJSONVersion":"1.1.0",%s"itemGroupOID":"IG.T","records":%s,"name":"T","label":"T","columns":[%s]}\n',
          extra, records, paste(cols, collapse = ","))
}
row <- '["a",1,1.5]\n'
set.seed(1)
label <- paste(sample(c(letters, LETTERS, 0:9), 1.2e6, replace = TRUE), collapse = "")
strings100 <- meta("2000000", columns = 100L)

# each input is made only when its case runs (quoted here)
cases <- list(
  list("records 10^12, 2 rows (0.8 MB .dsjc): read", quote(inflating(paste0(meta("1000000000000", sprintf('"studyOID":"%s",', label)), row, row), " ", 0L)),
       "read_dataset_json(p)"),
  list("records 10^12, 2 rows (0.8 MB .dsjc): validate", NULL, "validate_dataset_json(p)"),
  list("1 GiB of line feeds: read", quote(inflating(meta(1), "\n", 16L, row)), "read_dataset_json(p)"),
  list("one 1 GiB blank line: chunked read, chunk_size 100", quote(inflating(meta(2), " ", 16L, paste0("\n", row, row))),
       "read_dataset_json_chunked(p, function(x, pos) NULL, chunk_size = 100)"),
  list("1 GiB of lines that do not parse: validate", inflating(meta(1), "x\n", 16L), "validate_dataset_json(p)"),
  list("2 million [] rows, 100 string columns: validate", inflating(strings100, "[]\n", 0L, strrep("[]\n", 2e6)),
       "validate_dataset_json(p)"),
  list("one 192 MiB line of 1,1,... (.dsjc): read", inflating(paste0(meta(1), '["a",'), "1,", 3L, "1]\n"),
       "read_dataset_json(p)", interrupt = TRUE),
  list("one 192 MiB line of 1,1,... (.dsjc): validate", NULL, "validate_dataset_json(p)", interrupt = TRUE),
  list("one 192 MiB line of [[[... (.dsjc): read", inflating(meta(1), "[", 3L), "read_dataset_json(p)",
       interrupt = TRUE),
  # wide and short: every row a short row, every cell a missing value to check
  list("20,000 [] rows, 10,000 string columns (51 KB .dsjc): validate",
       inflating(meta("20000", columns = 10000L, types = "string"), "[]\n", 0L, strrep("[]\n", 2e4)),
       "validate_dataset_json(p)"),
  list("100,000 [] rows, 100,000 string columns (505 KB .dsjc): validate",
       inflating(meta("100000", columns = 100000L, types = "string"), "[]\n", 0L, strrep("[]\n", 1e5)),
       "validate_dataset_json(p)"))
cases[[2]][[2]] <- cases[[1]][[2]]
cases[[8]][[2]] <- cases[[7]][[2]]
all_cases <- cases
cases <- Filter(function(k) grepl(only, k[[1]], fixed = TRUE), cases)

rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path(here, "hostile.R")
child <- function(k, ...) {
  out <- system2(rscript, c("--vanilla", shQuote(script), "--case", shQuote(k[[2]]), shQuote(k[[3]]), ...), stdout = TRUE)
  as.numeric(strsplit(utils::tail(out, 1L), ",")[[1]])
}
rows <- lapply(cases, function(k) {
  v <- child(k)
  # the slowest answer of signals sent 1, 3 and 6 s into the call (those after its end are not counted)
  latency <- if (isTRUE(k$interrupt)) suppressWarnings(max(vapply(c(1, 3, 6), function(d) child(k, d), 0), na.rm = TRUE))
             else NA
  if (!is.finite(latency)) latency <- NA
  data.frame(case = k[[1]], input_MB = round(v[1] / 1e6, 2), peak_MB = round(v[2] / 1e6), seconds = v[3],
             interrupt_s = latency)
})
res <- do.call(rbind, rows)
dir.create(file.path(here, "results"), showWarnings = FALSE)
table <- file.path(here, "results", "hostile.csv")
if (nzchar(only) && file.exists(table)) {
  # the rows of the cases not run stay as they were measured, in the cases' order
  old <- utils::read.csv(table, stringsAsFactors = FALSE)
  if (is.null(old$interrupt_s)) old$interrupt_s <- NA
  order <- vapply(all_cases, `[[`, "", 1L)
  res <- rbind(old[!old$case %in% res$case, names(res)], res)
  res <- res[order(match(res$case, order)), ]
}
utils::write.csv(res, table, row.names = FALSE)
print(res, row.names = FALSE)

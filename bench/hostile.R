# Hostile reads: small inputs that claim, or inflate to, far more than they hold. Each is made here
# (a few MB at most), then read in a fresh Rscript that reports the input's size, the peak above the
# process at rest (VmHWM after a reset, as case.R measures it) and the time.
#
#   Rscript bench/hostile.R            # with the package installed in a library on R_LIBS
#   Rscript bench/hostile.R 7 8        # only those cases; the other rows of the table are kept
#
# Writes bench/results/hostile.csv and prints it. A case that is not bounded shows a peak in GB.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
args <- commandArgs(TRUE)

if (length(args) == 3L && args[[1]] == "--case") {
  # the child: one call, measured
  source(file.path(here, "common.R"))
  suppressPackageStartupMessages(library(brenvolt))
  path <- args[[2]]
  call <- parse(text = args[[3]])[[1]]
  gc()
  before <- proc_status("VmRSS")
  reset_peak()
  t <- system.time(suppressWarnings(eval(call, list(p = path))))[["elapsed"]]
  cat(sprintf("%.0f,%.0f,%.3f\n", file.size(path), proc_status("VmHWM") - before, t))
  quit(save = "no")
}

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
  list("1 GiB of lines that do not parse: validate", quote(inflating(meta(1), "x\n", 16L)), "validate_dataset_json(p)"),
  list("2 million [] rows, 100 string columns: validate", quote(inflating(strings100, "[]\n", 0L, strrep("[]\n", 2e6))),
       "validate_dataset_json(p)"),
  # wide and short: every row a short row, every cell a missing value to check
  list("20,000 [] rows, 10,000 string columns (51 KB .dsjc): validate",
       quote(inflating(meta("20000", columns = 10000L, types = "string"), "[]\n", 0L, strrep("[]\n", 2e4))),
       "validate_dataset_json(p)"),
  list("100,000 [] rows, 100,000 string columns (505 KB .dsjc): validate",
       quote(inflating(meta("100000", columns = 100000L, types = "string"), "[]\n", 0L, strrep("[]\n", 1e5))),
       "validate_dataset_json(p)"))
cases[[2]][[2]] <- cases[[1]][[2]]
only <- if (length(args)) as.integer(args) else seq_along(cases)

rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path(here, "hostile.R")
rows <- lapply(cases[only], function(k) {
  path <- eval(k[[2]])
  on.exit(unlink(path))
  out <- system2(rscript, c("--vanilla", shQuote(script), "--case", shQuote(path), shQuote(k[[3]])), stdout = TRUE)
  v <- as.numeric(strsplit(utils::tail(out, 1L), ",")[[1]])
  data.frame(case = k[[1]], input_MB = round(v[1] / 1e6, 2), peak_MB = round(v[2] / 1e6), seconds = v[3])
})
res <- do.call(rbind, rows)
dir.create(file.path(here, "results"), showWarnings = FALSE)
table <- file.path(here, "results", "hostile.csv")
if (length(args) && file.exists(table)) {
  # the cases run replace their rows; the others stay as they were measured
  old <- utils::read.csv(table, stringsAsFactors = FALSE)
  order <- vapply(cases, `[[`, "", 1L)
  res <- rbind(old[!(old$case %in% res$case), ], res)
  res <- res[order(match(res$case, order)), ]
}
utils::write.csv(res, table, row.names = FALSE)
print(res, row.names = FALSE)

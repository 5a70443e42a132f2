# What a progress bar costs a long job: each job timed with bars off and with bars forced on and
# drawn from the start (option brenvolt.progress = TRUE, cli.progress_show_after = 0), alternating,
# medians of REPS runs. Run with the package installed in a library on R_LIBS:
#   Rscript bench/progress.R [ROWS] [REPS] 2>/dev/null
# (the bars go to standard error). Prints the medians and the ratio on/off for each job.
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.numeric(args[[1L]]) else 1e6
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 3L
suppressPackageStartupMessages(library(brenvolt))
options(cli.progress_show_after = 0)

set.seed(1)
n <- rows
x <- data.frame(STUDYID = "CDISCPILOT01", USUBJID = sprintf("01-%06d", (seq_len(n) - 1) %/% 440 + 1),
                PARAMCD = sample(sprintf("P%02d", 1:40), n, TRUE), AVISITN = sample(1:11, n, TRUE),
                AVAL = round(stats::rnorm(n, 50, 10), 2), CHG = stats::rnorm(n), ANRIND = sample(c("N", "H", "L"), n, TRUE),
                ADT = as.Date("2024-01-01") + sample(0:400, n, TRUE))
dir <- tempfile("progress-bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
src <- file.path(dir, "src.ndjson")
write_dataset_json(x, src, name = "ADLB", decimal = "AVAL")
more <- file.path(dir, sprintf("v%d.ndjson", 1:3))
invisible(file.copy(src, more))

jobs <- list(
  write_ndjson = function() write_dataset_json(x, file.path(dir, "w.ndjson"), name = "ADLB", decimal = "AVAL"),
  write_dsjc = function() write_dataset_json(x, file.path(dir, "w.dsjc"), name = "ADLB", decimal = "AVAL", level = 6L),
  chunked_writer = function() {
    w <- dataset_json_writer(file.path(dir, "c.ndjson"), x[0, ], name = "ADLB", decimal = "AVAL")
    for (k in split(seq_len(n), ceiling(seq_len(n) / 1e5))) w$write(x[k, ])
    w$close()
  },
  convert_ndjson_dsjc = function() convert_dataset_json(src, file.path(dir, "c.dsjc"), level = 6L),
  validate_4_files = function() validate_dataset_json(c(src, more))
)

time_it <- function(job, on) {
  old <- options(brenvolt.progress = on)
  on.exit(options(old))
  invisible(gc())
  unname(system.time(job())[["elapsed"]])
}

cat(sprintf("%s rows, %d repetitions; load: %s\n", format(n, big.mark = ","), reps,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat(sprintf("%-22s %9s %9s %7s\n", "job", "off (s)", "on (s)", "on/off"))
for (name in names(jobs)) {
  off <- on <- numeric()
  for (r in seq_len(reps)) {
    off <- c(off, time_it(jobs[[name]], FALSE))
    on <- c(on, time_it(jobs[[name]], TRUE))
  }
  cat(sprintf("%-22s %9.2f %9.2f %7.2f\n", name, stats::median(off), stats::median(on),
              stats::median(on) / stats::median(off)))
}

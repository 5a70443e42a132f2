# The Dataset-JSON API server and client against a local read (not a test: it prints figures).
#
#   Rscript bench/serve.R [SIZE] [PAGE_SIZE]     (default 200k rows, pages of 100000 rows)
#
# Needs the package with httpuv and curl, and the data of `Rscript bench/generate.R SIZE` (and of 1M
# for the paging case, which is left out without it). On loopback only; the server is a child
# process ended by its id.
#
# 1. A page of 10,000 rows from the end of the 1M-row .ndjson, on the server at rest: the time,
#    and the server's peak memory above its memory at rest (VmHWM - VmRSS before, from /proc).
# 2. A whole dataset fetched through server and client (gzip, as the client asks) against
#    read_dataset_json() of the same file, from a .json store (sent as stored) and an .ndjson store
#    (read and written per page): the ratio of the medians of 3 runs.
# 3. 20 clients at once asking for pages for BRENVOLT_BENCH_SOAK seconds (default 30).

args <- commandArgs(TRUE)
size <- if (length(args) >= 1L) args[[1L]] else "200k"
page_size <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 100000
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(brenvolt))

files <- data_files(size)
if (!file.exists(files$json)) stop("no data: run Rscript bench/generate.R ", size, call. = FALSE)

store <- tempfile("brenvolt-bench-store")
for (enc in c("json", "ndjson")) {
  dir.create(file.path(store, paste0("BENCH-", enc)), recursive = TRUE)
  file.symlink(normalizePath(files[[enc]]), file.path(store, paste0("BENCH-", enc), basename(files[[enc]])))
}
big <- data_files("1M")$ndjson
if (file.exists(big)) {
  dir.create(file.path(store, "BIG"))
  file.symlink(normalizePath(big), file.path(store, "BIG", "adlb.ndjson"))
}

port <- httpuv::randomPort(20000L, 60000L)
script <- tempfile(fileext = ".R")
writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(.libPaths()), collapse = "")),
             "suppressPackageStartupMessages(library(brenvolt))",
             sprintf("serve_dataset_json(%s, port = %dL, api_keys = 'bench', quiet = TRUE, stop_after = 1800)",
                     deparse(store), port)), script)
pidfile <- tempfile()
system2("sh", c("-c", shQuote(sprintf("echo $$ > %s; exec %s --vanilla %s > /dev/null 2>&1", pidfile,
                                      shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)))), wait = FALSE)
url <- sprintf("http://127.0.0.1:%d", port)
for (i in 1:300) {
  if (tryCatch(curl::curl_fetch_memory(paste0(url, "/about"))$status_code == 200L, error = function(e) FALSE)) break
  Sys.sleep(0.1)
}
pid <- as.integer(readLines(pidfile))
on.exit(tools::pskill(pid))
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

median_time <- function(expr, reps = 3L) {
  code <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) {
    invisible(gc())
    system.time(eval(code, env))[["elapsed"]]
  }, 0))
}

# the paging case first, on a server at rest
if (file.exists(big)) {
  invisible(curl::curl_fetch_memory(paste0(url, "/about")))
  rest <- status_kb("VmRSS")
  records <- dataset_metadata(big)$records
  h <- curl::new_handle(accept_encoding = "gzip")
  curl::handle_setheaders(h, `api-key` = "bench")
  page_url <- sprintf("%s/studies/BIG/datasets/IG.ADLB?offset=%.0f&limit=10000", url, records - 10000)
  t <- system.time(res <- curl::curl_fetch_memory(page_url, handle = h))[["elapsed"]]
  stopifnot(res$status_code == 200L)
  cat(sprintf("\n10k-row page from the end of the 1M-row .ndjson: %.2f s; server at rest %.0f MB, peak %.0f MB (+%.0f MB)\n",
              t, rest, status_kb("VmHWM"), status_kb("VmHWM") - rest))
} else {
  cat("\n(no 1M data: Rscript bench/generate.R 1M for the paging case)\n")
}


options(brenvolt.page_size = page_size)
Sys.setenv(BRENVOLT_API_KEY = "bench")
local <- median_time(read_dataset_json(files$json))
out <- data.frame(case = character(), seconds = numeric(), ratio = numeric())
for (enc in c("json", "ndjson")) {
  target <- sprintf("%s/studies/BENCH-%s/datasets/IG.ADLB", url, enc)
  stopifnot(identical(nrow(read_dataset_json(target)), nrow(read_dataset_json(files$json, col_select = "USUBJID"))))
  t <- median_time(read_dataset_json(target))
  out[nrow(out) + 1L, ] <- list(sprintf("fetch %s from .%s store (pages of %s)", size, enc, format(page_size, scientific = FALSE)),
                                t, t / local)
}
out <- rbind(data.frame(case = sprintf("local read_dataset_json(.json) %s", size), seconds = local, ratio = 1), out)
print(out, row.names = FALSE, digits = 3)

# 3. Every response must be a 200 holding its page. Loopback only, bounded in time.
seconds <- as.numeric(Sys.getenv("BRENVOLT_BENCH_SOAK", "30"))
pool <- curl::new_pool(total_con = 20, host_con = 20)
target <- sprintf("%s/studies/BENCH-ndjson/datasets/IG.ADLB", url)
records <- dataset_metadata(files$ndjson)$records
counts <- c(ok = 0, bad = 0, failed = 0)
ends <- Sys.time() + seconds
k <- 0
ask <- function() {
  k <<- k + 1
  offset <- (k * 7919) %% max(1, records - 500)
  h <- curl::new_handle()
  curl::handle_setheaders(h, `api-key` = "bench")
  curl::curl_fetch_multi(sprintf("%s?offset=%.0f&limit=500", target, offset), handle = h, pool = pool,
    done = function(res) {
      fine <- res$status_code == 200L && identical(nrow(read_dataset_json(res$content)), 500L)
      counts[[if (fine) "ok" else "bad"]] <<- counts[[if (fine) "ok" else "bad"]] + 1
      if (Sys.time() < ends) ask()
    },
    fail = function(msg) {
      counts[["failed"]] <<- counts[["failed"]] + 1
      if (Sys.time() < ends) ask()
    })
}
for (i in 1:20) ask()
t <- system.time(curl::multi_run(pool = pool))[["elapsed"]]
cat(sprintf("\n20 clients for %.0f s: %.0f pages of 500 rows answered right, %.0f wrong, %.0f failed (%.1f pages/s)\n",
            t, counts[["ok"]], counts[["bad"]], counts[["failed"]], counts[["ok"]] / t))

# A Dataset-JSON API server in a child process, for the tests of the server and the client: started
# on a free loopback port, waited for until /about answers, and ended by its process id when the
# test file is done (timeout(1) ends it anyway after `seconds`).

# A store of the CDISC fixtures: one study per folder and encoding (sdtm-json, adam-ndjson, ...),
# each dataset in one file. sdtm-json says its name, label and standards in study.json.
api_fixture_store <- function() {
  root <- tempfile("brenvolt-store")
  for (group in c("sdtm", "adam", "send")) {
    from <- file.path(testthat::test_path("fixtures"), "cdisc", "v1.1", group)
    for (enc in c("json", "ndjson", "dsjc")) {
      files <- list.files(from, pattern = sprintf("\\.%s$", enc), full.names = TRUE)
      dir.create(file.path(root, paste0(group, "-", enc)), recursive = TRUE)
      file.copy(files, file.path(root, paste0(group, "-", enc)))
    }
  }
  writeLines('{"name": "CDISC pilot SDTM", "label": "SDTM sample study", "standards": ["sdtmig"]}',
             file.path(root, "sdtm-json", "study.json"))
  root
}

# Starts `code` (R code that serves on the port `port`, a variable it is given) in a child Rscript,
# or the installed command line with `cli_args`. Returns list(url, pid, log).
start_api_child <- function(code = NULL, cli_args = NULL, seconds = 300, env = character()) {
  testthat::skip_if_not_installed("httpuv")
  testthat::skip_if_not_installed("curl")
  testthat::skip_on_os("windows")
  testthat::skip_if_not(nzchar(Sys.which("timeout")), "no timeout command")
  port <- httpuv::randomPort(20000L, 60000L)
  log <- tempfile("brenvolt-server", fileext = ".log")
  pidfile <- tempfile("brenvolt-server", fileext = ".pid")
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  if (is.null(cli_args)) {
    script <- tempfile("brenvolt-server", fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(.libPaths()), collapse = "")),
                 "suppressPackageStartupMessages(library(brenvolt))", sprintf("port <- %dL", port), code), script)
    command <- sprintf("%s --vanilla %s", rscript, shQuote(script))
  } else {
    command <- sprintf("%s %s %s --port=%d", rscript, shQuote(system.file("bin", "brenvolt", package = "brenvolt")),
                       paste(shQuote(cli_args), collapse = " "), port)
  }
  envs <- paste(c(sprintf("R_LIBS=%s", shQuote(libs)), env), collapse = " ")
  system2("sh", c("-c", shQuote(sprintf("echo $$ > %s; exec env %s timeout %d %s > %s 2>&1",
                                        pidfile, envs, as.integer(seconds), command, log))), wait = FALSE)
  url <- sprintf("http://127.0.0.1:%d", port)
  for (i in 1:300) {
    up <- tryCatch(curl::curl_fetch_memory(paste0(url, "/about"))$status_code == 200L, error = function(e) FALSE)
    if (up) break
    Sys.sleep(0.1)
  }
  pid <- as.integer(readLines(pidfile))
  if (!up) {
    tools::pskill(pid)
    stop("the server did not start: ", paste(readLines(log), collapse = "\n"))
  }
  list(url = url, pid = pid, log = log)
}

stop_api_child <- function(server) {
  tools::pskill(server$pid)
  invisible(NULL)
}

# A request to the child: list(status, headers (a named list, names in lower case), body (raw)).
api_fetch <- function(url, key = NULL, headers = list(), method = "GET", body = NULL) {
  # the body as sent: gzip is not undone here
  h <- curl::new_handle(customrequest = method, http_content_decoding = 0L)
  if (is.null(headers$`Accept-Encoding`)) headers$`Accept-Encoding` <- "identity"
  all <- c(if (!is.null(key)) list(`api-key` = key), headers)
  if (length(all)) do.call(curl::handle_setheaders, c(list(h), all))
  if (!is.null(body)) curl::handle_setopt(h, postfields = body)
  res <- curl::curl_fetch_memory(url, handle = h)
  parsed <- curl::parse_headers_list(res$headers)
  list(status = res$status_code, headers = parsed, body = res$content)
}

api_body_json <- function(res) jsonlite::fromJSON(rawToChar(res$body), simplifyVector = FALSE)

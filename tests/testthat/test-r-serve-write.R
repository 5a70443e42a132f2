# The writes of a read-write Dataset-JSON API server, on loopback: studies and datasets made,
# replaced, appended to and deleted, bodies checked, and the store's files replaced whole.
skip_if_not_installed("httpuv")
skip_if_not_installed("curl")
skip_if_not_installed("jsonlite")

store <- api_fixture_store()
rw <- start_api_child(sprintf(paste0("serve_dataset_json(%s, port = port, api_keys = \"k\", max_body = 200000, ",
                                     "quiet = TRUE, read_write = TRUE)"), deparse(store)))
withr::defer(stop_api_child(rw), testthat::teardown_env())
ae_file <- file.path(store, "sdtm-json", "ae.json")
ae_bytes <- readBin(ae_file, "raw", file.size(ae_file))
at <- function(...) paste0(rw$url, ...)
send <- function(path, method, body = NULL, headers = list()) {
  if (is.character(body)) body <- charToRaw(body)
  api_fetch(at(path), "k", c(list(`Content-Type` = "application/json"), headers), method = method, body = body)
}
# no temporary file of a write is left in the store
leftovers <- function() list.files(store, pattern = "^\\.brenvolt-", all.files = TRUE, recursive = TRUE)
gzip_bytes <- function(bytes) {
  f <- tempfile(fileext = ".gz")
  con <- gzfile(f, "wb")
  writeBin(bytes, con)
  close(con)
  readBin(f, "raw", file.size(f))
}

test_that("a study is made, replaced, refused twice and soft-deleted", {
  body <- '{"studyOID": "NEW1", "name": "New", "label": "A new study", "standards": ["adamig"], "href": "/studies/NEW1"}'
  res <- send("/studies", "POST", body)
  expect_identical(res$status, 201L)
  expect_identical(api_body_json(res)[c("studyOID", "name", "label", "standards")],
                   list(studyOID = "NEW1", name = "New", label = "A new study", standards = list("adamig")))
  expect_identical(send("/studies", "POST", body)$status, 409L)
  # the guide's own example names the OID `oid`
  expect_identical(send("/studies", "POST", '{"oid": "NEW2", "name": "N", "label": "L", "href": "/studies/NEW2"}')$status, 201L)
  cases <- list(
    list("/studies", "POST", '{"name": "x"}', 422L),
    list("/studies", "POST", '{"studyOID": "..", "name": "x", "label": "x", "href": "x"}', 422L),
    list("/studies", "POST", '{"studyOID": "B", "name": "x", "label": "x", "href": "x", "standards": ["sas"]}', 422L),
    list("/studies", "POST", "[1]", 422L),
    list("/studies", "POST", "{nope", 422L),
    list("/studies/NEW1", "PUT", '{"studyOID": "OTHER", "name": "x", "label": "x", "href": "x"}', 422L),
    list("/studies/NOPE", "PUT", '{"studyOID": "NOPE", "name": "x", "label": "x", "href": "x"}', 404L),
    list("/studies/NEW1", "POST", "{}", 405L),
    list("/studies/NEW1/snapshots?label=draft", "POST", NULL, 501L))
  for (case in cases) expect_identical(send(case[[1]], case[[2]], case[[3]])$status, case[[4]], info = paste(case[1:3]))
  put <- send("/studies/NEW1", "PUT", '{"studyOID": "NEW1", "name": "New", "label": "Renamed", "href": "/studies/NEW1"}')
  expect_identical(api_body_json(put)$label, "Renamed")
  expect_identical(send("/studies/NEW1", "DELETE")$status, 204L)
  expect_identical(send("/studies/NEW1", "GET")$status, 404L)
  expect_length(list.files(store, pattern = "^\\.deleted-NEW1-", all.files = TRUE), 1L)
  # the OID is free again
  expect_identical(send("/studies", "POST", body)$status, 201L)
  expect_length(leftovers(), 0L)
})

test_that("a dataset is posted plain or gzipped, validated, refused twice, replaced and deleted", {
  send("/studies", "POST", '{"studyOID": "DS", "name": "DS", "label": "DS", "href": "/studies/DS"}')
  res <- send("/studies/DS/datasets", "POST", ae_bytes)
  expect_identical(res$status, 201L)
  expect_identical(api_body_json(res)[c("itemGroupOID", "records", "href")],
                   list(itemGroupOID = "IG.AE", records = 74L, href = "/studies/DS/datasets/IG.AE"))
  # stored as sent
  expect_identical(readBin(file.path(store, "DS", "ae.json"), "raw", length(ae_bytes) + 1L), ae_bytes)
  expect_identical(send("/studies/DS/datasets", "POST", ae_bytes)$status, 409L)
  expect_identical(send("/studies/NOPE/datasets", "POST", ae_bytes)$status, 422L)
  # a gzipped body is inflated by the engine, and kept as plain JSON
  dm <- readBin(file.path(store, "sdtm-json", "dm.json"), "raw", 1e6)
  zipped <- send("/studies/DS/datasets", "POST", gzip_bytes(dm), list(`Content-Encoding` = "gzip"))
  expect_identical(zipped$status, 201L)
  expect_identical(read_dataset_json(at("/studies/DS/datasets/IG.DM"), api_key = "k"),
                   read_dataset_json(file.path(store, "sdtm-json", "dm.json")))
  expect_identical(send("/studies/DS/datasets", "POST", dm, list(`Content-Encoding` = "br"))$status, 415L)
  # a body that is no valid Dataset-JSON: 422 with the validator's findings, and the old file kept
  bad <- sub('"records":74', '"records":"many"', rawToChar(ae_bytes), fixed = TRUE)
  refused <- send("/studies/DS/datasets/IG.AE", "PUT", bad)
  expect_identical(refused$status, 422L)
  expect_match(vapply(api_body_json(refused)$detail, `[[`, "", "msg"), "records", all = FALSE)
  expect_identical(send("/studies/DS/datasets/IG.AE", "PUT", "{nope")$status, 422L)
  expect_identical(readBin(file.path(store, "DS", "ae.json"), "raw", length(ae_bytes) + 1L), ae_bytes)
  # a replacement names the dataset of its address
  expect_identical(send("/studies/DS/datasets/IG.DM", "PUT", ae_bytes)$status, 422L)
  expect_identical(send("/studies/DS/datasets/IG.NOPE", "PUT", ae_bytes)$status, 404L)
  fewer <- write_dataset_json(read_dataset_json(ae_file, n_max = 5, dates = FALSE, decimals = "character"))
  put <- send("/studies/DS/datasets/IG.AE", "PUT", fewer)
  expect_identical(c(put$status, api_body_json(put)$records), c(200L, 5L))
  expect_identical(nrow(read_dataset_json(file.path(store, "DS", "ae.json"))), 5L)
  expect_identical(send("/studies/DS/datasets/IG.AE", "DELETE")$status, 204L)
  expect_identical(send("/studies/DS/datasets/IG.AE", "GET")$status, 404L)
  expect_identical(send("/studies/DS/datasets/IG.AE", "DELETE")$status, 404L)
  expect_length(list.files(file.path(store, "DS"), pattern = "^\\.deleted-ae\\.json-", all.files = TRUE), 1L)
  expect_length(leftovers(), 0L)
})

test_that("rows are appended in the dataset's own encoding, and bad rows refused", {
  url <- "/studies/sdtm-ndjson/datasets/IG.AE"
  file <- file.path(store, "sdtm-ndjson", "ae.ndjson")
  before <- read_dataset_json(file)
  more <- read_dataset_json(ae_file, skip = 70, dates = FALSE, decimals = "character")
  rows <- paste0("{", brenvolt:::rows_member(write_dataset_json(more)))
  res <- send(url, "PATCH", rows)
  expect_identical(c(res$status, api_body_json(res)$records), c(200L, 78L))
  after <- read_dataset_json(file)
  expect_identical(after[seq_len(74), ], before, ignore_attr = TRUE)
  expect_identical(as.vector(after$AESEQ[75:78]), as.vector(read_dataset_json(ae_file, skip = 70)$AESEQ))
  # twice: the appends follow one another
  expect_identical(send(url, "PATCH", rows)$status, 200L)
  expect_identical(dataset_metadata(file)$records, 82L)
  cases <- list(
    list('{"rows": [["too", "short"]]}', 422L), list('{"rows": 3}', 422L), list('{"other": []}', 422L),
    list("[]", 422L), list("{nope", 422L))
  for (case in cases) expect_identical(send(url, "PATCH", case[[1]])$status, case[[2]], info = case[[1]])
  expect_identical(dataset_metadata(file)$records, 82L)
  expect_identical(send("/studies/sdtm-ndjson/datasets/IG.NOPE", "PATCH", rows)$status, 404L)
  expect_length(leftovers(), 0L)
})

test_that("bodies are bounded before they are read", {
  # the server answers from the headers and closes without reading the body, so a client still sending
  # may find the connection reset before it reads the answer; either way nothing is stored and the
  # server goes on
  refused <- function(expr) {
    tryCatch(expr, error = function(e) if (grepl("reset|Send failure|Recv failure", conditionMessage(e))) "reset" else stop(e))
  }
  before <- api_body_json(send("/studies/DS/datasets", "GET"))
  got <- refused(send("/studies/DS/datasets", "POST", strrep("x", 300000))$status)
  expect_true(identical(got, 413L) || identical(got, "reset"), info = format(got))
  # a body of unknown length is refused: it could not be bounded
  h <- curl::new_handle(customrequest = "POST", post = TRUE, readfunction = local({
    sent <- FALSE
    function(n) if (sent) raw() else { sent <<- TRUE; charToRaw("{}") }
  }), upload = TRUE)
  curl::handle_setheaders(h, `api-key` = "k", `Transfer-Encoding` = "chunked", `Content-Type` = "application/json")
  got <- refused(curl::curl_fetch_memory(at("/studies"), handle = h)$status_code)
  expect_true(identical(got, 411L) || identical(got, "reset"), info = format(got))
  expect_identical(api_body_json(send("/studies/DS/datasets", "GET")), before)
  expect_identical(send("/about", "GET")$status, 200L)
  expect_length(leftovers(), 0L)
})

test_that("defines are posted, replaced and deleted", {
  define <- to_define <- function(label, text = "<ODM></ODM>") jsonlite::toJSON(list(label = label, defineXML = text), auto_unbox = TRUE)
  expect_identical(send("/studies/DS/defines", "POST", define("adamig"))$status, 201L)
  expect_identical(send("/studies/DS/defines", "POST", define("adamig"))$status, 409L)
  expect_identical(send("/studies/DS/defines", "POST", define("x", "not xml"))$status, 422L)
  expect_identical(send("/studies/DS/defines/adamig", "PUT", define("adamig", "<ODM>2</ODM>"))$status, 200L)
  expect_identical(api_body_json(send("/studies/DS/defines/adamig", "GET"))$defineXML, "<ODM>2</ODM>")
  expect_identical(send("/studies/DS/defines/adamig", "DELETE")$status, 204L)
  expect_identical(send("/studies/DS/defines/adamig", "GET")$status, 404L)
})

test_that("the client writes, appends and deletes, and names the address in errors", {
  api_write_study(rw$url, "CL", label = "Client study", standards = "sdtmig", api_key = "k")
  expect_identical(api_studies(rw$url, api_key = "k")$label[api_studies(rw$url, api_key = "k")$studyOID == "CL"], "Client study")
  made <- api_write_dataset(rw$url, "CL", file.path(store, "sdtm-dsjc", "ae.dsjc"), api_key = "k")
  expect_identical(made$records, 74L)
  more <- read_dataset_json(ae_file, n_max = 2)
  expect_identical(api_append_rows(rw$url, "CL", "IG.AE", more, api_key = "k")$records, 76L)
  got <- read_dataset_json(paste0(rw$url, "/studies/CL/datasets/IG.AE"), api_key = "k")
  expect_identical(as.vector(got$USUBJID), c(read_dataset_json(ae_file)$USUBJID, more$USUBJID), ignore_attr = TRUE)
  expect_identical(api_write_dataset(rw$url, "CL", read_dataset_json(ae_file, n_max = 3), api_key = "k",
                                     replace = TRUE)$records, 3L)
  expect_error(api_write_dataset(rw$url, "CL", ae_file, api_key = "k"),
               sprintf("'%s/studies/CL/datasets'.*POST: HTTP 409: Dataset 'IG.AE' exists", rw$url),
               class = "brenvolt_read_error")
  api_delete_dataset(rw$url, "CL", "IG.AE", api_key = "k")
  expect_identical(nrow(api_datasets(rw$url, "CL", api_key = "k")), 0L)
  api_delete_study(rw$url, "CL", api_key = "k")
  expect_error(api_delete_study(rw$url, "CL", api_key = "k"), "DELETE: HTTP 404: No study 'CL'", class = "brenvolt_read_error")
})

test_that("the command line serves read-write", {
  server <- start_api_child(cli_args = c("serve", store, "--read-write"), env = "BRENVOLT_API_KEYS=cli")
  on.exit(stop_api_child(server))
  res <- api_fetch(paste0(server$url, "/studies"), "cli", list(`Content-Type` = "application/json"), method = "POST",
                   body = charToRaw('{"studyOID": "CLI", "name": "c", "label": "c", "href": "/studies/CLI"}'))
  expect_identical(res$status, 201L)
})

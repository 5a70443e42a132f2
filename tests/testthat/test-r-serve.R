# The Dataset-JSON API server and client, on loopback: the command line's server over the CDISC
# fixtures (keys from a file), and a server with small limits started from R.
skip_if_not_installed("httpuv")
skip_if_not_installed("curl")
skip_if_not_installed("jsonlite")

store <- api_fixture_store()
keys <- tempfile("keys")
writeLines(c("# clients", "key-one", "key-two"), keys)
main <- start_api_child(cli_args = c("serve", store, sprintf("--api-key-file=%s", keys)))
withr::defer(stop_api_child(main), testthat::teardown_env())
small <- start_api_child(sprintf(paste0("serve_dataset_json(%s, port = port, api_keys = \"k\", max_rows = 50, ",
                                        "max_body = 1000, quiet = TRUE)"), deparse(store)))
withr::defer(stop_api_child(small), testthat::teardown_env())
key <- "key-two"
fixture <- function(study, file) file.path(store, study, file)

test_that("every request answers with the status the API gives it", {
  cases <- list(
    list("/about", NULL, 200L),
    list("/studies", NULL, 401L),
    list("/studies", "key-on", 401L),
    list("/studies", "key-one", 200L),
    list("/studies/sdtm-json", key, 200L),
    list("/studies/nope", key, 404L),
    list("/studies/sdtm-json/datasets", key, 200L),
    list("/studies/sdtm-json/datasets/IG.AE", key, 200L),
    list("/studies/sdtm-json/datasets/IG.NOPE", key, 404L),
    list("/studies/sdtm-json/datasets/IG.AE?limit=-1", key, 422L),
    list("/studies/sdtm-json/datasets/IG.AE?offset=x", key, 422L),
    list("/studies/sdtm-json/datasets/IG.AE?metadataonly=maybe", key, 422L),
    list("/studies/sdtm-json/datasets/IG.AE?metadataonly=true&dataonly=true", key, 422L),
    list("/studies/sdtm-json/datasets/IG.AE?columns=NOPE", key, 422L),
    list("/studies/sdtm-json/snapshots", key, 501L),
    list("/studies/sdtm-json/defines", key, 200L),
    list("/studies/sdtm-json/defines/nope", key, 404L),
    list("/elsewhere", key, 404L))
  for (case in cases) {
    res <- api_fetch(paste0(main$url, case[[1]]), key = case[[2]])
    expect_identical(res$status, case[[3]], info = case[[1]])
    expect_match(res$headers$`content-type`, "application/json", info = case[[1]])
  }
  # writes are not served
  expect_identical(api_fetch(paste0(main$url, "/studies"), key, method = "POST", body = "{}")$status, 501L)
  expect_identical(api_fetch(paste0(main$url, "/studies/sdtm-json/datasets/IG.AE"), key, method = "DELETE")$status, 501L)
})

test_that("an identifier in the address never leaves the store", {
  secret <- file.path(dirname(store), "secret.json")
  file.copy(fixture("sdtm-json", "ae.json"), secret)
  on.exit(unlink(secret))
  cases <- c(
    "/studies/..%2F..%2Fetc/datasets" = 404L, "/studies/sdtm-json/datasets/..%2Fsecret" = 404L,
    "/studies/sdtm-json/datasets/..%2F..%2Fsecret.json" = 404L, "/studies/%2E%2E/datasets" = 404L,
    "/studies/sdtm-json/datasets/a%2Fb" = 400L, "/studies/sdtm-json/datasets/%00" = 400L,
    "/studies/sdtm-json/datasets/IG.AE%00" = 400L, "/studies/sdtm-json/datasets/%zz" = 400L,
    "/studies/sdtm-json/datasets/a%5Cb" = 400L, "/studies/sdtm-json/datasets/ae.json" = 404L)
  cases[[paste0("/studies/sdtm-json/datasets/", strrep("A", 300))]] <- 400L
  for (path in names(cases)) {
    h <- curl::new_handle(path_as_is = TRUE)
    curl::handle_setheaders(h, `api-key` = key)
    res <- curl::curl_fetch_memory(paste0(main$url, path), handle = h)
    expect_identical(res$status_code, cases[[path]], info = path)
    expect_false(grepl("rows", rawToChar(res$content), fixed = TRUE), info = path)
  }
  # an address past the bound, a body past it
  expect_identical(api_fetch(paste0(small$url, "/studies/", strrep("x", 9000)), "k")$status, 414L)
  expect_identical(api_fetch(paste0(small$url, "/studies"), "k", method = "POST", body = strrep("x", 2000))$status, 413L)
})

test_that("studies and datasets are listed with their standards, and filtered", {
  studies <- api_body_json(api_fetch(paste0(main$url, "/studies"), key))
  oids <- vapply(studies, `[[`, "", "studyOID")
  expect_setequal(oids, c(outer(c("sdtm", "adam", "send"), c("json", "ndjson", "dsjc"), paste, sep = "-")))
  sdtm <- studies[[match("sdtm-json", oids)]]
  expect_identical(sdtm[c("name", "label", "standards", "href")],
                   list(name = "CDISC pilot SDTM", label = "SDTM sample study", standards = list("sdtmig"),
                        href = "/studies/sdtm-json"))
  expect_identical(studies[[match("adam-ndjson", oids)]]$standards, list("adamig"))
  sets <- api_datasets(main$url, "sdtm-json", api_key = key)
  expect_true(all(c("IG.AE", "IG.DM", "IG.TS") %in% sets$itemGroupOID))
  expect_identical(sets$records[sets$itemGroupOID == "IG.AE"], 74L)
  expect_identical(sets$href[sets$itemGroupOID == "IG.AE"], "/studies/sdtm-json/datasets/IG.AE")
  expect_identical(nrow(api_datasets(main$url, "sdtm-json", api_key = key, standard = "SDTMIG")), nrow(sets))
  expect_identical(nrow(api_datasets(main$url, "sdtm-json", api_key = key, standard = "adamig")), 0L)
  expect_identical(api_studies(main$url, api_key = "key-one")$studyOID, sort(oids))
  # If-Modified-Since keeps the datasets made after it
  url <- paste0(main$url, "/studies/sdtm-json/datasets")
  expect_length(api_body_json(api_fetch(url, key, list(`If-Modified-Since` = "2099-01-01T00:00:00"))), 0L)
  expect_length(api_body_json(api_fetch(url, key, list(`If-Modified-Since` = "Mon, 01 Jan 2001 00:00:00 GMT"))),
                nrow(sets))
})

test_that("a dataset comes whole, gzipped, paged, as metadata or data only, or not modified", {
  url <- paste0(main$url, "/studies/sdtm-ndjson/datasets/IG.AE")
  file <- fixture("sdtm-ndjson", "ae.ndjson")
  local <- read_dataset_json(file)
  whole <- api_fetch(url, key, list(`Accept-Encoding` = "identity"))
  expect_null(whole$headers$`content-encoding`)
  expect_identical(read_dataset_json(whole$body), local)
  zipped <- api_fetch(url, key, list(`Accept-Encoding` = "gzip"))
  expect_identical(zipped$headers$`content-encoding`, "gzip")
  expect_identical(zipped$body[1:2], as.raw(c(0x1f, 0x8b)))
  expect_lt(length(zipped$body), length(whole$body))
  expect_identical(read_dataset_json(zipped$body), local)
  # a page: records is the rows sent, which are the file's
  page <- api_fetch(paste0(url, "?offset=10&limit=40"), key)
  doc <- api_body_json(page)
  expect_identical(c(doc$records, length(doc$rows)), c(40L, 40L))
  expect_identical(read_dataset_json(page$body)$USUBJID, read_dataset_json(file, skip = 10, n_max = 40)$USUBJID)
  tail <- api_body_json(api_fetch(paste0(url, "?offset=70&limit=40"), key))
  expect_identical(c(tail$records, length(tail$rows)), c(4L, 4L))
  meta <- api_body_json(api_fetch(paste0(url, "?metadataonly=True"), key))
  expect_identical(c(meta$records, length(meta$rows)), c(0L, 0L))
  expect_identical(length(meta$columns), ncol(local))
  data <- api_body_json(api_fetch(paste0(url, "?dataonly=true&limit=3"), key))
  expect_identical(names(data), c("records", "rows"))
  expect_identical(length(data$rows), 3L)
  # the server's text is valid Dataset-JSON
  expect_false(any(validate_dataset_json(page$body)$severity == "error"))
  # 304 when the dataset is no newer than the client's copy
  created <- dataset_metadata(file)$datasetJSONCreationDateTime
  expect_identical(api_fetch(url, key, list(`If-Modified-Since` = created))$status, 304L)
  expect_identical(api_fetch(url, key, list(`If-Modified-Since` = "Sun, 10 Nov 2024 00:00:00 GMT"))$status, 200L)
  expect_match(whole$headers$`last-modified`, "^[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} ")
})

test_that("a dataset larger than the server sends at once is refused whole and read in pages", {
  url <- paste0(small$url, "/studies/sdtm-json/datasets/IG.AE")
  expect_identical(api_fetch(url, "k")$status, 413L)
  expect_identical(api_fetch(paste0(url, "?offset=0&limit=50"), "k")$status, 200L)
  expect_identical(read_dataset_json(url, api_key = "k"), read_dataset_json(fixture("sdtm-json", "ae.json")))
})

test_that("the client reads every fixture through the server as it reads the file", {
  without_lines <- function(x) {
    if (!is.null(attr(x, "problems"))) attr(x, "problems")$line <- NULL
    x
  }
  for (study in list.files(store)) {
    for (file in list.files(file.path(store, study), pattern = "\\.(json|ndjson|dsjc)$", full.names = TRUE)) {
      if (basename(file) == "study.json") next
      local <- suppressWarnings(suppressMessages(read_dataset_json(file)))
      url <- sprintf("%s/studies/%s/datasets/%s", main$url, study, dataset_metadata(file)$itemGroupOID)
      # one page, and three or four
      for (page in c(100000, max(7, ceiling(nrow(local) / 3)))) {
        remote <- withr::with_options(list(brenvolt.page_size = page),
                                      suppressWarnings(suppressMessages(read_dataset_json(url, api_key = key))))
        expect_identical(without_lines(remote), without_lines(local), info = paste(file, page))
      }
    }
  }
})

test_that("the client maps skip, n_max and col_select to the query, and names the address in errors", {
  url <- paste0(main$url, "/studies/adam-dsjc/datasets/IG.ADSL")
  file <- fixture("adam-dsjc", "adsl.dsjc")
  cols <- c("USUBJID", "TRTSDT", "AGE")
  remote <- withr::with_options(list(brenvolt.page_size = 9),
                                read_dataset_json(url, api_key = key, skip = 5, n_max = 31, col_select = cols))
  local <- read_dataset_json(file, skip = 5, n_max = 31, col_select = cols)
  expect_identical(lapply(remote, identity), lapply(local, identity))
  expect_identical(dataset_metadata(remote), dataset_metadata(local))
  # the key from the environment
  withr::with_envvar(c(BRENVOLT_API_KEY = "key-one"), expect_identical(nrow(read_dataset_json(url, n_max = 2)), 2L))
  expect_error(read_dataset_json(url, api_key = "wrong"),
               sprintf("'%s.*HTTP 401: A valid api-key header is needed", url), class = "brenvolt_read_error")
  expect_error(read_dataset_json(paste0(main$url, "/studies/adam-dsjc/datasets/IG.NONE"), api_key = key),
               "IG.NONE.*HTTP 404: No dataset 'IG.NONE'", class = "brenvolt_read_error")
  expect_error(read_dataset_json(url, api_key = key, col_select = "NOPE"), "HTTP 422", class = "brenvolt_read_error")
  # nothing listens on port 1
  expect_error(read_dataset_json("http://127.0.0.1:1/studies/S/datasets/D", api_key = key),
               "'http://127.0.0.1:1/studies/S/datasets/D", class = "brenvolt_read_error")
  # the key is not in the server's log
  expect_false(any(grepl("key-", readLines(main$log), fixed = TRUE)))
})

test_that("keys come from the arguments, a file or the environment, else one is made", {
  expect_identical(brenvolt:::api_key_list("a", NULL), list(keys = "a", made = FALSE))
  expect_identical(brenvolt:::api_key_list(NULL, keys)$keys, c("key-one", "key-two"))
  withr::with_envvar(c(BRENVOLT_API_KEYS = "x, y"), expect_identical(brenvolt:::api_key_list(NULL, NULL)$keys, c("x", "y")))
  withr::with_envvar(c(BRENVOLT_API_KEYS = ""), {
    made <- brenvolt:::api_key_list(NULL, NULL)
    expect_true(made$made)
    expect_match(made$keys, "^[0-9a-f]{32}$")
    expect_false(identical(made$keys, brenvolt:::api_key_list(NULL, NULL)$keys))
  })
  cases <- list(list("k", "k", TRUE), list("k", c("j", "k"), TRUE), list("", "k", FALSE), list("kk", "k", FALSE),
                list("k", "kk", FALSE), list(NULL, "k", FALSE), list(NA_character_, "k", FALSE))
  for (case in cases) expect_identical(brenvolt:::key_matches(case[[1]], case[[2]]), case[[3]])
})

test_that("a server with no key given makes one and prints it once", {
  server <- start_api_child(sprintf("serve_dataset_json(%s, port = port, quiet = TRUE)", deparse(store)),
                            env = "BRENVOLT_API_KEYS=")
  on.exit(stop_api_child(server))
  line <- grep("API key", readLines(server$log), value = TRUE)
  expect_length(line, 1L)
  made <- sub(".*: ", "", line)
  expect_identical(api_fetch(paste0(server$url, "/studies"), made)$status, 200L)
  expect_identical(api_fetch(paste0(server$url, "/studies"), "key-one")$status, 401L)
})

test_that("serve's command line is checked", {
  for (args in list("serve", c("serve", store, "--port=0"), c("serve", store, "--port=x"), c("serve", "a", "b"))) {
    utils::capture.output(status <- brenvolt:::cli_main(args), type = "message")
    expect_identical(status, 2L, info = paste(args, collapse = " "))
  }
})

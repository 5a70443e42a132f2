tree <- function(text, what = "document", skip_rows = TRUE, depth = 8L) {
  json_tree_call(text, "text", what, skip_rows, depth)
}
kind <- function(v) attr(v, "json_type", exact = TRUE)

test_that("the tree keeps member order, repeated keys, JSON types and numbers as written", {
  x <- tree('{"b":"s","a":1.50,"b":true,"n":null,"o":{"k":[1,false]},"e":[]}')
  expect_identical(names(x), c("b", "a", "b", "n", "o", "e"))
  expect_identical(vapply(x, kind, ""), c(b = "string", a = "number", b = "boolean", n = "null",
                                          o = "object", e = "array"))
  expect_identical(attr(x$a, "text"), "1.50")
  expect_identical(as.numeric(x$a), 1.5)
  expect_identical(kind(x$o$k[[2]]), "boolean")
  expect_identical(kind(x), "object")
  # R's shared TRUE, FALSE and NA are never given the attributes
  expect_null(attributes(TRUE))
  expect_null(attributes(FALSE))
  expect_null(attributes(NA))
})

test_that("rows are summarised, not converted, and deep containers are only typed", {
  x <- tree('{"rows":[[1,2],"x",[],[1,[2],3]],"deep":[[[[1]]]]}', depth = 2L)
  expect_length(x$rows, 0L)
  expect_identical(attr(x$rows, "size"), 4)
  expect_identical(kind(x$deep[[1]]), "array")
  expect_identical(attr(x$deep[[1]], "size"), 1)
  expect_length(x$deep[[1]], 0L)
  expect_length(tree('{"rows":[[1]]}', skip_rows = FALSE)$rows, 1L)
  deep <- paste0(strrep("[", 200000), strrep("]", 200000))
  expect_identical(kind(tree(paste0('{"a":', deep, '}'))$a), "array")
})

test_that("the first non-blank line is the metadata line, numbered as in the file, in any framing", {
  x <- tree(' \r\n\n{"a":"x"}\r\n[1]\n', what = "ndjson")
  expect_identical(x$a[[1]], "x")
  expect_identical(attr(x, "line"), 3)
  expect_null(attr(x, "bom"))
  content <- c("", paste0('{"a":"', strrep("y", 200000), '"}'), "[1", "[2")
  f <- tempfile(fileext = ".ndjson")
  writeLines(content, f)
  x <- json_tree_call(f, "path", "ndjson", TRUE, 4L)
  expect_identical(nchar(x$a), 200000L)
  expect_identical(attr(x, "line"), 2)
  # compressed: zlib, gzip, and the same from a file
  text <- paste0(paste(content, collapse = "\n"), "\n")
  for (bytes in list(frame_text(text), frame_text(text, "gzip"))) {
    x <- json_tree_call(bytes, "raw", "dsjc", TRUE, 4L)
    expect_identical(attr(x, "line"), 2)
    x <- json_tree_call(r_write_file(bytes, ".dsjc"), "path", "dsjc", TRUE, 4L)
    expect_identical(nchar(x$a), 200000L)
  }
  # a byte order mark is passed over, as the readers pass over it, and told
  for (what in c("document", "ndjson")) {
    x <- tree('\xef\xbb\xbf{"a":1}', what = what)
    expect_identical(attr(x, "bom"), TRUE)
    expect_identical(as.numeric(x$a), 1)
  }
})

test_that("what R cannot hold or the readers refuse is an error", {
  cases <- list(
    list('{"a":"x\\u0000"}', "document", "a string in the metadata holds a NUL character (\\u0000), which R strings cannot hold"),
    list('{"a":1e400}', "document", "the number 1e400 in the metadata is beyond the range of a double"),
    list('{"a":1} x', "document", "Failed to parse JSON: unexpected content after document (at byte 8)"),
    list('{"a":[1,', "document", "Failed to parse JSON: unexpected end of data (at byte 8)"),
    list('\n{"a":1}\r{"b":2}', "ndjson", "Failed to parse the metadata line (line 2): unexpected content after document (at byte 8)"),
    list(" \n\t\n", "ndjson", "Dataset NDJSON file is empty")
  )
  for (case in cases) expect_error(tree(case[[1]], what = case[[2]]), case[[3]], fixed = TRUE)
  nul <- c(charToRaw('{"a":1}'), as.raw(c(0, 0)))
  expect_error(json_tree_call(nul, "raw", "document", TRUE, 4L),
               "Failed to parse JSON: unexpected content after document (at byte 7, a NUL byte)", fixed = TRUE)
})

test_that("a document's metadata found around its rows is the tree of the whole document", {
  # the whole document converted, its root `rows` arrays then summarised as the scan summarises them
  reference <- function(text) {
    x <- tree(text, skip_rows = FALSE)
    for (i in which(names(x) == "rows")) {
      if (kind(x[[i]]) != "array") next
      x[[i]] <- structure(list(), json_type = "array", size = as.numeric(length(x[[i]])))
    }
    x
  }
  docs <- c(
    '{"a":1,"columns":[{"name":"A"}],"rows":[[1],[2]],"z":"after","n":2.50}',
    '{"rows":[],"a":"x"}',
    '\ufeff{"a":1, "rows" : [ [1] , [ "]" ] ]\n, "b" : {"rows":[1]} }',
    '{"r\\u006fws":[[1]],"rows":[[1],[2],[3]],"k":null}',
    '{"a":[1,{"b":"\\"rows\\":["}],"rows":[[{"x":[1]}],"s"]}',
    '{ }', '{"rows":{"a":1}}', '{"a":1}')
  for (d in docs) expect_identical(tree(d), reference(d), info = d)
  # what the scan cannot follow is parsed whole: the same errors
  for (d in c('{"a":1,"rows":[[1],[2]]} x', '{"a":1,"rows":[[1],[2]', '{"a":1,"rows":[[1],[2]],}', '[1]')) {
    whole <- tryCatch(tree(d, skip_rows = FALSE), error = conditionMessage)
    expect_identical(tryCatch(tree(d), error = conditionMessage), whole, info = d)
  }
})

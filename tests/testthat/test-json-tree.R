tree <- function(text, first_line = FALSE, skip_rows = TRUE, depth = 8L) {
  .Call(brenvolt:::C_json_tree, text, "text", first_line, skip_rows, depth)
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
  expect_identical(attr(x$rows, "row_lengths"), c(2, -1, 0, 3))
  expect_identical(kind(x$deep[[1]]), "array")
  expect_identical(attr(x$deep[[1]], "size"), 1)
  expect_length(x$deep[[1]], 0L)
  expect_length(tree('{"rows":[[1]]}', skip_rows = FALSE)$rows, 1L)
  deep <- paste0(strrep("[", 200000), strrep("]", 200000))
  expect_identical(kind(tree(paste0('{"a":', deep, '}'))$a), "array")
})

test_that("the first non-blank line is the metadata line, numbered as in the file", {
  x <- tree(' \r\n\n{"a":"x"}\r\n[1]\n', first_line = TRUE)
  expect_identical(x$a[[1]], "x")
  expect_identical(attr(x, "line"), 3)
  f <- tempfile(fileext = ".ndjson")
  writeLines(c("", paste0('{"a":"', strrep("y", 200000), '"}'), "[1", "[2"), f)
  x <- .Call(brenvolt:::C_json_tree, f, "path", TRUE, TRUE, 4L)
  expect_identical(nchar(x$a), 200000L)
  expect_identical(attr(x, "line"), 2)
})

test_that("what R cannot hold or the readers refuse is an error", {
  cases <- list(
    list('{"a":"x\\u0000"}', FALSE, "a string in the metadata holds a NUL character (\\u0000), which R strings cannot hold"),
    list('{"a":1e400}', FALSE, "the number 1e400 in the metadata is beyond the range of a double"),
    list('{"a":1} x', FALSE, "Failed to parse JSON: unexpected content after document (at byte 8)"),
    list('\xef\xbb\xbf{"a":1}', FALSE, "Failed to parse JSON: UTF-8 byte order mark (BOM) is not supported (at byte 0)"),
    list('\n{"a":1}\r{"b":2}', TRUE, "Failed to parse the metadata line (line 2): unexpected content after document (at byte 8)"),
    list(" \n\t\n", TRUE, "Dataset NDJSON file is empty")
  )
  for (case in cases) expect_error(tree(case[[1]], first_line = case[[2]]), case[[3]], fixed = TRUE)
})

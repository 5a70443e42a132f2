# Compressed content in every framing, read natively: whole, cut short, damaged or followed by other
# bytes, in plain and chunked reads.
framing_text <- test_doc("ndjson", rows = sprintf('["r%d",%d,%s]', 1:6, 1:6, (1:6) / 8))

framings <- function(text = framing_text) {
  kinds <- c("zlib", "gzip", "prefix", "gzip_members")
  stats::setNames(lapply(kinds, function(kind) frame_text(text, kind)), kinds)
}

read_chunks <- function(path) {
  parts <- read_dataset_json_chunked(path, function(x, pos) x, chunk_size = 4)
  do.call(rbind, parts)
}

test_that("every framing reads the same rows, whole and in chunks, and says which it was", {
  whole <- read_dataset_json(text = framing_text)
  for (kind in names(framings())) {
    bytes <- framings()[[kind]]
    path <- r_write_file(bytes, ".dsjc")
    expect_identical(lapply(read_dataset_json(path), as.vector), lapply(whole, as.vector), info = kind)
    expect_identical(lapply(read_dataset_json(bytes), as.vector), lapply(whole, as.vector), info = kind)
    chunks <- read_chunks(path)
    rownames(chunks) <- NULL
    expect_identical(lapply(chunks, as.vector), lapply(whole, as.vector), info = kind)
    src <- brenvolt:::dataset_source(path, NULL, NULL)
    expect_identical(brenvolt:::engine_read(src)$framing, sub("_members", "", kind), info = kind)
  }
})

test_that("damage is reported as damage, with the file named", {
  cases <- list(
    list(bytes = c(frame_text(framing_text), charToRaw("junk")), msg = "followed by bytes that are not part of it"),
    list(bytes = c(frame_text(framing_text, "gzip"), as.raw(c(0, 0, 0))), msg = "followed by bytes that are not part of it"),
    list(bytes = head(frame_text(framing_text, "gzip"), -4), msg = "cut short"),
    list(bytes = head(frame_text(framing_text), 20), msg = "cut short"),
    list(bytes = raw(), msg = "the compressed content is empty"),
    list(bytes = charToRaw(framing_text), msg = "the content is not compressed"))
  for (case in cases) {
    path <- r_write_file(case$bytes, ".dsjc")
    for (read in list(read_dataset_json, read_chunks)) {
      err <- expect_error(read(path), class = "brenvolt_read_error")
      expect_match(conditionMessage(err), paste0("Failed to read '", path, "': "), fixed = TRUE)
      expect_match(conditionMessage(err), case$msg, fixed = TRUE)
    }
  }
  # text inflated from a damaged stream is not blamed: the damage is
  bytes <- frame_text(framing_text)
  bytes[length(bytes) - 1L] <- xor(bytes[length(bytes) - 1L], as.raw(1))
  expect_error(read_dataset_json(r_write_file(bytes, ".dsjc")), "the compressed content is damaged: incorrect data check",
               class = "brenvolt_read_error")
})

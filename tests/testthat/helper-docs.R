# The one builder of test documents: a small Dataset-JSON dataset written out by hand, so that every
# byte is known, as a .json document, as NDJSON text or as compressed bytes in one of the framings.
r_doc_columns <- paste0(
  '[{"itemOID":"IT.T.ID","name":"ID","label":"Identifier","dataType":"string","length":4,"keySequence":1},',
  '{"itemOID":"IT.T.N","name":"N","label":"Count","dataType":"integer"},',
  '{"itemOID":"IT.T.X","name":"X","label":"Value","dataType":"double"}]')

r_doc_rows <- c('["a",1,1.5]', '["b",null,2]')

# `as`: "json", "ndjson" or a framing of the NDJSON text (see frame_text()). `rows` and `columns` are
# JSON text. `extra` is spliced into the top-level metadata before itemGroupOID (a member and its
# comma); `meta`, when given, replaces the members before the columns ("" for none).
test_doc <- function(as = "json", rows = r_doc_rows, records = length(rows), columns = r_doc_columns, extra = "",
                     meta = NULL) {
  if (is.null(meta)) {
    meta <- paste0('"datasetJSONCreationDateTime":"2025-01-02T03:04:05","datasetJSONVersion":"1.1.0",',
                   extra, '"itemGroupOID":"IG.T","records":', records, ',"name":"T","label":"Test"')
  }
  meta <- paste0("{", meta, if (nzchar(meta)) ",", '"columns":', columns)
  if (as == "json") return(paste0(meta, ',"rows":[', paste(rows, collapse = ","), ']}'))
  ndjson <- paste(c(paste0(meta, "}"), rows), collapse = "\n")
  if (as == "ndjson") ndjson else frame_text(ndjson, as)
}

# Text compressed in one of the framings the readers take: a zlib stream, a gzip file (as the
# published CDISC .dsjc files are, made with R's own gzfile), a zlib stream behind a bare gzip
# header, or two gzip members.
frame_text <- function(text, framing = "zlib") {
  zlib <- function(text) memCompress(charToRaw(text), "gzip")
  gzip <- function(text) {
    f <- tempfile()
    on.exit(unlink(f))
    con <- gzfile(f, "wb")
    writeChar(text, con, eos = NULL)
    close(con)
    readBin(f, "raw", file.size(f))
  }
  half <- nchar(text) %/% 2L
  switch(framing,
    zlib = zlib(text),
    gzip = gzip(text),
    prefix = c(as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0)), zlib(text)),
    gzip_members = c(gzip(substr(text, 1L, half)), gzip(substr(text, half + 1L, nchar(text)))),
    stop("unknown framing ", framing))
}

# The writers' four inputs for a small but realistic dataset: full top-level metadata and one column
# of every kind the writers know.
test_dataset <- function(n = 5L) {
  meta <- list(
    datasetJSONCreationDateTime = "2024-03-01T10:20:30", datasetJSONVersion = "1.1.0",
    fileOID = "www.example.org/ADSL", dbLastModifiedDateTime = "2024-02-28T08:00:00",
    originator = "Example Sponsor", sourceSystem = list(name = "brenvolt", version = "0.1.0"),
    studyOID = "STUDY.1", metaDataVersionOID = "MDV.1", metaDataRef = "define.xml",
    itemGroupOID = "IG.ADSL", records = n, name = "ADSL", label = "Subject-Level Analysis Dataset"
  )
  col <- function(name, dataType, ...) {
    list(itemOID = paste0("IT.ADSL.", name), name = name, label = paste("Label of", name),
         dataType = dataType, ...)
  }
  columns <- list(
    col("USUBJID", "string", length = 12L, keySequence = 1L),
    col("AGE", "integer", length = 8),
    col("WEIGHTBL", "decimal", targetDataType = "decimal"),
    col("BMIBL", "double"),
    col("SAFFL", "boolean"),
    col("TRTSDT", "date", targetDataType = "integer", displayFormat = "DATE9."),
    col("ARM", "string", length = NA_integer_, displayFormat = NA_character_)
  )
  i <- seq_len(n)
  data <- list(
    USUBJID = sprintf("01-701-%04d", i),
    AGE = c(NA, 60L + i[-1]),
    WEIGHTBL = c(i[-n] / 3 + 50, NA),
    BMIBL = c(22.5, NaN, i[-(1:2)] * 1.1),
    SAFFL = c(TRUE, NA, rep(FALSE, n - 2)),
    TRTSDT = 19000L + i,
    ARM = factor(rep(c("Placebo", "Xanomeline \u00e4"), length.out = n))
  )
  list(meta = meta, columns = columns, data = data, decimal = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE))
}

# The writers' four inputs from a dataset list that a reader returned, so that a dataset read from a
# file can be written again.
writer_args <- function(ds) {
  meta <- Filter(Negate(is.null), ds[setdiff(names(ds), c("columns", "data"))])
  cols <- ds$columns
  columns <- lapply(seq_along(ds$data), function(j) lapply(cols, `[[`, j))
  decimal <- vapply(seq_along(ds$data), function(j) identical(cols$targetDataType[j], "decimal"), TRUE)
  list(meta = meta, columns = columns, data = unname(ds$data), decimal = decimal)
}

# A data frame of every column type the writers know, with the values that test their rules: NA,
# NaN, extremes, escapes, non-ASCII and Latin-1 text, factors with NA codes and NA levels.
random_dataset <- function(n, seed) {
  set.seed(seed)
  pick <- function(x) sample(x, n, replace = TRUE)
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  strings <- c("", "a", "plain text", "quote \" and \\ backslash", "tab\there", "line\nbreak\r\n",
               "ctrl \001\002\037", "slash / ok", "\u00e9t\u00e9", "\u6771\u4eac", "emoji \U0001F600",
               "\u2028 separator", "del \177", latin1, NA)
  reals <- c(0, -0, 1, -1, 0.1, 1 / 3, 0.1 + 0.2, 2^53, 2^53 + 2, 1e15, 1e16, 1e-5, 5e-324, 1.7976931348623157e308,
             123456.789, -2.5, NA, NaN)
  fac <- factor(pick(c("x", "y", "z", NA)), levels = c("x", "y", "z", NA), exclude = NULL)
  codes <- unclass(fac)
  codes[sample(n, max(1L, n %/% 10L))] <- NA
  attributes(codes) <- attributes(fac)
  data <- list(
    STR = pick(strings),
    FAC = codes,
    INT = pick(c(0L, 1L, -1L, .Machine$integer.max, -.Machine$integer.max, NA)),
    DBL = c(pick(reals)[-1], stats::rnorm(1)),
    DEC = pick(c(reals, stats::runif(5) * 1000)),
    LGL = pick(c(TRUE, FALSE, NA)),
    DAY = as.numeric(pick(c(0, 19000, NA))),
    RND = stats::rnorm(n) * 10^sample(-8:12, n, TRUE)
  )
  cols <- lapply(names(data), function(nm) {
    list(itemOID = paste0("IT.", nm), name = nm, label = paste("Label", nm, "\u00e4"),
         dataType = "string", length = if (nm == "STR") 20L else NA_integer_, keySequence = NA_integer_)
  })
  meta <- list(datasetJSONCreationDateTime = "2024-01-01T00:00:00", datasetJSONVersion = "1.1.0",
               itemGroupOID = "IG.RND", records = n, name = "RND", label = latin1,
               sourceSystem = list(name = "x", version = "1"))
  list(meta = meta, columns = cols, data = data, decimal = names(data) == "DEC")
}

# Writes the seed inputs of the six fuzz targets into <corpus>/{json,ndjson,dsjc,shape,decimal,engine}/:
# the reader inputs of tools/fault-cases.R, the package's own test fixtures, and the first rows of
# every CDISC sample (those among the test fixtures unless another copy is named).
#   Rscript fuzz/seeds.R <corpus> [testdata]
args <- commandArgs(trailingOnly = TRUE)
corpus <- args[[1]]
fixture_dir <- file.path("tests", "testthat", "fixtures")
testdata <- if (length(args) > 1 && nzchar(args[[2]])) args[[2]] else fixture_dir
source(file.path("tools", "fault-cases.R"))

for (t in c("json", "ndjson", "dsjc", "shape", "decimal", "engine")) dir.create(file.path(corpus, t), recursive = TRUE, showWarnings = FALSE)
count <- 0L
seed <- function(target, name, bytes) {
  if (is.character(bytes)) bytes <- charToRaw(enc2utf8(bytes))
  if (length(bytes) > 65536) return(invisible())
  writeBin(bytes, file.path(corpus, target, paste0("seed-", gsub("[^A-Za-z0-9.-]+", "_", name))))
  count <<- count + 1L
}
# The dsjc target's input: an odd first byte and the compressed bytes, or an even one, a level and the
# text that the target compresses itself.
seed_dsjc <- function(name, text) {
  seed("dsjc", paste0(name, "-z"), c(as.raw(1), zlib(text)))
  seed("dsjc", paste0(name, "-t"), c(as.raw(0), as.raw(6), charToRaw(enc2utf8(text))))
}
# The engine target's input: a control byte (encoding, skip, chunk size, keep going) and the content.
seed_engine <- function(name, control, bytes) {
  if (is.character(bytes)) bytes <- charToRaw(enc2utf8(bytes))
  seed("engine", name, c(as.raw(control), bytes))
}
seed_ndjson <- function(name, text) {
  seed("ndjson", name, text)
  seed("shape", name, text)
  seed_dsjc(name, text)
  seed_engine(paste0(name, "-n"), 1 + 16, text)    # ndjson, chunks of 3
  seed_engine(paste0(name, "-z"), 3 + 4 + 128, text)  # compressed, one row skipped, keep going
}

# Two faults neither of which is first by rule: a string R cannot hold, then bad syntax
seed_engine("nul-then-syntax-j", 0, c(charToRaw('{"columns":[{"name":"A","dataType":"string"}],"rows":[["a\\u0000b"],x'),
                                    as.raw(0xff)))

# Decimal strings: the plain ones and every form strtod takes.
decimals <- c("1.5", "-0.004", "  2.5", "2.5 \t", "2.5x", "abc", "", "1e5", "-1E-7", "0x1p3", "inf", "-Infinity",
              "nan", "9007199254740993", "9007199254740992.5", "0.1000000000000000055511151231257827",
              "123456789012345678901234", ".5", "5.", "+7", "-0", "0.0000000000000000000001",
              "1.7976931348623157e308", "4.9e-324", "1e400", "12.50\n", "1..2", "- 1")
for (k in seq_along(decimals)) seed("decimal", sprintf("decimal-%02d", k), decimals[k])

# Every reader input of the fault cases.
dir <- tempfile("brenvolt-seeds")
dir.create(dir)
for (cs in fault_cases(dir)) {
  x <- cs$args[[1]]
  name <- cs$name
  switch(cs$routine,
         C_read_dsjson_str = if (is.character(x)) {
           seed("json", name, x)
           seed_engine(paste0(name, "-j"), 32, x)
         },
         C_read_dsndjson_str = if (is.character(x)) seed_ndjson(name, x),
         C_ndjson_shape = if (is.character(x)) seed("shape", name, paste(ifelse(is.na(x), "\001NA", x), collapse = "\n")),
         C_read_dsjc_raw = if (is.raw(x)) {
           seed("dsjc", name, c(as.raw(1), x))
           seed_engine(paste0(name, "-c"), 2, x)
         },
         NULL)
}
unlink(dir, recursive = TRUE)

# The test fixtures, by encoding.
fixtures <- list.files(fixture_dir, full.names = TRUE, recursive = TRUE)
# the CDISC samples among them are cut to their first rows below
fixtures <- fixtures[!startsWith(fixtures, file.path(fixture_dir, "cdisc")) & !startsWith(fixtures, file.path(fixture_dir, "schema"))]
for (f in fixtures) {
  bytes <- readBin(f, "raw", file.size(f))
  ext <- tools::file_ext(f)
  if (ext == "json") seed("json", basename(f), bytes)
  if (ext == "ndjson") {
    seed("ndjson", basename(f), bytes)
    seed("shape", basename(f), bytes)
  }
  if (ext == "dsjc") seed("dsjc", basename(f), c(as.raw(1), bytes))
}

# The CDISC samples: the metadata and two rows of each, in both text encodings and compressed.
if (dir.exists(testdata)) {
  for (f in list.files(testdata, pattern = "\\.ndjson$", recursive = TRUE, full.names = TRUE)) {
    lines <- readLines(f, n = 3L, encoding = "UTF-8", warn = FALSE)
    name <- sub("\\.ndjson$", "", basename(f))
    name <- paste(basename(dirname(f)), name, sep = "-")
    seed_ndjson(name, paste0(paste(lines, collapse = "\n"), "\n"))
    seed("json", name, paste0(sub("}\\s*$", "", lines[1]), ',"rows":[', paste(lines[-1], collapse = ","), "]}"))
  }
  # Samples that come only as Dataset-JSON.
  for (f in list.files(testdata, pattern = "\\.json$", recursive = TRUE, full.names = TRUE)) {
    if (grepl("schema", f) || file.exists(sub("\\.json$", ".ndjson", f))) next
    doc <- jsonlite::fromJSON(f, simplifyVector = FALSE)
    if (!is.list(doc$rows)) next
    doc$rows <- head(doc$rows, 2L)
    seed("json", paste(basename(dirname(f)), basename(f), sep = "-"),
         as.character(jsonlite::toJSON(doc, auto_unbox = TRUE, null = "null", digits = NA)))
  }
  # A real gzip-wrapped sample, cut short: the compressed layer's header check.
  gz <- list.files(testdata, pattern = "\\.dsjc$", recursive = TRUE, full.names = TRUE)
  if (length(gz)) seed("dsjc", "gzip-wrapped", c(as.raw(1), readBin(gz[1], "raw", 2048L)))
}
cat(sprintf("fuzz seeds: %d files in %s\n", count, corpus))

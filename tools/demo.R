# The package's main job on its bundled sample: read, summarise, validate, write all three
# encodings, read each back and confirm it is the same data and metadata.
suppressPackageStartupMessages(library(brenvolt))
options(width = 120)
path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")

cat("== Read", basename(path), "\n")
x <- withCallingHandlers(read_dataset_json(path), warning = function(w) {
  cat("warning:", conditionMessage(w), "\n")
  invokeRestart("muffleWarning")
})
meta <- dataset_metadata(x)
cat(sprintf("Dataset %s (%s): %s records, %d rows x %d columns, study %s\n",
            meta$name, meta$label, format(meta$records), nrow(x), ncol(x), meta$studyOID))

cat("\n== Columns\n")
cols <- column_metadata(x)
cols$R_class <- vapply(x, function(v) class(v)[[1L]], "")
cols$missing <- vapply(x, function(v) sum(is.na(v)), 0L)
print(cols[c("name", "dataType", "targetDataType", "length", "R_class", "missing", "label")],
      row.names = FALSE)
cat("\nFirst rows:\n")
print(utils::head(x[c("USUBJID", "PARAMCD", "AVAL", "AVALC", "ANL01FL", "ADT", "ADTM", "ATM")], 4))

cat("\n== Validate\n")
findings <- validate_dataset_json(path)
if (!nrow(findings)) cat("no findings\n")
for (i in seq_len(nrow(findings))) {
  cat(sprintf("%-7s %s: %s\n", findings$severity[[i]], findings$where[[i]], findings$message[[i]]))
}

cat("\n== Write and read back\n")
dir <- tempfile("brenvolt-demo-")
dir.create(dir)
strip <- function(d) {
  m <- attr(d, "dataset_json")
  m$datasetJSONCreationDateTime <- NULL
  attr(d, "dataset_json") <- m
  # what the read found in the file (the empty decimal above), not part of the data
  attr(d, "problems") <- NULL
  d
}
all_same <- TRUE
for (enc in c("json", "ndjson", "dsjc")) {
  out <- file.path(dir, paste0("adlb.", enc))
  write_dataset_json(x, out)
  back <- suppressWarnings(read_dataset_json(out))
  same <- identical(strip(back), strip(x))
  all_same <- all_same && same
  cat(sprintf("%-12s %7d bytes  identical data and metadata: %s\n", basename(out), file.size(out), same))
}
unlink(dir, recursive = TRUE)
if (!all_same) stop("a round trip changed the data")

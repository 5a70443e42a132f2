# The package's main job on its bundled sample: read a Dataset-JSON file and summarise it.
library(brenvolt)
path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
x <- read_dataset_json(path)
meta <- attr(x, "dataset_json")
cat(sprintf("Dataset %s (%s): %s records, %d rows x %d columns\n",
            meta$name, meta$label, format(meta$records), nrow(x), ncol(x)))
summary_table <- data.frame(
  column = names(x),
  dataType = vapply(x, function(v) { d <- attr(v, "dataType"); if (is.null(d)) NA_character_ else d }, ""),
  R_type = vapply(x, function(v) class(v)[1], ""),
  row.names = NULL
)
print(summary_table, row.names = FALSE)

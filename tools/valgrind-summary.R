# Judges a valgrind log of an R session: prints the leak summary and every error or lost block that
# brenvolt is part of, and exits non-zero when there is one.
#   Rscript tools/valgrind-summary.R valgrind.log
log <- commandArgs(trailingOnly = TRUE)[[1]]
lines <- sub("^==[0-9]+== ?", "", readLines(log))
# Valgrind separates its records with empty lines.
block <- cumsum(lines == "")
records <- split(lines, block)
records <- Filter(function(r) any(nzchar(r)), lapply(records, function(r) r[nzchar(r)]))
ours <- function(r) any(grepl("brenvolt|yyjson|inflate|deflate", r))
first <- vapply(records, `[`, "", 1)

is_leak <- grepl("are (definitely|indirectly|possibly) lost in loss record", first)
is_error <- !is_leak & grepl("^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument|Invalid free)", first)

kind <- sub(".* are (definitely|indirectly|possibly) lost .*", "\\1", first)
bytes <- suppressWarnings(as.numeric(gsub(",", "", sub("^([0-9,]+) .*", "\\1", first))))
leak_table <- function(filter) {
  sel <- is_leak & filter
  vapply(c("definitely", "indirectly", "possibly"), function(k) sum(bytes[sel & kind == k]), 0)
}
mine <- vapply(records, ours, TRUE)
summary <- rbind(brenvolt = leak_table(mine), `R itself` = leak_table(!mine))
cat("valgrind: bytes lost, by whose stack allocated them\n")
print(summary)
cat(sprintf("valgrind: %d error record(s) in total, %d involving brenvolt\n", sum(is_error), sum(is_error & mine)))
at <- grep("^LEAK SUMMARY", lines)
if (length(at)) cat(lines[at:(at + 4)], sep = "\n")
cat(grep("^ERROR SUMMARY", lines, value = TRUE), sep = "\n")

bad <- (is_error & mine) | (is_leak & mine & kind %in% c("definitely", "indirectly"))
if (any(bad)) {
  cat("\nrecords involving brenvolt:\n")
  for (r in records[bad]) cat(r, "", sep = "\n")
  quit(status = 1L, save = "no")
}
# Errors in R's own code are reported but do not fail the run; show them so that they are seen.
if (any(is_error & !mine)) {
  cat("\nerror records outside brenvolt (R's own):\n")
  for (r in records[is_error & !mine]) cat(head(r, 8), "", sep = "\n")
}

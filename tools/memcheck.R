# Runs every entry point through its good paths, every error path and every warning (the table in
# tools/fault-cases.R) and checks each outcome. tools/memcheck.sh runs it under valgrind; it also runs
# on its own: Rscript tools/memcheck.R
suppressPackageStartupMessages(library(brenvolt))
source(file.path("tools", "fault-cases.R"))
run_table("memcheck", function(case) check_case(case, run_case(case)))

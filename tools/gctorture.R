# The PROTECT check: every case of tools/fault-cases.R (every entry point, its errors and warnings) runs
# once normally and once under gctorture(TRUE), which collects garbage at every allocation, so an R
# object the library forgot to protect is reused at once. Both runs must give identical results,
# errors and warnings. Slow by nature: the inputs are tiny.
#   Rscript tools/gctorture.R
suppressPackageStartupMessages(library(brenvolt))
source(file.path("tools", "fault-cases.R"))
run_table("gctorture", function(case) {
  plain <- run_case(case)
  gctorture(TRUE)
  tortured <- run_case(case)
  gctorture(FALSE)
  problem <- check_case(case, tortured)
  if (!identical(plain, tortured)) problem <- paste(problem, "differs from the run without gctorture")
  problem
})

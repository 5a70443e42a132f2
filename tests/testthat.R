library(testthat)
library(brenvolt)

test_check("brenvolt")

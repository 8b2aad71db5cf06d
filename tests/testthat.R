library(testthat)
library(vatel)

test_check("vatel")

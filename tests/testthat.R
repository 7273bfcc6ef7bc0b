library(testthat)
library(corvath)

test_check("corvath")

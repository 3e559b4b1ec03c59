library(testthat)
library(Korvel)

test_check("Korvel")

library(testthat)
library(sylvara)

test_check("sylvara")

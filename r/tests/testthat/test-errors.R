# The program's notices reach R as conditions with its own texts: the one that ends the run an
# error, the others warnings. A temporary file is named as the R object the user passed.

test_that("a notice that ends the run is an R error with the program's message", {
  dat <- example_data()
  tree <- ape::read.tree(example_file("tree.txt"))
  negative <- dat
  negative$variance[3] <- -0.1
  missing_effect <- dat
  missing_effect$effect[5] <- NA
  infinite <- dat
  infinite$effect[2] <- Inf
  fractional <- dat
  fractional$group[4] <- 1.5
  few <- dat[-2, ]
  lengthless <- tree
  lengthless$edge.length <- NULL
  cases <- list(
    list(quote(sylvara(tree, negative, group = group)),
         "negative line 4 (record 3), column \"variance\": sampling variance \"-0.1\" is not positive"),
    list(quote(sylvara(tree, missing_effect, group = group)),
         "missing_effect line 6 (record 5), column \"effect\": effect size \"NA\" is not a number"),
    list(quote(sylvara(tree, infinite, group = group)),
         "infinite line 3 (record 2), column \"effect\": effect size \"Inf\" is not finite"),
    list(quote(sylvara(tree, fractional, group = group)),
         "fractional line 5 (record 4), column \"group\": group code \"1.5\" is not an integer"),
    list(quote(sylvara(tree, few, group = group)),
         "few: 1 tip of the tree has no record: \"Anas_acuta\""),
    list(quote(sylvara(lengthless, dat)),
         "lengthless, character 24: tip \"Anas_platyrhynchos\" has no branch length"),
    list(quote(sylvara(file.path(tempdir(), "no-such-tree.txt"), dat)), "does not exist"),
    list(quote(sylvara(tree, dat, group = grp)), "data has no column grp (for group)")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  }
})

test_that("a notice of a completed run is a warning, and the fit is returned", {
  dat <- example_data()
  extra <- rbind(dat, data.frame(species = "Homo sapiens", effect = 1, variance = 1, group = 1))
  expect_warning(fit <- sylvara(example_file("tree.txt"), extra, group = group),
                 paste("extra: 1 record names a species that is not a tip of the tree:",
                       "\"Homo_sapiens\" (record 21) ACTION: Records ignored"), fixed = TRUE)
  expect_identical(fit$results$tree$tips, 20L)
  expect_length(fit$notices, 1L)
  twice <- rbind(dat, dat[1, ])
  expect_warning(sylvara(example_file("tree.txt"), twice, group = group),
                 "\"Anas_platyrhynchos\" (2 records) ACTION: Used the last record", fixed = TRUE)
})

test_that("a tree text the program cannot read is an R error with its run-time message", {
  broken <- tempfile(fileext = ".txt")
  on.exit(unlink(broken))
  writeLines("((Anas_acuta:1,Anas_platyrhynchos:1):1", broken)
  expect_error(sylvara(broken, example_data()), "unbalanced", fixed = TRUE)
})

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
         "row 5 has a missing value: give na.action = na.omit to leave it out"),
    list(quote(sylvara(tree, infinite, group = group)),
         "infinite line 3 (record 2), column \"effect\": effect size \"Inf\" is not finite"),
    list(quote(sylvara(tree, fractional, group = group)),
         "fractional line 5 (record 4), column \"group\": group code \"1.5\" is not an integer"),
    list(quote(sylvara(tree, few, group = group)),
         "few: 1 tip of the tree has no record: \"Anas_acuta\""),
    list(quote(sylvara(lengthless, dat)),
         "the tree has no branch lengths: try ape::compute.brlen()"),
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

test_that("arguments the wrapper handles itself give R-level messages", {
  dat <- example_data()
  tree <- ape::read.tree(example_file("tree.txt"))
  holed <- rbind(dat, dat[1:2, ])
  holed$variance[21:22] <- NA
  cases <- list(
    list(quote(sylvara(tree, dat, options = c("--json", "x.json"))),
         "options: --json is set by sylvara() itself; the results are the returned object"),
    list(quote(sylvara(tree, dat[0, ])), "dat[0, ] has no records (0 rows)"),
    list(quote(sylvara(tree, holed)),
         "rows 21, 22 have a missing value: give na.action = na.omit to leave them out"),
    list(quote(sylvara(tree, dat, mods = ~ 0 + group, multilevel = TRUE)),
         "mods: the multilevel model always has an intercept"),
    list(quote(fitted(sylvara(tree, dat))), "fitted() is for the multilevel model of one tree"),
    list(quote(cooks.distance(suppressWarnings(sylvara(tree, dat, multilevel = TRUE)))),
         "fit with sensitivity = TRUE")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  }
  expect_false(file.exists("x.json"))
  expect_message(fit <- sylvara(tree, holed, na.action = na.omit),
                 "na.action: left out rows 21, 22 (missing values)", fixed = TRUE)
  expect_identical(length(fit$results$studies), 20L)
  # With the multilevel model, several records of a species are what it is for.
  expect_message(expect_no_warning(sylvara(tree, rbind(dat, dat[1, ]), multilevel = TRUE)),
                 "has several records", fixed = TRUE)
})

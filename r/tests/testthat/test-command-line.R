# The package runs the program's own engine: on the same input its figures are the command
# line's, to the last bit (the JSON holds every double in its shortest round-trip text).

test_that("a fit has the command line's JSON, CSV, report and plot, for a tree file or a phylo", {
  cli <- run_command_line(example_file("tree.txt"), example_file("data.txt"))
  dat <- example_data()
  fits <- list(file = sylvara(example_file("tree.txt"), dat, group = group),
               phylo = sylvara(ape::read.tree(example_file("tree.txt")), dat, group = group))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_identical(lines_of(without_file_names(fit$json)), lines_of(cli$json), label = name)
    expect_identical(as.data.frame(fit), cli$tables, label = name)
    expect_identical(lines_of(fit$report), lines_of(cli$report), label = name)
    expect_identical(drawing(fit$svg), drawing(cli$svg), label = name)
  }
})

test_that("dense = TRUE is the command line's --dense", {
  cli <- run_command_line(example_file("tree.txt"), example_file("data.txt"), "--dense")
  fit <- sylvara(example_file("tree.txt"), example_data(), group = group, dense = TRUE)
  expect_identical(lines_of(without_file_names(fit$json)), lines_of(cli$json))
})

test_that("the data frame reaches the program unchanged: 17 digits and its rows in order", {
  dat <- example_data()
  dat$effect <- dat$effect + 1 / 3
  dat$variance <- dat$variance * pi
  dat <- dat[rev(seq_len(nrow(dat))), ]
  fit <- sylvara(example_file("tree.txt"), dat, group = group)
  studies <- fit$results$studies
  row <- match(vapply(studies, function(s) s$species, ""), dat$species)
  expect_identical(vapply(studies, function(s) s$effectSize, 0), dat$effect[row])
  expect_identical(vapply(studies, function(s) s$variance, 0), dat$variance[row])
})

test_that("species and groups reach the program as the command line would spell them", {
  dat <- example_data()
  tree <- ape::read.tree(example_file("tree.txt"))
  reference <- sylvara(tree, dat, group = group)
  # Blanks in tip labels and species become underscores on both sides, as write.tree writes.
  spaced <- dat
  spaced$species <- sub("_", " ", spaced$species)
  spaced_tree <- tree
  spaced_tree$tip.label <- sub("_", " ", spaced_tree$tip.label)
  expect_identical(without_file_names(sylvara(spaced_tree, spaced, group = group)$json),
                   without_file_names(reference$json))
  # Integer codes pass unchanged; other groupings are numbered in the order of their levels.
  tens <- sylvara(tree, dat, group = group * 10)
  expect_null(tens$groups)
  expect_identical(unique(as.data.frame(tens)$group), c("", "10", "20", "30"))
  named <- sylvara(tree, dat, group = c("c", "b", "a")[group])
  expect_identical(named$groups, c(`1` = "a", `2` = "b", `3` = "c"))
  expect_identical(unique(as.data.frame(named)$group), c("", "c", "b", "a"))
  expect_identical(unname(coef(named, groups = TRUE)), unname(coef(reference, groups = TRUE)))
})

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
    expect_identical(tidy(fit), cli$tables, label = name)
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

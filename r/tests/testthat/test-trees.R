# A sample of trees (a "multiPhylo"): section E pools section B over the trees.

tree_sample <- function() {
  skip_if_not(program_has_option("--trees"), "the program has no --trees")
  tree <- ape::read.tree(example_file("tree.txt"))
  set.seed(1)
  trees <- lapply(1:6, function(i) {
    tree$edge.length <- tree$edge.length * stats::runif(length(tree$edge.length), 0.7, 1.3)
    tree
  })
  structure(trees, class = "multiPhylo")
}

test_that("a multiPhylo is the command line's --trees all on the same trees", {
  trees <- tree_sample()
  file <- tempfile(fileext = ".nwk")
  on.exit(unlink(file))
  ape::write.tree(trees, file, digits = 17)
  cli <- run_command_line(file, example_file("data.txt"), c("--trees", "all"))
  fit <- sylvara(trees, example_data(), group = group)
  expect_identical(lines_of(without_file_names(fit$json)), lines_of(cli$json))
  expect_identical(as.data.frame(fit), cli$tables)
})

test_that("the pooled estimates follow Rubin's rules over the trees' own section B", {
  fit <- sylvara(tree_sample(), example_data(), group = group)
  rows <- as.data.frame(fit)
  for (model in c("fixed", "random")) {
    per_tree <- rows[rows$section == "B" & rows$block == "pooled" & rows$model == model &
                       rows$group == "" & !is.na(rows$tree), ]
    m <- nrow(per_tree)
    expect_identical(m, 6L)
    within <- mean(per_tree$variance)
    between <- stats::var(per_tree$mean)
    total <- within + (1 + 1 / m) * between
    lambda <- (1 + 1 / m) * between / total
    complete <- 20 - 1
    observed <- (complete + 1) / (complete + 3) * complete * (1 - lambda)
    df <- 1 / (1 / ((m - 1) / lambda^2) + 1 / observed)
    expect_equal(coef(fit, section = "E", model = model)[["overall"]], mean(per_tree$mean),
                 tolerance = 1e-12, label = model)
    expect_equal(vcov(fit, section = "E", model = model)[1, 1], total, tolerance = 1e-12)
    interval <- confint(fit, section = "E", model = model)
    expect_equal(as.vector(interval),
                 mean(per_tree$mean) + c(-1, 1) * stats::qt(0.975, df) * sqrt(total),
                 tolerance = 1e-10, label = model)
  }
  expect_identical(coef(fit), coef(fit, section = "E", model = "random"))
  expect_error(logLik(fit), "spread", fixed = TRUE)
  expect_true(any(grepl("^RESULTS SECTION E\\. ", capture.output(print(fit)))))
})

test_that("over a sample of trees the multilevel model's coefficients are pooled by Rubin's rules", {
  trees <- tree_sample()
  dat <- example_data()
  file <- tempfile(fileext = ".nwk")
  on.exit(unlink(file))
  ape::write.tree(trees, file, digits = 17)
  cli <- run_command_line(file, example_file("data.txt"), c("--trees", "all", "--multilevel"))
  fit <- suppressWarnings(sylvara(trees, dat, group = group, multilevel = TRUE))
  expect_identical(lines_of(without_file_names(fit$json)), lines_of(cli$json))
  estimates <- vapply(fit$results$sectionE$perTree, function(tree) {
    vapply(tree$sectionD$coefficients, function(co) co$estimate, 0)
  }, numeric(3))
  expect_equal(unname(coef(fit)), rowMeans(estimates), tolerance = 1e-12)
  expect_identical(names(coef(fit)), c("1", "2", "3"))
  expect_identical(coef(fit, model = "random"), coef(fit, section = "E", model = "random"))
})

# Section D's phylogeny level under a model of evolution: the parameter and the variances at
# their joint maximum, checked at the estimate against metafor's rma.mv with the transformed
# correlation built from ape's tree by hand.

evolution_correlation <- function(tree, model, theta) {
  if (model == "OU") {
    return(exp(-theta * ape::cophenetic.phylo(tree))[tree$tip.label, tree$tip.label])
  }
  heights <- ape::node.depth.edgelength(tree)
  if (model == "kappa") {
    tree$edge.length <- tree$edge.length^theta
  } else if (model == "delta") {
    h <- (heights / max(heights))^theta
    tree$edge.length <- h[tree$edge[, 2]] - h[tree$edge[, 1]]
  } else {
    c <- ape::vcv(tree)
    d <- diag(c)
    c <- theta * c
    diag(c) <- d
    return(stats::cov2cor(c))
  }
  stats::cov2cor(ape::vcv(tree))
}

test_that("evolution = gives the model's fit at its estimate, and fit$evolution its figures", {
  m <- lophotrochozoa()
  dat <- m$data
  dat$phylogeny <- dat$species
  for (model in c("kappa", "delta", "OU")) {
    fit <- multilevel_fit(m, evolution = model)
    e <- fit$evolution
    expect_identical(e$model, model, label = model)
    expect_identical(e$parameter, if (model == "OU") "alpha" else model, label = model)
    d <- fit$results$sectionD
    expect_identical(d$evolution, e)
    if (!isTRUE(e$identified)) {
      next
    }
    expect_true(e$ciLower <= e$estimate && e$estimate <= e$ciUpper, label = model)
    sigma2 <- vapply(d$varianceComponents, function(v) v$sigma2, 0)
    r <- suppressWarnings(metafor::rma.mv(
      yi, vi, data = dat, method = "REML",
      random = list(~ 1 | phylogeny, ~ 1 | species, ~ 1 | study, ~ 1 | observation),
      R = list(phylogeny = evolution_correlation(m$tree, model, e$estimate)),
      sigma2 = sigma2))
    expect_equal(as.numeric(logLik(r)), d$logLik, tolerance = 1e-8, label = model)
    expect_true(any(grepl("Model of evolution", lines_of(fit$report))), label = model)
  }
  expect_null(multilevel_fit(m)$evolution)
})

test_that("evolution = asks for the multilevel model and a known model", {
  expect_error(sylvara(ape::read.tree(example_file("tree.txt")), example_data(),
                       evolution = "lambda"), "multilevel = TRUE")
  expect_error(multilevel_fit(lophotrochozoa(), evolution = "Brownian"), "should be one of")
})

# The location-scale model (scale = ~ ...): the command line's figures, and metafor's on the
# observation level alone, on data simulated with an observation variance that grows with x
# and differs between two habitats.

scale_data <- function() {
  set.seed(20221107)
  tree <- ape::rcoal(15)
  tree$tip.label <- paste0("sp_", seq_len(15))
  species <- rep(tree$tip.label, each = 4)
  k <- length(species)
  x <- round(rnorm(k), 3)
  habitat <- ifelse(runif(k) < 0.5, "land", "water")
  vi <- round(runif(k, 0.01, 0.05), 4)
  s2 <- exp(-2 + 0.7 * x + 1.0 * (habitat == "water"))
  phylo <- as.vector(t(chol(ape::vcv(tree, corr = TRUE))) %*% rnorm(15, sd = 0.3))
  yi <- round(0.3 + phylo[match(species, tree$tip.label)] + rnorm(k, sd = sqrt(s2 + vi)), 6)
  list(tree = tree, data = data.frame(species = species, yi = yi, vi = vi, x = x,
                                      habitat = habitat, stringsAsFactors = FALSE))
}

fit_scale <- function(d, ...) {
  suppressMessages(suppressWarnings(
    sylvara(d$tree, d$data, effect = yi, variance = vi, multilevel = TRUE, ...)))
}

test_that("scale = ~ x + habitat is the command line's --scale-mods, in fit$scale", {
  d <- scale_data()
  fit <- fit_scale(d, scale = ~ x + habitat)
  expect_equal(fit$scale$term, c("(Intercept)", "x", "habitatwater"))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "TABLE 2S. Scale coefficients")
  folder <- tempfile("scale")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  tree_file <- file.path(folder, "tree.nwk")
  data_file <- file.path(folder, "data.csv")
  ape::write.tree(d$tree, tree_file, digits = 17)
  utils::write.csv(data.frame(d$data[c("species", "yi", "vi", "x")],
                              habitatwater = as.numeric(d$data$habitat == "water")),
                   data_file, row.names = FALSE, quote = FALSE)
  cli <- run_command_line(tree_file, data_file,
                          c("--multilevel", "--scale-mods", "x,habitatwater"))
  rows <- jsonlite::fromJSON(cli$json, simplifyVector = FALSE)$sectionD$locationScale
  expect_equal(fit$scale$estimate, vapply(rows$scaleCoefficients, function(r) r$estimate, 0),
               tolerance = 1e-6)
  expect_equal(fit$scale$se, vapply(rows$scaleCoefficients, function(r) r$se, 0),
               tolerance = 1e-6)
})

test_that("on the observation level alone the fit is metafor's rma with scale", {
  skip_if_not_installed("metafor")
  d <- scale_data()
  fit <- fit_scale(d, levels = "observation", scale = ~ x + factor(habitat))
  ref <- metafor::rma(yi, vi, data = d$data, scale = ~ x + factor(habitat), method = "REML",
                      control = list(optimizer = "optim", optmethod = "BFGS", reltol = 1e-15,
                                     maxit = 1e4))
  expect_equal(fit$scale$estimate, unname(as.vector(ref$alpha)), tolerance = 1e-5)
  expect_equal(fit$scale$se, unname(ref$se.alpha), tolerance = 1e-5)
  expect_equal(fit$results$sectionD$logLik, unname(ref$fit.stats["ll", "REML"]), tolerance = 1e-8)
})

test_that("scale without the multilevel model, or not a formula, is refused", {
  d <- scale_data()
  expect_error(sylvara(d$tree, d$data, effect = yi, variance = vi, scale = ~ x),
               "give multilevel = TRUE")
  expect_error(sylvara(d$tree, d$data, effect = yi, variance = vi, multilevel = TRUE,
                       scale = 3), "scale must be a one-sided formula")
})

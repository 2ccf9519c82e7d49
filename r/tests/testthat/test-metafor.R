# Sections A and B against metafor on a published data set (assortative mating, Moura et al.
# 2021, from metadat): one correlation per species (Fisher's z), grouped by phylum, on the tree
# with every branch of length 1.

moura <- function() {
  skip_if_not_installed("metafor")
  skip_if_not_installed("metadat")
  source <- metadat::dat.moura2021
  dat <- metafor::escalc(measure = "ZCOR", ri = ri, ni = ni, data = source$dat)
  dat <- dat[!duplicated(dat$species.id), ]
  list(data = data.frame(species = dat$species.id, yi = as.numeric(dat$yi),
                         vi = as.numeric(dat$vi), phylum = dat$phylum,
                         stringsAsFactors = FALSE),
       tree = ape::compute.brlen(source$tree, 1))
}

# The phylogenetic covariance sqrt(v_i) R_ij sqrt(v_j), R_ij = M_ij / mean(M_ii, M_jj), of the
# studies in `dat` on `tree`.
tree_covariance <- function(tree, dat) {
  m <- ape::vcv(tree)[dat$species, dat$species]
  s <- diag(m)
  r <- m / outer(s, s, "+") * 2
  sqrt(dat$vi) * t(sqrt(dat$vi) * r)
}

tolerance <- 1e-9

test_that("section A is metafor's fixed- and random-effects model with the moments tau2", {
  m <- moura()
  fit <- sylvara(m$tree, m$data, effect = yi, variance = vi, group = phylum)
  a <- fit$results$sectionA
  fe <- metafor::rma(yi, vi, data = m$data, method = "FE")
  grouped <- metafor::rma(yi, vi, mods = ~ factor(phylum), data = m$data, method = "FE")
  moments <- metafor::rma(yi, vi, mods = ~ factor(phylum), data = m$data, method = "DL")
  expect_equal(a$heterogeneity$total$Q, fe$QE, tolerance = tolerance)
  expect_equal(a$heterogeneity$within$Q, grouped$QE, tolerance = tolerance)
  expect_equal(a$heterogeneity$between$Q, grouped$QM, tolerance = tolerance)
  expect_equal(a$heterogeneity$between$p, grouped$QMp, tolerance = tolerance)
  expect_equal(a$tau2, moments$tau2, tolerance = tolerance)
  expect_equal(unname(coef(fit, "A", "fixed")), unname(coef(fe)), tolerance = tolerance)
  expect_equal(unname(vcov(fit, "A", "fixed")[1, 1]), fe$se^2, tolerance = tolerance)
  expect_equal(a$pooled$fixed$all$zSquared, fe$zval^2, tolerance = tolerance)

  random <- metafor::rma(yi, vi, tau2 = a$tau2, data = m$data)
  expect_equal(unname(coef(fit, "A", "random")), unname(coef(random)), tolerance = tolerance)
  expect_equal(unname(vcov(fit, "A", "random")[1, 1]), random$se^2, tolerance = tolerance)
  random_grouped <- metafor::rma(yi, vi, mods = ~ factor(phylum), tau2 = a$tau2, data = m$data)
  expect_equal(a$heterogeneity$randomBetween$Q, random_grouped$QM, tolerance = tolerance)

  for (g in seq_along(a$pooled$fixed$groups)) {
    label <- fit$groups[[a$pooled$fixed$groups[[g]]$group]]
    members <- m$data$phylum == label
    one <- metafor::rma(yi, vi, data = m$data, subset = members, method = "FE")
    expect_equal(a$heterogeneity$groups[[g]]$Q, one$QE, tolerance = tolerance, label = label)
    expect_equal(a$pooled$fixed$groups[[g]]$mean, unname(coef(one)), tolerance = tolerance)
    expect_equal(coef(fit, "A", "random", groups = TRUE)[[label]],
                 unname(coef(metafor::rma(yi, vi, tau2 = a$tau2, data = m$data,
                                          subset = members))), tolerance = tolerance)
  }
  # Section C's AIC treats the within-groups Q as a residual sum of squares.
  k <- nrow(m$data)
  expect_equal(AIC(fit, section = "A", model = "fixed"),
               k * (log(6.2831853 * grouped$QE / k) + 1) + 2, tolerance = tolerance)
})

test_that("section B is metafor's model with the sampling errors correlated through the tree", {
  m <- moura()
  fit <- sylvara(m$tree, m$data, effect = yi, variance = vi, group = phylum)
  b <- fit$results$sectionB
  v <- tree_covariance(m$tree, m$data)
  fe <- metafor::rma.mv(yi, v, data = m$data, method = "FE")
  grouped <- metafor::rma.mv(yi, v, mods = ~ factor(phylum), data = m$data, method = "FE")
  expect_equal(b$heterogeneity$total$Q, fe$QE, tolerance = tolerance)
  expect_equal(b$heterogeneity$within$Q, grouped$QE, tolerance = tolerance)
  expect_equal(b$heterogeneity$between$Q, grouped$QM, tolerance = tolerance)
  expect_equal(unname(coef(fit, "B", "fixed")), unname(coef(fe)), tolerance = tolerance)
  expect_equal(unname(vcov(fit, "B", "fixed")[1, 1]), fe$se^2, tolerance = tolerance)
  # The random-effects model adds section A's tau2 to the diagonal.
  random <- metafor::rma.mv(yi, v + diag(b$tau2, nrow(v)), data = m$data, method = "FE")
  expect_equal(b$tau2, fit$results$sectionA$tau2)
  expect_equal(unname(coef(fit, "B", "random")), unname(coef(random)), tolerance = tolerance)

  # A group on its own pruned tree, measured from the group's own root.
  for (g in b$pooled$fixed$groups) {
    label <- fit$groups[[g$group]]
    members <- m$data[m$data$phylum == label, ]
    pruned <- ape::keep.tip(m$tree, members$species)
    one <- metafor::rma.mv(yi, tree_covariance(pruned, members), data = members, method = "FE")
    expect_equal(g$mean, unname(coef(one)), tolerance = tolerance, label = label)
    expect_equal(g$variance, one$se^2, tolerance = tolerance, label = label)
  }
})

# Section D, the phylogenetic multilevel model, on every record of a published data set
# (Moura et al. 2021, from metadat): the correlations of the molluscs and worms (Lophotrochozoa,
# 67 effects of 29 species in 32 studies), on the tree with Grafen's branch lengths.

test_that("multilevel = TRUE is the command line's --multilevel on the same files", {
  m <- lophotrochozoa()
  folder <- tempfile("multilevel")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  tree_file <- file.path(folder, "tree.nwk")
  data_file <- file.path(folder, "data.csv")
  ape::write.tree(m$tree, tree_file, digits = 17)
  utils::write.csv(data.frame(species = m$data$species, yi = sprintf("%.17g", m$data$yi),
                              vi = sprintf("%.17g", m$data$vi), study = m$data$study),
                   data_file, row.names = FALSE)
  for (method in c("REML", "ML")) {
    cli <- run_command_line(tree_file, data_file,
                            c("--multilevel", if (method == "ML") "--ml"))
    fit <- multilevel_fit(m, method = method)
    expect_identical(lines_of(without_file_names(fit$json)), lines_of(cli$json), label = method)
    expect_identical(as.data.frame(fit), cli$tables, label = method)
  }
})

# The model's covariance: sigma2 of the phylogeny times the tree's correlation, of the species,
# of the study and of the observation, plus the sampling variances.
test_that("section D's likelihood and estimates are metafor's rma.mv at its variances", {
  m <- lophotrochozoa()
  a <- ape::vcv(m$tree, corr = TRUE)
  dat <- m$data
  dat$phylogeny <- dat$species
  for (dense in c(FALSE, TRUE)) {
    for (method in c("REML", "ML")) {
      label <- paste(method, if (dense) "dense" else "tree")
      fit <- multilevel_fit(m, method = method, dense = dense)
      d <- fit$results$sectionD
      sigma2 <- vapply(d$varianceComponents, function(v) v$sigma2, 0)
      expect_identical(vapply(d$varianceComponents, function(v) v$level, ""),
                       c("phylogeny", "species", "study", "observation"))
      random <- list(~ 1 | phylogeny, ~ 1 | species, ~ 1 | study, ~ 1 | observation)
      at <- metafor::rma.mv(yi, vi, random = random, R = list(phylogeny = a), data = dat,
                            method = method, sigma2 = sigma2)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(at)), tolerance = 1e-9,
                   label = label)
      expect_equal(unname(coef(fit)), unname(coef(at)), tolerance = 1e-9, label = label)
      expect_equal(unname(sqrt(diag(vcov(fit)))), at$se, tolerance = 1e-9, label = label)
      expect_equal(d$QE, at$QE, tolerance = 1e-9, label = label)
      # No variances fit the data better than the program's.
      free <- metafor::rma.mv(yi, vi, random = random, R = list(phylogeny = a), data = dat,
                              method = method)
      expect_gte(d$logLik, as.numeric(logLik(free)) - 1e-6, label = label)
    }
  }
})

test_that("the model methods read section D: coefficients, profile intervals, likelihood, AIC", {
  m <- lophotrochozoa()
  fit <- multilevel_fit(m)
  d <- fit$results$sectionD
  expect_identical(coef(fit), c(overall = d$coefficients[[1]]$estimate))
  expect_identical(vcov(fit)[1, 1], d$coefficients[[1]]$se^2)
  intervals <- confint(fit)
  expect_identical(rownames(intervals), c("overall", "sigma2.phylogeny", "sigma2.species",
                                          "sigma2.study", "sigma2.observation"))
  expect_identical(intervals["sigma2.study", ], c(`2.5 %` = d$varianceComponents[[3]]$ciLower,
                                                  `97.5 %` = d$varianceComponents[[3]]$ciUpper))
  expect_identical(intervals["overall", 1], d$coefficients[[1]]$ciLower)
  expect_identical(AIC(fit), d$AIC)
  ll <- logLik(fit)
  expect_identical(as.numeric(ll), d$logLik)
  # AIC = -2 logLik + 2P: the parameter count P of the likelihood is the program's.
  expect_equal(stats::AIC(structure(ll, class = "logLik")), d$AIC, tolerance = 1e-12)
  expect_equal(stats::BIC(ll), d$BIC, tolerance = 1e-12)
  expect_identical(coef(fit, section = "A"), coef(sylvara(m$tree, m$data[!duplicated(
    m$data$species, fromLast = TRUE), ], effect = yi, variance = vi), section = "A"))
  shown <- capture.output(print(fit))
  expect_true(any(grepl("^RESULTS SECTION D\\. ", shown)))
  expect_true("D" %in% as.data.frame(fit)$section)
})

test_that("mods are R's model matrix, passed as the command line's --mods columns", {
  m <- lophotrochozoa()
  folder <- tempfile("moderators")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  tree_file <- file.path(folder, "tree.nwk")
  data_file <- file.path(folder, "data.csv")
  ape::write.tree(m$tree, tree_file, digits = 17)
  m$data$decade <- m$data$year %/% 10 * 10
  x <- stats::model.matrix(~ pooled + factor(decade), m$data)[, -1L]
  columns <- c("pooledyes", "factor(decade)1990", "factor(decade)2000", "factor(decade)2010")
  expect_identical(colnames(x), columns)
  utils::write.csv(data.frame(species = m$data$species, yi = sprintf("%.17g", m$data$yi),
                              vi = sprintf("%.17g", m$data$vi), study = m$data$study,
                              year = m$data$year, x, check.names = FALSE),
                   data_file, row.names = FALSE)
  cli <- run_command_line(tree_file, data_file,
                          c("--multilevel", "--mods", paste(columns, collapse = ","),
                            "--year", "year", "--bias-tests"))
  expect_message(fit <- multilevel_fit(m, mods = ~ pooled + factor(decade), year = year,
                                       options = "--bias-tests"),
                 paste("mods: moderator columns", paste(columns, collapse = ", ")), fixed = TRUE)
  expect_identical(lines_of(without_file_names(fit$json)), lines_of(cli$json))
  expect_identical(names(coef(fit)), c("intrcpt", columns))
})

test_that("test, dfs and levels reach the command line and match rma.mv's t tests and levels", {
  m <- lophotrochozoa()
  dat <- m$data
  dat$phylo <- dat$species
  dat$obs <- seq_len(nrow(dat))
  a <- ape::vcv(m$tree, corr = TRUE)
  fit <- multilevel_fit(m, test = "t", dfs = "contain")
  d <- fit$results$sectionD
  expect_identical(d$test, "t")
  expect_identical(d$dfs, "contain")
  ref <- metafor::rma.mv(yi, vi, random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study,
                                               ~ 1 | obs),
                         R = list(phylo = a), data = dat, test = "t", dfs = "contain")
  expect_identical(d$coefficients[[1]]$df, as.integer(ref$ddf[[1]]))
  expect_equal(d$coefficients[[1]]$p, ref$pval, tolerance = 1e-4)
  plain <- multilevel_fit(m, levels = c("study", "observation"))
  ref <- metafor::rma.mv(yi, vi, random = list(~ 1 | study, ~ 1 | obs), data = dat)
  expect_identical(vapply(plain$results$sectionD$varianceComponents, `[[`, "", "level"),
                   c("study", "observation"))
  expect_equal(plain$results$sectionD$logLik, as.numeric(logLik(ref)), tolerance = 1e-6)
  expect_error(multilevel_fit(m, dfs = "contain"), "give test = \"t\"")
  expect_error(multilevel_fit(m, levels = "genus"), "levels must name")
})

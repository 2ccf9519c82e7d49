# Section D's cluster-robust tests (robust = "CR1" or "CR2") against metafor's robust() and
# clubSandwich's CR2 on the molluscs and worms of Moura et al. (2021) (lophotrochozoa() of
# helper-example.R), each oracle's rma.mv fitted at the program's variances so that both
# sandwiches are of one model.

robust_example <- function() {
  m <- lophotrochozoa()
  m$data$phylogeny <- m$data$species
  # Two studies a laboratory: clusters the study level nests in.
  m$data$lab <- paste0("lab", (match(m$data$study, unique(m$data$study)) + 1L) %/% 2L)
  m
}

# The program's fit, with the warnings it gave, and metafor's rma.mv of the same model at the
# program's variances.
robust_pair <- function(m, levels = NULL, ...) {
  warnings <- character(0)
  fit <- withCallingHandlers(
    suppressMessages(sylvara(m$tree, m$data, effect = yi, variance = vi, study = study,
                             multilevel = TRUE, mods = ~ pooled + scale(year), levels = levels,
                             ...)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  sigma2 <- vapply(fit$results$sectionD$varianceComponents, function(v) v$sigma2, 0)
  fitted <- vapply(fit$results$sectionD$varianceComponents, function(v) v$level, "")
  random <- list(phylogeny = ~ 1 | phylogeny, species = ~ 1 | species, study = ~ 1 | study,
                 observation = ~ 1 | observation)[fitted]
  at <- metafor::rma.mv(yi, vi, mods = ~ pooled + scale(year), random = unname(random),
                        R = if ("phylogeny" %in% fitted) {
                          list(phylogeny = ape::vcv(m$tree, corr = TRUE))
                        },
                        data = m$data, sigma2 = sigma2, test = "t")
  list(fit = fit, metafor = at, warnings = warnings)
}

test_that("CR2 is clubSandwich's coef_test and HTZ Wald_test, clustered by study or a column", {
  skip_if_not_installed("clubSandwich")
  m <- robust_example()
  for (cluster in c("study", "lab")) {
    pair <- if (cluster == "study") {
      robust_pair(m, levels = c("study", "observation"), robust = "CR2")
    } else {
      robust_pair(m, levels = c("study", "observation"), robust = "CR2", cluster = lab)
    }
    groups <- m$data[[cluster]]
    d <- pair$fit$results$sectionD
    expect_identical(d$robust[c("type", "cluster", "clusters")],
                     list(type = "CR2", cluster = cluster,
                          clusters = length(unique(groups))), label = cluster)
    tests <- clubSandwich::coef_test(pair$metafor, vcov = "CR2", cluster = groups,
                                     test = "Satterthwaite")
    tidied <- tidy(pair$fit, robust = TRUE)
    expect_equal(tidied$std.error, tests$SE, tolerance = 1e-5, label = cluster)
    expect_equal(tidied$statistic, tests$tstat, tolerance = 1e-5, label = cluster)
    expect_equal(tidied$df, tests$df_Satt, tolerance = 1e-5, label = cluster)
    expect_equal(tidied$p.value, tests$p_Satt, tolerance = 1e-5, label = cluster)
    v <- clubSandwich::vcovCR(pair$metafor, cluster = groups, type = "CR2")
    expect_equal(unname(vcov(pair$fit, robust = TRUE)), unname(as.matrix(v)), tolerance = 1e-5)
    wald <- clubSandwich::Wald_test(pair$metafor, constraints = clubSandwich::constrain_zero(2:3),
                                    vcov = "CR2", cluster = groups, test = "HTZ")
    expect_equal(c(d$QMrobust$F, d$QMrobust$df2, d$QMrobust$p),
                 c(wald$Fstat, wald$df_denom, wald$p_val), tolerance = 1e-5, label = cluster)
    expect_identical(d$QMrobust$df1, 2L)
  }
})

test_that("CR1 is metafor's robust(), and asked for CR2 with a phylogeny, given with a warning", {
  m <- robust_example()
  cases <- list(list(levels = c("study", "observation"), robust = "CR1", warned = FALSE),
                list(levels = NULL, robust = "CR2", warned = TRUE))
  for (case in cases) {
    label <- paste(c(case$levels, case$robust), collapse = " ")
    pair <- robust_pair(m, levels = case$levels, robust = case$robust)
    expect_identical(any(grepl("CR1 given", pair$warnings, fixed = TRUE)), case$warned,
                     label = label)
    ref <- metafor::robust(pair$metafor, cluster = m$data$study, adjust = TRUE)
    tidied <- tidy(pair$fit, robust = TRUE)
    expect_equal(tidied$std.error, ref$se, tolerance = 1e-6, label = label)
    expect_equal(tidied$statistic, ref$zval, tolerance = 1e-6, label = label)
    expect_equal(tidied$df, rep(ref$ddf, 3L), tolerance = 1e-6, label = label)
    expect_equal(tidied$p.value, ref$pval, tolerance = 1e-6, label = label)
    expect_equal(unname(confint(pair$fit, robust = TRUE)[1:3, ]), unname(cbind(ref$ci.lb,
                                                                               ref$ci.ub)),
                 tolerance = 1e-6, label = label)
    expect_equal(unname(vcov(pair$fit, robust = TRUE)), unname(ref$vb), tolerance = 1e-6)
    expect_equal(pair$fit$results$sectionD$QMrobust$F, ref$QM, tolerance = 1e-6, label = label)
    expect_identical(pair$fit$results$sectionD$robust$type, "CR1")
  }
  # The warning is the notice's reason; the notice itself stays whole in the fit.
  expect_match(pair$fit$notices, "CR1 is given instead, and with a phylogeny", fixed = TRUE,
               all = FALSE)
  expect_match(pair$warnings,
                 paste("section D: CR2 needs every random effect nested within the clusters of",
                       "column study, but the phylogeny level correlates effects of different",
                       "clusters: CR1 given (the whole notice in fit$notices)"), fixed = TRUE,
               all = FALSE)
})

test_that("the robust figures are named, printed and summarised as the model-based ones", {
  skip_if_not_installed("clubSandwich")
  m <- robust_example()
  fit <- multilevel_fit(m, mods = ~ pooled, levels = c("study", "observation"), robust = "CR2",
                        cluster = "lab")
  expect_identical(dimnames(vcov(fit, robust = TRUE)), dimnames(vcov(fit)))
  expect_identical(fit$results$sectionD$robust$cluster, "lab")
  expect_identical(names(tidy(fit, robust = TRUE)),
                   c("term", "estimate", "std.error", "statistic", "p.value", "df", "conf.low",
                     "conf.high"))
  # Other levels than the program's 95% are t intervals on the robust df.
  tidied <- tidy(fit, robust = TRUE, conf.level = 0.9)
  expect_equal(tidied$conf.high - tidied$estimate, stats::qt(0.95, tidied$df) * tidied$std.error)
  expect_true(any(grepl("TABLE 2R. Cluster-robust tests (CR2, 16 clusters of column lab)",
                        capture.output(print(fit)), fixed = TRUE)))
  shown <- capture.output(summary(fit))
  expect_true(any(grepl("Cluster-robust tests (CR2, 16 clusters of lab)", shown, fixed = TRUE)))
  expect_true(any(grepl("HTZ Wald test: F = ", shown, fixed = TRUE)))
  expect_identical(summary(fit)$robust$se, tidy(fit, robust = TRUE)$std.error)
})

test_that("a sample of trees pools each tree's robust figures", {
  m <- robust_example()
  trees <- structure(list(m$tree, m$tree), class = "multiPhylo")
  fit <- sylvara(trees, m$data, effect = yi, variance = vi, study = study, multilevel = TRUE,
                 robust = "CR1")
  pooled <- fit$results$sectionE$pooled$sectionD$coefficients[[1L]]
  # Two copies of one tree: no variance between them, the robust variance each tree's.
  expect_equal(pooled$robust$totalVariance, fit$results$sectionD$coefficients[[1L]]$robust$se^2)
  expect_identical(pooled$robust$type, "CR1")
})

test_that("robust and cluster are refused where the program has no robust tests", {
  m <- robust_example()
  plain <- multilevel_fit(m, levels = c("study", "observation"))
  cases <- list(
    list(quote(sylvara(m$tree, m$data, effect = yi, variance = vi, robust = "CR1")),
         "robust gives the multilevel model's cluster-robust tests: give multilevel = TRUE"),
    list(quote(multilevel_fit(m, cluster = lab)), "cluster names the clusters of the robust"),
    list(quote(multilevel_fit(m, robust = "CR3")), "robust must be \"CR1\" or \"CR2\""),
    list(quote(multilevel_fit(m, robust = "CR1", cluster = laboratory)),
         "data has no column laboratory (for cluster)"),
    list(quote(multilevel_fit(m, options = c("--robust", "CR1"))), "use robust = "),
    list(quote(vcov(plain, robust = TRUE)),
         "the fit has no cluster-robust tests: fit with robust = \"CR1\" or \"CR2\""),
    list(quote(tidy(plain, robust = TRUE)), "fit with robust = "),
    list(quote(vcov(plain, section = "A", robust = TRUE)), "give section = \"D\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  }
})

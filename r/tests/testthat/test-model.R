# The multilevel model's regression methods against metafor's rma.mv on the molluscs and worms
# of Moura et al. (2021) (lophotrochozoa() of test-multilevel.R), metafor evaluated at the
# program's variances so that every figure is the same function of the same estimates.

tolerance <- 1e-6

oracle <- function(m, mods = ~ 1, method = "REML", ...) {
  fit <- suppressMessages(multilevel_fit(m, mods = if (!identical(mods, ~ 1)) mods,
                                         method = method, ...))
  dat <- m$data
  dat$phylogeny <- dat$species
  sigma2 <- vapply(fit$results$sectionD$varianceComponents, function(v) v$sigma2, 0)
  at <- metafor::rma.mv(yi, vi, mods = mods, data = dat, method = method, sigma2 = sigma2,
                        random = list(~ 1 | phylogeny, ~ 1 | species, ~ 1 | study,
                                      ~ 1 | observation),
                        R = list(phylogeny = ape::vcv(m$tree, corr = TRUE)))
  list(fit = fit, metafor = at)
}

with_dose <- function(m) {
  m$data$dose <- c(5, 10, 50)[seq_len(nrow(m$data)) %% 3 + 1]
  m
}

test_that("mods takes R's formula terms, contrasts and reference levels as metafor does", {
  m <- with_dose(lophotrochozoa())
  formulas <- list(~ relevel(factor(pooled), ref = "yes") + poly(year, 2),
                   ~ factor(dose) + I(scale(year)^2) + log(year), ~ factor(dose) * scale(year))
  for (mods in formulas) {
    pair <- oracle(m, mods)
    label <- deparse(mods)
    expect_identical(names(coef(pair$fit)), c("intrcpt", names(coef(pair$metafor))[-1L]),
                     label = label)
    expect_equal(unname(coef(pair$fit)), unname(coef(pair$metafor)), tolerance = tolerance,
                 label = label)
    expect_equal(unname(model.matrix(pair$fit)), unname(model.matrix(pair$metafor)),
                 label = label)
  }
  expect_identical(names(coef(oracle(m, ~ factor(dose))$fit))[-1L],
                   c("factor(dose)10", "factor(dose)50"))
  expect_identical(formula(oracle(m, ~ factor(dose))$fit), ~ factor(dose))
})

test_that("fitted, residuals, rstandard, weights, deviance, df and predict are metafor's", {
  m <- lophotrochozoa()
  for (method in c("REML", "ML")) {
    pair <- oracle(m, ~ pooled + scale(year), method = method)
    fit <- pair$fit
    mf <- pair$metafor
    expect_equal(unname(fitted(fit)), unname(fitted(mf)), tolerance = tolerance, label = method)
    expect_equal(unname(residuals(fit)), unname(residuals(mf)), tolerance = tolerance)
    expect_equal(unname(weights(fit)), unname(weights(mf)), tolerance = tolerance)
    standard <- metafor::rstandard.rma.mv(mf)
    expect_equal(rstandard(fit)$z, standard$z, tolerance = tolerance)
    expect_equal(rstandard(fit)$se, standard$se, tolerance = tolerance)
    expect_equal(deviance(fit), deviance(mf), tolerance = tolerance, label = method)
    expect_identical(df.residual(fit), df.residual(mf))
    expect_equal(nobs(fit), nobs(mf))
    # metafor counts the fixed variances as no parameters: 3 coefficients and 4 variances.
    expect_equal(AIC(fit), -2 * as.numeric(logLik(mf)) + 2 * 7, tolerance = tolerance)
    expect_equal(BIC(fit), -2 * as.numeric(logLik(mf)) + log(nobs(mf)) * 7,
                 tolerance = tolerance)
    expect_equal(AIC(fit, k = 100), -2 * as.numeric(logLik(mf)) + 100 * 7, tolerance = tolerance)
    new <- data.frame(pooled = c("yes", "no"), year = c(1990, 2005))
    centred <- (new$year - mean(m$data$year)) / sd(m$data$year)
    expected <- as.data.frame(predict(mf, newmods = cbind(new$pooled == "yes", centred)))
    predicted <- predict(fit, new)
    for (column in c("pred", "se", "ci.lb", "ci.ub", "pi.lb", "pi.ub")) {
      expect_equal(predicted[[column]], expected[[column]], tolerance = tolerance,
                   label = paste(method, column))
    }
    expect_equal(predict(fit, cbind(new$pooled == "yes", centred)), predicted)
    expect_equal(sylvara:::coefficient_covariance(sylvara:::multilevel_model(fit, "")),
                 vcov(mf), tolerance = tolerance, ignore_attr = TRUE)
  }
  both <- AIC(fit, pair$fit, k = 3)
  expect_identical(dim(both), c(2L, 2L))
})

test_that("anova: Wald tests of btt and of contrasts L, and the LRT of nested fits", {
  m <- lophotrochozoa()
  pair <- oracle(m, ~ pooled + scale(year))
  for (btt in list(2:3, 3L)) {
    ours <- anova(pair$fit, btt = btt)
    theirs <- anova(pair$metafor, btt = btt)
    expect_equal(c(ours$QM, ours$QMp), c(theirs$QM, theirs$QMp), tolerance = tolerance)
  }
  contrasts <- rbind(c(0, 1, 1), c(1, 1, 0))
  ours <- anova(pair$fit, L = contrasts)
  theirs <- anova(pair$metafor, X = contrasts)
  expect_equal(ours$hypotheses$estimate, unname(theirs$Xb[, 1]), tolerance = tolerance)
  expect_equal(ours$hypotheses$se, theirs$se, tolerance = tolerance)
  expect_equal(ours$hypotheses$pval, theirs$pval, tolerance = tolerance)
  expect_equal(ours$QM, theirs$QM, tolerance = tolerance)
  expect_output(print(ours), "QM(df = 2)", fixed = TRUE)
  # Nested ML fits: the LRT of metafor's likelihoods at the program's own variances.
  full <- oracle(m, ~ pooled + scale(year), method = "ML")
  reduced <- oracle(m, ~ pooled, method = "ML")
  test <- anova(full$fit, reduced$fit)
  expect_equal(test$LRT, 2 * (as.numeric(logLik(full$metafor)) -
                                as.numeric(logLik(reduced$metafor))), tolerance = tolerance)
  expect_equal(test$df, 1)
  expect_error(anova(pair$fit, oracle(m, ~ pooled)$fit), "method = \"ML\"", fixed = TRUE)
})

test_that("cooks.distance and leave1out are the program's refits, as metafor's", {
  m <- lophotrochozoa()
  fit <- suppressMessages(multilevel_fit(m, sensitivity = TRUE))
  dat <- m$data
  dat$phylogeny <- dat$species
  random <- list(~ 1 | phylogeny, ~ 1 | species, ~ 1 | study, ~ 1 | observation)
  whole <- metafor::rma.mv(yi, vi, random = random, data = dat,
                           R = list(phylogeny = ape::vcv(m$tree, corr = TRUE)))
  cooks <- cooks.distance(fit)
  expect_length(cooks, 67L)
  # The refits' optima agree to about 1e-7 in the coefficients, 1e-4 in the distances.
  for (i in order(cooks, decreasing = TRUE)[1:2]) {
    without <- metafor::rma.mv(yi, vi, random = random, data = dat[-i, ],
                               R = list(phylogeny = ape::vcv(m$tree, corr = TRUE)))
    distance <- (coef(whole) - coef(without))^2 / vcov(whole)[1, 1]
    expect_equal(cooks[[i]], unname(distance), tolerance = 1e-4, label = i)
  }
  species <- leave1out(fit)
  expect_setequal(species$left.out, unique(m$data$species))
  one <- species[which.max(species$effects), ]
  rest <- dat[dat$species != one$left.out, ]
  pruned <- ape::keep.tip(m$tree, unique(rest$species))
  without <- metafor::rma.mv(yi, vi, random = random, data = rest,
                             R = list(phylogeny = ape::vcv(pruned, corr = TRUE)))
  expect_equal(one$estimate, unname(coef(without)), tolerance = 1e-5)
  expect_identical(nrow(leave1out(fit, "study")), 32L)
})

test_that("tidy and glance are broom's forms; vcov reads section D", {
  m <- lophotrochozoa()
  pair <- oracle(m, ~ pooled)
  rows <- tidy(pair$fit)
  expect_identical(names(rows), c("term", "estimate", "std.error", "statistic", "p.value",
                                  "conf.low", "conf.high"))
  expect_equal(rows$std.error, pair$metafor$se, tolerance = tolerance)
  expect_equal(rows$p.value, pair$metafor$pval, tolerance = tolerance)
  expect_equal(rows$conf.low, pair$metafor$ci.lb, tolerance = 1e-4)
  expect_identical(tidy(pair$fit, "A")$term, "overall")
  summary <- glance(pair$fit)
  expect_equal(summary$logLik, as.numeric(logLik(pair$metafor)), tolerance = tolerance)
  expect_equal(summary$QE, pair$metafor$QE, tolerance = tolerance)
  expect_identical(summary$nobs, 67L)
  # The program's full covariance when its JSON has it.
  given <- pair$fit
  given$results$sectionD$vcov <- list(list(1, 0.5), list(0.5, 2))
  expect_identical(unname(vcov(given)), matrix(c(1, 0.5, 0.5, 2), 2L))
})

test_that("ranef: each level's predictions, standard errors and intervals are metafor's", {
  m <- lophotrochozoa()
  # Under ML too metafor's standard errors come from P, not from M⁻¹ alone.
  for (method in c("REML", "ML")) {
    pair <- oracle(m, ~ pooled, method = method)
    ours <- ranef(pair$fit)
    theirs <- metafor::ranef(pair$metafor)
    expect_identical(names(ours), names(theirs))
    # metafor names the observations by the data's identifiers, the package by row number.
    rownames(theirs$observation) <- rownames(model.matrix(pair$fit))
    for (level in names(theirs)) {
      expect_equal(ours[[level]], theirs[[level]], tolerance = tolerance,
                   label = paste(method, level))
    }
  }
})

test_that("profile: R's curve crosses the 95% threshold at the program's interval bounds", {
  m <- lophotrochozoa()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (method in c("REML", "ML")) {
    fit <- oracle(m, ~ pooled, method = method)$fit
    top <- as.numeric(logLik(fit))
    curves <- profile(fit)
    expect_identical(names(curves),
                     paste0("sigma2.", c("phylogeny", "species", "study", "observation")))
    for (name in names(curves)) {
      curve <- curves[[name]]
      label <- paste(method, name)
      ci <- attr(curve, "ci")
      crossing <- curve$ll[match(ci[ci > 0], curve$sigma2)]
      expect_lt(max(abs(crossing - (top - qchisq(0.95, 1) / 2))), 1e-4, label = label)
      expect_lt(max(curve$ll) - top, 1e-6, label = label)
      expect_equal(curve$ll[curve$sigma2 == attr(curve, "estimate")], top, tolerance = 1e-8,
                   label = label)
      expect_gt(nrow(curve), 20L)
    }
  }
  expect_error(sylvara:::dense_records(list(y = numeric(5001)), "profile()"),
               "5001 effects", fixed = TRUE)
})

# Section D over every subset of its moderators (all_subsets = TRUE, --all-subsets) on the
# molluscs and worms of Moura et al. (2021): each model's ML fit against metafor's rma.mv, to
# the relative 1e-6 that its optimisers agree to among themselves.

test_that("all_subsets ranks every subset's ML fit as metafor's rma.mv fits them", {
  m <- lophotrochozoa()
  fit <- suppressMessages(multilevel_fit(m, mods = ~ year + pooled, all_subsets = TRUE))
  models <- fit$all_subsets$models
  expect_setequal(models$terms, c("1", "year", "pooledyes", "year + pooledyes"))
  expect_equal(sum(models$weight), 1, tolerance = 1e-12)
  expect_false(is.unsorted(models$AICc))
  dat <- m$data
  dat$phylogeny <- dat$species
  random <- list(~ 1 | phylogeny, ~ 1 | species, ~ 1 | study, ~ 1 | observation)
  for (i in seq_len(nrow(models))) {
    rhs <- if (models$terms[i] == "1") "1" else sub("pooledyes", "pooled", models$terms[i])
    # nlminb, metafor's default, can stop short on these few effects; BFGS then.
    reference <- function(optimizer) {
      metafor::rma.mv(yi, vi, mods = stats::as.formula(paste("~", rhs)), random = random,
                      R = list(phylogeny = ape::vcv(m$tree, corr = TRUE)), data = dat,
                      method = "ML", control = list(optimizer = optimizer))
    }
    at <- tryCatch(reference("nlminb"), error = function(e) reference("BFGS"))
    expect_equal(models$logLik[i], as.numeric(stats::logLik(at)), tolerance = 1e-6,
                 label = models$terms[i])
    expect_equal(models$AICc[i], metafor::fitstats(at)[["AICc:", 1]], tolerance = 1e-6,
                 label = models$terms[i])
  }
  terms <- fit$all_subsets$terms
  expect_identical(terms$coefficient, c("intercept", "year", "pooledyes"))
  held <- grepl("pooledyes", models$terms)
  expect_equal(terms$weight[3], sum(models$weight[held]), tolerance = 1e-12)
  expect_true(any(grepl("Models of every subset of the moderators", utils::capture.output(fit))))
})

test_that("all_subsets needs the moderators and max_terms needs all_subsets", {
  m <- lophotrochozoa()
  expect_error(multilevel_fit(m, all_subsets = TRUE), "give multilevel = TRUE and mods")
  expect_error(multilevel_fit(m, mods = ~ year, max_terms = 1), "give all_subsets = TRUE")
  expect_error(multilevel_fit(m, mods = ~ year, all_subsets = TRUE, max_terms = 0),
               "whole number of terms")
})

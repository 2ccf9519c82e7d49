# Section D's correlated sampling errors, given as metafor's users give them: a correlation
# within clusters (rho), or the matrix V itself (vcov).

sampling_example <- function() {
  m <- lophotrochozoa()
  m$data$phylo <- m$data$species
  m$data$obs <- seq_len(nrow(m$data))
  m$v <- metafor::vcalc(vi, cluster = study, obs = obs, rho = 0.5, data = m$data)
  m
}

test_that("rho and vcov are rma.mv's V at the program's variances, and give one fit", {
  m <- sampling_example()
  a <- ape::vcv(m$tree, corr = TRUE)
  random <- list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs)
  by_rho <- multilevel_fit(m, rho = 0.5)
  sigma2 <- vapply(by_rho$results$sectionD$varianceComponents, function(v) v$sigma2, 0)
  at <- metafor::rma.mv(yi, V = m$v, random = random, R = list(phylo = a), data = m$data,
                        sigma2 = sigma2)
  expect_equal(as.numeric(logLik(by_rho)), as.numeric(logLik(at)), tolerance = 1e-6)
  expect_equal(unname(coef(by_rho)), unname(coef(at)), tolerance = 1e-5)
  blocks <- lapply(split(seq_len(nrow(m$data)), m$data$study), function(r) m$v[r, r])
  ordered <- m
  ordered$data <- m$data[unlist(split(seq_len(nrow(m$data)), m$data$study)), ]
  fits <- list(matrix = multilevel_fit(m, vcov = m$v),
               cluster = multilevel_fit(m, rho = 0.5, rho.cluster = study),
               list = multilevel_fit(ordered, vcov = unname(blocks)))
  for (label in names(fits)) {
    expect_equal(logLik(fits[[label]]), logLik(by_rho), tolerance = 1e-8, label = label)
    expect_equal(coef(fits[[label]]), coef(by_rho), tolerance = 1e-8, label = label)
  }
})

test_that("shared.control is the V of its covariances within a study's code", {
  m <- sampling_example()
  codes <- ifelse(seq_len(nrow(m$data)) %% 3 == 0, NA, paste0("c", seq_len(nrow(m$data)) %% 2))
  m$data$control <- codes
  m$data$cv <- 0.3 * stats::ave(m$data$vi, m$data$study, FUN = min)
  v <- diag(m$data$vi)
  for (i in seq_len(nrow(m$data))) {
    for (j in seq_len(nrow(m$data))) {
      same <- i != j && !is.na(codes[i]) && identical(codes[i], codes[j]) &&
        m$data$study[i] == m$data$study[j]
      if (same) v[i, j] <- m$data$cv[i]
    }
  }
  by_code <- multilevel_fit(m, shared.control = control, control.variance = cv)
  expect_identical(by_code$results$sectionD$samplingCovariance$kind, "sharedControl")
  by_matrix <- multilevel_fit(m, vcov = v)
  expect_equal(logLik(by_code), logLik(by_matrix), tolerance = 1e-10)
  expect_equal(coef(by_code), coef(by_matrix), tolerance = 1e-10)
  expect_error(multilevel_fit(m, shared.control = control), "go together: give both")
  expect_error(multilevel_fit(m, rho = 0.5, shared.control = control, control.variance = cv),
               "give one of rho, vcov and shared.control")
})

test_that("vcov follows the rows that na.action leaves out", {
  m <- sampling_example()
  full <- m
  full$data <- rbind(m$data[1:10, ], m$data[10, ], m$data[-(1:10), ])
  full$data$yi[11L] <- NA
  v <- matrix(0, nrow(full$data), nrow(full$data))
  keep <- c(1:10, 12:nrow(full$data))
  v[keep, keep] <- m$v
  v[11L, ] <- v[, 11L] <- v[10L, ]
  expect_message(dropped <- multilevel_fit(full, vcov = v, na.action = na.omit), "row 11")
  expect_identical(coef(dropped), coef(multilevel_fit(m, vcov = m$v)))
})

test_that("a V that is not a sampling covariance of the rows is refused", {
  m <- sampling_example()
  skew <- m$v
  skew[1L, 2L] <- skew[1L, 2L] + 0.01
  wrong_diagonal <- m$v
  diag(wrong_diagonal) <- 2 * diag(m$v)
  cases <- list(list(list(vcov = skew), "not symmetric"),
                list(list(vcov = m$v[-1L, -1L]), "must be a 67 x 67"),
                list(list(vcov = list(m$v[1:3, 1:3])), "cover 3 rows, but data has 67"),
                list(list(vcov = wrong_diagonal), "differs from the sampling variance at rows 1,"),
                list(list(vcov = m$v, rho = 0.5), "not both"),
                list(list(rho = 1), "between -1 and 1"),
                list(list(rho.cluster = quote(study)), "give rho as well"))
  for (case in cases) {
    expect_error(do.call(multilevel_fit, c(list(m), case[[1L]])), case[[2L]], fixed = TRUE)
  }
  expect_error(sylvara(m$tree, m$data, effect = yi, variance = vi, rho = 0.5),
               "give multilevel = TRUE")
})

# sylvara_effects against metafor's escalc on published data sets, and its refusals.

test_that("sylvara_effects gives escalc's yi and vi on metadat's data sets", {
  near <- function(ours, theirs, label) {
    expect_equal(ours$yi, as.numeric(theirs$yi), tolerance = 1e-12, label = label)
    expect_equal(ours$vi, as.numeric(theirs$vi), tolerance = 1e-12, label = label)
  }
  curtis <- metadat::dat.curtis1998
  for (measure in c("ROM", "SMD", "CVR", "VR")) {
    ours <- sylvara_effects(curtis, measure, m1 = m1i, sd1 = sd1i, n1 = n1i, m2 = m2i,
                            sd2 = sd2i, n2 = n2i)
    theirs <- metafor::escalc(measure, m1i = m1i, sd1i = sd1i, n1i = n1i, m2i = m2i, sd2i = sd2i,
                     n2i = n2i, data = curtis)
    near(ours, theirs, measure)
  }
  bcg <- metadat::dat.bcg
  bcg$tpos[1] <- 0
  for (measure in c("OR", "RR")) {
    expect_message(
      ours <- sylvara_effects(bcg, measure, ai = "tpos", bi = "tneg", ci = "cpos", di = "cneg"),
      "0.5 added to every cell of the 2x2 tables with a zero cell: record 1", fixed = TRUE)
    theirs <- metafor::escalc(measure, ai = tpos, bi = tneg, ci = cpos, di = cneg, data = bcg)
    near(ours, theirs, measure)
  }
  molloy <- metadat::dat.molloy2014
  near(sylvara_effects(molloy, "ZCOR", ri = ri, ni = ni),
       metafor::escalc("ZCOR", ri = ri, ni = ni, data = molloy), "ZCOR")
})

test_that("the data frame comes back whole, with the control's covariance on request", {
  d <- data.frame(label = c("a", "b", "c"), m_t = c(10.2, 8.1, 5), sd_t = c(2.1, 1.7, 1),
                  n_t = c(12, 9, 5), m_c = c(8.4, 7.9, 6), sd_c = c(1.9, 2.2, 1.5),
                  n_c = c(11, 10, 6), control = c("x", "x", "y"))
  e <- sylvara_effects(d, "ROM", m1 = m_t, sd1 = sd_t, n1 = n_t, m2 = m_c, sd2 = sd_c,
                       n2 = n_c, shared.control = control, control.variance = "cv")
  expect_identical(e[names(d)], d)
  expect_equal(e$cv, d$sd_c^2 / (d$n_c * d$m_c^2), tolerance = 1e-14)
  d$sd_t[2] <- NA
  all <- sylvara_effects(d, "ROM", m1 = m_t, sd1 = sd_t, n1 = n_t, m2 = m_c, sd2 = sd_c,
                         n2 = n_c, pooled.cv = "missing")
  expect_equal(all$vi[c(1, 3)], e$vi[c(1, 3)], tolerance = 1e-14)
  expect_false(anyNA(all$vi))
})

test_that("a record that gives no effect is an error naming its row and column", {
  d <- data.frame(r = c(0.2, 1.2), n = c(10, 12))
  expect_error(sylvara_effects(d, "ZCOR", ri = r, ni = n),
               "d line 3 (record 2), column \"r\" (correlation): correlation 1.2 is not",
               fixed = TRUE)
  expect_error(sylvara_effects(d, "ZCOR", ri = r, ni = size), "d has no column")
})

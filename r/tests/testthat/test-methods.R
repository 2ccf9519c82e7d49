# The methods read the program's figures; none of them recomputes a statistic.

example_fit <- function(...) {
  dat <- example_data()
  dat$group <- factor(c("ducks", "fowl", "seabirds")[dat$group])
  sylvara(example_file("tree.txt"), dat, group = group, ...)
}

test_that("coef, vcov, confint, logLik and AIC are the figures of the report", {
  fit <- example_fit()
  for (section in c("A", "B")) {
    results <- fit$results[[paste0("section", section)]]
    row <- c(A = "traditional", B = "phylogenetic")[[section]]
    for (model in c("fixed", "random")) {
      pooled <- results$pooled[[model]]
      label <- paste(section, model)
      expect_identical(coef(fit, section, model, groups = TRUE),
                       c(overall = pooled$all$mean,
                         ducks = pooled$groups[[1]]$mean, fowl = pooled$groups[[2]]$mean,
                         seabirds = pooled$groups[[3]]$mean), label = label)
      expect_identical(diag(vcov(fit, section, model, groups = TRUE))[["fowl"]],
                       pooled$groups[[2]]$variance, label = label)
      expect_identical(unname(confint(fit, section = section, model = model)),
                       matrix(c(pooled$all$lower, pooled$all$upper), 1L), label = label)
      comparison <- fit$results$sectionC[[row]]
      suffix <- if (model == "fixed") "Fixed" else "Random"
      expect_identical(AIC(fit, section = section, model = model),
                       comparison[[paste0("aic", suffix)]], label = label)
      expect_identical(-2 * as.numeric(logLik(fit, section, model)),
                       comparison[[paste0("deviance", suffix)]], label = label)
    }
  }
  expect_identical(coef(fit), coef(fit, "B", "random"))
  wide <- confint(fit, level = 0.99, section = "A", model = "fixed")
  half <- qnorm(0.995) * sqrt(fit$results$sectionA$pooled$fixed$all$variance)
  expect_equal(as.vector(wide), coef(fit, "A", "fixed")[[1]] + c(-half, half))
  expect_identical(colnames(wide), c("0.5 %", "99.5 %"))
})

test_that("as.data.frame gives the CSV rows, with the groups' own labels", {
  fit <- example_fit()
  rows <- as.data.frame(fit, section = "B")
  expect_identical(unique(rows$section), "B")
  pooled <- rows[rows$block == "pooled" & rows$model == "random", ]
  expect_identical(pooled$group, c("", "ducks", "fowl", "seabirds"))
  expect_identical(pooled$mean[2], fit$results$sectionB$pooled$random$groups[[1]]$mean)
  expect_identical(nrow(as.data.frame(fit)), nrow(fit$tables))
})

test_that("print shows the report's tables and the group labels; summary every section", {
  fit <- example_fit()
  shown <- capture.output(print(fit))
  report <- lines_of(fit$report)
  expect_identical(shown[1], "  PHYLOGENY SUMMARY.")
  first <- match("RESULTS SECTION A. Traditional meta-analysis.", shown)
  last <- match("  Note. Lowest AIC is best fit.", shown)
  expect_identical(shown[first:last], report[match(shown[first], report):match(shown[last],
                                                                                report)])
  expect_false(any(grepl("Press any key", shown)))
  expect_identical(tail(shown, 1), "  Groups: 1 = ducks, 2 = fowl, 3 = seabirds")
  expect_identical(capture.output(print(fit, full = TRUE))[seq_along(report)], report)
  brief <- capture.output(summary(fit))
  expect_true(all(paste("Section", c("A.", "B.", "C.")) %in% substr(brief, 1, 10)))
})

test_that("plot draws the forest plot and saves the program's own drawing", {
  fit <- example_fit()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  rows <- plot(fit)
  expect_identical(sum(rows$kind == "study"), 20L)
  expect_identical(sum(rows$kind == "pooled"), 4L * (3L + 1L))
  svg <- tempfile(fileext = ".svg")
  on.exit(unlink(svg), add = TRUE)
  plot(fit, file = svg)
  expect_identical(readChar(svg, file.size(svg), useBytes = TRUE), fit$svg)
})

# The orchard plot's rows on the Moura et al. fixture from metafor's rma.mv and predict():
# each level's prediction, its SE and the prediction interval's √(SE² + Σσ²), with the other
# moderators at their mean (year) or reference level (field "no"); the intercept-only model for
# continuous moderators alone. Prints the rows of tests/outputs/orchard_plot_test.cpp's table.
# Run: OPENBLAS_NUM_THREADS=1 Rscript tests/oracle/orchard_plot_oracle.R
suppressMessages({library(metafor); library(ape)})
d <- read.csv("tests/data/multilevel_moura_moderators.csv")
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
d$phylo <- d$species
d$obs <- seq_len(nrow(d))
R <- list(phylo = vcv(tree, corr = TRUE))
random <- list(~1 | phylo, ~1 | species, ~1 | study, ~1 | obs)
levels <- sort(unique(d$dimensions))
indicators <- diag(length(levels))[, -1, drop = FALSE]
rows <- function(mods, newmods, labels) {
  fit <- rma.mv(yi, vi, mods = mods, random = random, R = R, data = d)
  p <- if (is.null(newmods)) predict(fit) else predict(fit, newmods = newmods)
  piSd <- (p$pi.ub - p$pred) / qnorm(0.975)
  cat(sprintf("      {\"%s\", %.15g, %.15g, %.15g},\n", labels, p$pred, p$se, piSd), sep = "")
}
rows(~ dimensions, indicators, levels)
rows(~ dimensions + field, cbind(indicators, 0), levels)
rows(~ year + dimensions, cbind(mean(d$year), indicators), levels)
rows(~ 1, NULL, "Overall")

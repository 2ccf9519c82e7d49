# Reference figures for section D on the Moura et al. (2021) fixture, from metafor's rma.mv:
# the four-level phylogenetic multilevel model (phylogeny, species, study, observation), REML,
# with metafor's default optimiser settings (tighter ones stop nlminb short of convergence).
# Writes tests/data/multilevel_moura_oracle.txt. Takes several minutes (dense O(k^3) fits).
# Run from the repository's top: Rscript tests/oracle/multilevel_moura_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
})
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
dat <- read.csv("tests/data/multilevel_moura_data.csv", colClasses = c("character", "numeric",
                                                                       "numeric", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
A <- vcv(tree, corr = TRUE)
seconds <- system.time(
  fit <- rma.mv(yi, vi, random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
                R = list(phylo = A), data = dat, method = "REML"))[["elapsed"]]
lines <- c(
  sprintf("seconds %.1f", seconds),
  sprintf("logLik %.15g", as.numeric(logLik(fit))),
  sprintf("sigma2 %s", paste(sprintf("%.15g", fit$sigma2), collapse = " ")),
  sprintf("beta %.15g", as.numeric(fit$b)),
  sprintf("se %.15g", fit$se),
  sprintf("QE %.15g", fit$QE),
  sprintf("AIC %.15g", AIC(fit)),
  sprintf("BIC %.15g", BIC(fit)),
  sprintf("AICc %.15g", fitstats(fit)[["AICc:", 1]]))
writeLines(lines, "tests/data/multilevel_moura_oracle.txt")
writeLines(lines)

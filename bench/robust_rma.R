# metafor's side of bench/robust.py on the Moura et al. (2021) fixture: V from vcalc (rho within
# studies), the fit with rma.mv, then the cluster-robust tests by study: robust() (CR1) for the
# four-level phylogenetic model, clubSandwich's coef_test (CR2) for the CHE model (study and
# observation levels). Prints one line per model: seconds (V, fit, robust) and the robust SEs.
# Usage: OPENBLAS_NUM_THREADS=1 Rscript bench/robust_rma.R TREE DATA RHO
suppressMessages({
  library(metafor)
  library(ape)
  library(clubSandwich)
})
args <- commandArgs(trailingOnly = TRUE)
tree <- read.tree(args[1])
dat <- read.csv(args[2])
rho <- as.numeric(args[3])
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
report <- function(label, seconds, se) {
  cat(sprintf("%s: %.2f s; robust se %s\n", label, seconds,
              paste(sprintf("%.6f", se), collapse = " ")))
}
seconds <- system.time({
  A <- vcv(tree, corr = TRUE)
  V <- vcalc(vi, cluster = study, obs = obs, rho = rho, data = dat)
  fit <- rma.mv(yi, V, random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
                R = list(phylo = A), data = dat, method = "REML")
  r <- robust(fit, cluster = dat$study)
})[["elapsed"]]
report("rma.mv phylogeny CR1", seconds, r$se)
seconds <- system.time({
  V <- vcalc(vi, cluster = study, obs = obs, rho = rho, data = dat)
  che <- rma.mv(yi, V, random = list(~ 1 | study, ~ 1 | obs), data = dat, method = "REML")
  ct <- coef_test(che, vcov = "CR2", cluster = dat$study)
})[["elapsed"]]
report("rma.mv CHE CR2", seconds, ct$SE)

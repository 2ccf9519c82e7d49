# metafor's rma.mv on a data set written by `multilevel --write TREE DATA`: the four-level REML
# fit of section D (phylogeny, species, study, observation), timed, for the side-by-side figures
# of bench/multilevel.sh. Prints: seconds, log-likelihood, variances.
# Usage: Rscript bench/multilevel_rma.R TREE DATA
suppressMessages({
  library(metafor)
  library(ape)
})
args <- commandArgs(trailingOnly = TRUE)
tree <- read.tree(args[1])
dat <- read.csv(args[2], colClasses = c("character", "numeric", "numeric", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
seconds <- system.time({
  A <- vcv(tree, corr = TRUE)
  fit <- rma.mv(yi, vi, random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
                R = list(phylo = A), data = dat, method = "REML")
})[["elapsed"]]
cat(sprintf("rma.mv k %d fit %.3f s; logLik %.6f; sigma2 %s\n", nrow(dat), seconds,
            as.numeric(logLik(fit)), paste(sprintf("%.5f", fit$sigma2), collapse = " ")))

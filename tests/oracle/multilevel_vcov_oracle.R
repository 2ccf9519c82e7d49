# Reference covariance matrices Cov(beta) of section D's coefficients from metafor's rma.mv
# (vcov), on the crossed set of multilevel_oracle.R with one coefficient per group (the cell
# means, ~ 0 + group), REML and ML, and on the Moura et al. (2021) fixture by ML (overall mean,
# with its 95% prediction interval, which takes the exact normal quantile).
# Writes tests/data/multilevel_vcov_oracle.txt: "<set> <method> vcov" and the p x p matrix
# row-major; "moura ML prediction" and the interval's two ends. Takes a few minutes (the Moura fit is dense). Run from the repository's top:
#   Rscript tests/oracle/multilevel_vcov_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
})
lines <- character(0)
record <- function(set, method, res) {
  lines <<- c(lines, paste(set, method, "vcov", paste(sprintf("%.15g", t(vcov(res))),
                                                     collapse = " ")))
}
tree <- read.tree("tests/data/multilevel_crossed_tree.nwk")
dat <- read.csv("tests/data/multilevel_crossed_data.csv",
                colClasses = c("character", "numeric", "numeric", "integer", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
dat$group <- factor(dat$group)
A <- vcv(tree, corr = TRUE)
for (method in c("REML", "ML")) {
  record("crossed", method,
         rma.mv(yi, vi, mods = ~ 0 + group,
                random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
                R = list(phylo = A), data = dat, method = method))
}
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
dat <- read.csv("tests/data/multilevel_moura_data.csv",
                colClasses = c("character", "numeric", "numeric", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
res <- rma.mv(yi, vi, random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
              R = list(phylo = vcv(tree, corr = TRUE)), data = dat, method = "ML")
record("moura", "ML", res)
lines <- c(lines, sprintf("moura ML prediction %.15g %.15g", predict(res)$pi.lb, predict(res)$pi.ub))
writeLines(lines, "tests/data/multilevel_vcov_oracle.txt")
writeLines(lines)

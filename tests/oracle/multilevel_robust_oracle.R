# Reference figures for section D's cluster-robust inference, clustered by study, from metafor's
# rma.mv (REML) with robust(fit, cluster = study) for CR1 and clubSandwich's coef_test and
# Wald_test (test = "HTZ") for CR2, on the Moura et al. (2021) fixture:
#   phylo   every level, mods ~ dimensions + year: CR1 (CR2 is not defined with a phylogeny)
#   che     study and observation levels with V = vcalc(vi, cluster = study, obs = obs,
#           rho = 0.5), the mean and mods ~ dimensions + year: CR1 and CR2
#   cross   study and observation levels with V diagonal, mods ~ dimensions: CR2
# Writes tests/data/multilevel_robust_oracle.txt: "<model> <figure> <values>". Takes several
# minutes (dense fits of 1828 effects). Run from the repository's top:
#   OPENBLAS_NUM_THREADS=1 Rscript tests/oracle/multilevel_robust_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
  library(clubSandwich)
  library(parallel)
})
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
A <- vcv(tree, corr = TRUE)
dat <- read.csv("tests/data/multilevel_moura_moderators.csv",
                colClasses = c("character", "numeric", "numeric", "character", "numeric",
                               "character", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
V <- vcalc(vi, cluster = study, obs = obs, rho = 0.5, data = dat)
jobs <- list(
  list(name = "phylo mods", mods = ~ dimensions + year, V = dat$vi, phylo = TRUE),
  list(name = "che mean", mods = ~ 1, V = V, phylo = FALSE),
  list(name = "che mods", mods = ~ dimensions + year, V = V, phylo = FALSE),
  list(name = "cross mods", mods = ~ dimensions, V = dat$vi, phylo = FALSE))
lines <- mclapply(jobs, function(job) {
  out <- character()
  put <- function(key, x) out <<- c(out, paste(job$name, key,
                                               paste(sprintf("%.15g", x), collapse = " ")))
  m <- if (job$phylo) {
    rma.mv(yi, job$V, mods = job$mods, data = dat, R = list(phylo = A),
           random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs))
  } else {
    rma.mv(yi, job$V, mods = job$mods, data = dat, random = list(~ 1 | study, ~ 1 | obs))
  }
  put("logLik", logLik(m))
  put("beta", m$b)
  r <- robust(m, cluster = dat$study)
  put("CR1 se", r$se)
  put("CR1 p", r$pval)
  put("CR1 df", r$ddf)
  put("CR1 lower", r$ci.lb)
  put("CR1 upper", r$ci.ub)
  if (m$p > 1) put("CR1 F", c(r$QM, r$QMdf, r$QMp))
  if (!job$phylo) {
    ct <- coef_test(m, vcov = "CR2", cluster = dat$study)
    put("CR2 se", ct$SE)
    put("CR2 df", ct$df_Satt)
    put("CR2 p", ct$p_Satt)
    if (m$p > 1) {
      w <- Wald_test(m, constraints = constrain_zero(2:m$p), vcov = "CR2",
                     cluster = dat$study, test = "HTZ")
      put("CR2 F", c(w$Fstat, w$df_num, w$df_denom, w$p_val))
    }
  }
  out
}, mc.cores = 4)
lines <- unlist(lines)
writeLines(lines, "tests/data/multilevel_robust_oracle.txt")
writeLines(lines)

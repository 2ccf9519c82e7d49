# Reference figures for section D's t tests (--test t with --dfs residual and contain) and for
# fits of chosen levels (--levels), from metafor's rma.mv (REML) on the Moura et al. (2021)
# fixtures. The t tests take the variances of the z fit, which they leave as they are.
# Writes tests/data/multilevel_tests_levels_oracle.txt: "<key> <values>". Takes several
# minutes (dense fits). Run from the repository's top:
#   Rscript tests/oracle/multilevel_tests_levels_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
  library(parallel)
})
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
A <- vcv(tree, corr = TRUE)
dat <- read.csv("tests/data/multilevel_moura_moderators.csv",
                colClasses = c("character", "numeric", "numeric", "character", "numeric",
                               "character", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
terms <- list(phylogeny = ~ 1 | phylo, species = ~ 1 | species, study = ~ 1 | study,
              observation = ~ 1 | obs)
fit <- function(levels, mods = ~ 1, ...) {
  rma.mv(yi, vi, mods = mods, random = unname(terms[levels]),
         R = if ("phylogeny" %in% levels) list(phylo = A) else NULL, data = dat,
         method = "REML", ...)
}
all <- names(terms)
jobs <- list(
  list(name = "mods", levels = all, mods = ~ dimensions + year),
  list(name = "mean", levels = all, mods = ~ 1),
  list(name = "levels study,observation", levels = c("study", "observation"), mods = ~ 1),
  list(name = "levels phylogeny,species,observation",
       levels = c("phylogeny", "species", "observation"), mods = ~ 1),
  list(name = "levels species,study", levels = c("species", "study"), mods = ~ 1))
lines <- mclapply(jobs, function(job) {
  out <- character()
  put <- function(key, x) out <<- c(out, paste(job$name, key,
                                               paste(sprintf("%.15g", x), collapse = " ")))
  m <- fit(job$levels, job$mods)
  put("logLik", logLik(m))
  put("sigma2", m$sigma2)
  put("beta", m$b)
  put("se", m$se)
  if (!startsWith(job$name, "levels")) {
    for (dfs in c("residual", "contain")) {
      t <- fit(job$levels, job$mods, sigma2 = m$sigma2, test = "t", dfs = dfs)
      key <- function(k) paste(dfs, k)
      put(key("se"), t$se)
      put(key("t"), t$zval)
      put(key("df"), t$ddf)
      put(key("p"), t$pval)
      put(key("lower"), t$ci.lb)
      put(key("upper"), t$ci.ub)
      if (t$p > 1) {
        put(key("F"), c(t$QM, t$QMdf, t$QMp))
      } else {
        pr <- predict(t)
        put(key("prediction"), c(pr$pi.lb, pr$pi.ub))
      }
    }
  }
  out
}, mc.cores = 4)
lines <- unlist(lines)
writeLines(lines, "tests/data/multilevel_tests_levels_oracle.txt")
writeLines(lines)

# Reference figures for section D with correlated sampling errors, from metafor's rma.mv with
# the sampling covariance V as a matrix:
#   moura   the Moura et al. (2021) fixture, V = vcalc(vi, cluster = study, obs = obs,
#           rho = 0.5), REML (several minutes: dense fits of 1828 effects)
#   shared  a synthetic set of 30 species, studies nested in species, effects of one study
#           sharing a control covary by the control's term (column cv), REML and ML; written to
#           tests/data/multilevel_shared_{tree.nwk,data.csv}
#   crossed the crossed set of multilevel_oracle.R (studies spanning species), rho = -0.2, REML,
#           a mean per group
# Writes tests/data/multilevel_sampling_oracle.txt: "<set> <method> <figure> values" (the moura
# lines, with "moura" given, to tests/data/multilevel_sampling_moura.txt).
# Run from the repository's top with OPENBLAS_NUM_THREADS=1:
#   Rscript tests/oracle/multilevel_sampling_oracle.R [moura]
suppressMessages({
  library(metafor)
  library(ape)
})
args <- commandArgs(trailingOnly = TRUE)
lines <- character(0)
record <- function(set, method, fit, seconds = NA) {
  put <- function(name, x) {
    lines <<- c(lines, paste(set, method, name, paste(sprintf("%.15g", x), collapse = " ")))
  }
  put("logLik", as.numeric(logLik(fit)))
  put("sigma2", fit$sigma2)
  put("beta", as.numeric(fit$b))
  put("se", fit$se)
  put("QE", fit$QE)
  if (!is.na(seconds)) put("seconds", seconds)
}
levels4 <- list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs)

# The shared-control set.
set.seed(20230517)
n <- 30
tree <- rcoal(n)
tree$tip.label <- paste0("sp_", seq_len(n))
write.tree(tree, "tests/data/multilevel_shared_tree.nwk", digits = 17)
rows <- list()
for (s in seq_len(n)) {
  for (st in seq_len(sample(1:2, 1))) {
    b <- sample(1:4, 1)
    control <- sample(c("c1", "c2"), b, replace = TRUE)
    cv <- ifelse(control == "c1", runif(1, 0.005, 0.02), runif(1, 0.005, 0.02))
    vi <- cv + runif(b, 0.01, 0.06)
    rows[[length(rows) + 1]] <- data.frame(species = paste0("sp_", s),
                                           study = paste0("st", s, "_", st), control = control,
                                           cv = cv, vi = vi)
  }
}
dat <- do.call(rbind, rows)
k <- nrow(dat)
A <- vcv(tree, corr = TRUE)
u <- as.vector(t(chol(A)) %*% rnorm(n, sd = sqrt(0.1)))
dat$yi <- 0.3 + u[match(dat$species, tree$tip.label)] + rnorm(k, sd = sqrt(dat$vi + 0.02))
dat <- dat[, c("species", "yi", "vi", "study", "control", "cv")]
write.csv(transform(dat, yi = sprintf("%.17g", yi), vi = sprintf("%.17g", vi),
                    cv = sprintf("%.17g", cv)),
          "tests/data/multilevel_shared_data.csv", row.names = FALSE, quote = FALSE)
dat <- read.csv("tests/data/multilevel_shared_data.csv")
dat$phylo <- dat$species
dat$obs <- seq_len(k)
V <- diag(dat$vi)
for (i in seq_len(k)) for (j in seq_len(k)) {
  if (i != j && dat$study[i] == dat$study[j] && dat$control[i] == dat$control[j]) V[i, j] <- dat$cv[i]
}
for (method in c("REML", "ML")) {
  record("shared", method, rma.mv(yi, V, random = levels4, R = list(phylo = A), data = dat,
                                  method = method))
}

# The crossed set, rho = -0.2 within studies that span species.
tree <- read.tree("tests/data/multilevel_crossed_tree.nwk")
dat <- read.csv("tests/data/multilevel_crossed_data.csv",
                colClasses = c("character", "numeric", "numeric", "integer", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
V <- vcalc(vi, cluster = study, obs = obs, rho = -0.2, data = dat)
dat$group <- factor(dat$group)
record("crossed", "REML", rma.mv(yi, V, mods = ~ 0 + group, random = levels4, R = list(phylo = vcv(tree, corr = TRUE)),
                                 data = dat, method = "REML"))

if ("moura" %in% args) {
  tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
  dat <- read.csv("tests/data/multilevel_moura_data.csv",
                  colClasses = c("character", "numeric", "numeric", "character"))
  dat$phylo <- dat$species
  dat$obs <- seq_len(nrow(dat))
  seconds <- system.time({
    V <- vcalc(vi, cluster = study, obs = obs, rho = 0.5, data = dat)
    fit <- rma.mv(yi, V, random = levels4, R = list(phylo = vcv(tree, corr = TRUE)), data = dat,
                  method = "REML")
  })[["elapsed"]]
  small <- lines
  lines <- character(0)
  record("moura", "REML", fit, seconds)
  writeLines(lines, "tests/data/multilevel_sampling_moura.txt")
  lines <- small
}
writeLines(lines, "tests/data/multilevel_sampling_oracle.txt")
writeLines(lines)

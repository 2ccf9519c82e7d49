# Reference figures for section D's evolution models on the Moura et al. (2021) fixture, from
# metafor's rma.mv with the phylogeny level's correlation built by hand from ape's tree: λ scales
# the off-diagonal shared paths, κ raises each branch length to its power, δ each node height,
# and OU gives exp(−α·d_ij) from the path lengths. REML throughout. Writes
# tests/data/multilevel_evolution_oracle.txt: the log-likelihood and variances at fixed values of
# each parameter ("fixed"), and the profile maxima of κ and α by optimize ("profile"), with
# the seconds and fits they took.
# Takes about half an hour (dense O(k^3) fits of a minute each).
# Run from the repository's top: Rscript tests/oracle/multilevel_evolution_oracle.R [fixed|kappa|OU]
# (ORACLE_OUT names another file, so that the two parts may run at once).
suppressMessages({
  library(metafor)
  library(ape)
})
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
dat <- read.csv("tests/data/multilevel_moura_data.csv", colClasses = c("character", "numeric",
                                                                       "numeric", "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
heights <- node.depth.edgelength(tree)

correlation <- function(model, theta) {
  t <- tree
  if (model == "lambda") {
    C <- vcv(tree)
    d <- diag(C)
    C <- theta * C
    diag(C) <- d
    return(cov2cor(C))
  }
  if (model == "kappa") {
    t$edge.length <- t$edge.length^theta
  } else if (model == "delta") {
    h <- heights^theta
    t$edge.length <- h[t$edge[, 2]] - h[t$edge[, 1]]
  } else if (model == "OU") {
    return(exp(-theta * cophenetic(tree))[tree$tip.label, tree$tip.label])
  }
  cov2cor(vcv(t))
}

fit <- function(model, theta) {
  rma.mv(yi, vi, random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
         R = list(phylo = correlation(model, theta)), data = dat, method = "REML")
}

line <- function(label, model, theta, f) {
  sprintf("%s %s %.15g logLik %.15g sigma2 %s beta %.15g", label, model, theta,
          as.numeric(logLik(f)), paste(sprintf("%.15g", f$sigma2), collapse = " "),
          as.numeric(f$b))
}

what <- commandArgs(trailingOnly = TRUE)
what <- if (length(what) == 0) c("fixed", "kappa", "OU") else what
out <- Sys.getenv("ORACLE_OUT", "tests/data/multilevel_evolution_oracle.txt")
lines <- if (file.exists(out)) readLines(out) else character()
if ("fixed" %in% what) {
  lines <- lines[!startsWith(lines, "fixed ")]
  # OU also at the program's α̂ (27.4667): rma.mv's own profile of α stops where nlminb does
  # not converge, at large α where σ²_species runs to 0.
  for (case in list(list("lambda", 0.5), list("kappa", 0.5), list("delta", 2), list("OU", 1),
                    list("OU", 27.4666956667184))) {
    lines <- c(lines, line("fixed", case[[1]], case[[2]], fit(case[[1]], case[[2]])))
    writeLines(lines, out)
  }
}
# The profile maximum of κ on [1e-6, 3] and of α on ln(1 + α) ∈ [0, ln 301] (α·T ≤ 300, T = 1).
for (model in intersect(c("kappa", "OU"), what)) {
  lines <- lines[!startsWith(lines, paste0("profile ", model, " "))]
  theta <- if (model == "OU") function(u) expm1(u) else function(u) u
  range <- if (model == "OU") c(0, log(301)) else c(1e-6, 3)
  evaluations <- 0
  profile <- function(u) {
    evaluations <<- evaluations + 1
    tryCatch(as.numeric(logLik(fit(model, theta(u)))), error = function(e) -Inf)
  }
  seconds <- system.time(best <- optimize(profile, range, maximum = TRUE, tol = 1e-6))
  f <- fit(model, theta(best$maximum))
  lines <- c(lines, paste(line("profile", model, theta(best$maximum), f),
                          sprintf("seconds %.1f evaluations %d", seconds[["elapsed"]],
                                  as.integer(evaluations))))
  writeLines(lines, out)
}
writeLines(lines)

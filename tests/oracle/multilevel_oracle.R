# Reference figures for section D from metafor's rma.mv, an independent dense computation, on
# small synthetic data sets simulated from the phylogenetic multilevel model:
#   nested   an ultrametric tree of 24 species, 1-5 effects each, every study within one species
#   crossed  a tree that is not ultrametric, 20 species, studies within and across species,
#            two groups as a categorical moderator
# For each set it writes the tree (tests/data/multilevel_<set>_tree.nwk, 17 significant digits)
# and the data (tests/data/multilevel_<set>_data.csv), reads them back, and fits REML and ML with
# the four levels (phylogeny, species, study, observation), recording in
# tests/data/multilevel_oracle.txt: the log-likelihood, the variances, the coefficients and their
# standard errors, Q_E and Q_M, AIC, BIC and AICc, the 95% profile intervals of the variances
# (confint), and the log-likelihood at fixed variances.
#   Rscript tests/oracle/multilevel_oracle.R            writes the fixtures and the figures
#   Rscript tests/oracle/multilevel_oracle.R --compare  recomputes from the fixtures and fails
#                                                       when a figure differs (about 30 s)
# Run from the repository's top.
suppressMessages({
  library(metafor)
  library(ape)
})
args <- commandArgs(trailingOnly = TRUE)
compare <- "--compare" %in% args
data_dir <- "tests/data"
fixed_sigma2 <- c(0.08, 0.03, 0.02, 0.01)

simulate <- function(set) {
  set.seed(if (set == "nested") 20100411 else 20220305)
  n <- if (set == "nested") 24 else 20
  tree <- if (set == "nested") rcoal(n) else rtree(n)
  tree$tip.label <- paste0("sp_", seq_len(n))
  A <- vcv(tree, corr = TRUE)
  phylo <- as.vector(t(chol(A)) %*% rnorm(n, sd = sqrt(0.1)))
  species_effect <- rnorm(n, sd = sqrt(0.05))
  counts <- sample(1:5, n, replace = TRUE)
  species <- rep(seq_len(n), counts)
  k <- length(species)
  # Studies: each species' effects in one or two studies of its own ...
  study <- character(k)
  for (s in seq_len(n)) {
    rows <- which(species == s)
    split <- if (length(rows) > 2 && runif(1) < 0.5) 2 else 1
    study[rows] <- paste0("study ", s, "-", ((seq_along(rows) - 1) %% split) + 1)
  }
  # ... and, in the crossed set, three studies spanning two or three species each.
  if (set == "crossed") {
    for (j in 1:3) {
      chosen <- sample(seq_len(n), 1 + j %% 2 + 1)
      for (s in chosen) {
        rows <- which(species == s)
        study[rows[1]] <- paste0("multi-species \"", j, "\", part")
      }
    }
  }
  study_ids <- as.integer(factor(study))
  study_effect <- rnorm(max(study_ids), sd = sqrt(0.03))
  group <- if (set == "crossed") ifelse(seq_len(k) %% 3 == 0, 2L, 1L) else rep(1L, k)
  vi <- round(runif(k, 0.005, 0.08), 4)
  yi <- 0.3 + 0.2 * (group == 2) + phylo[species] + species_effect[species] +
    study_effect[study_ids] + rnorm(k, sd = sqrt(0.02)) + rnorm(k, sd = sqrt(vi))
  write.tree(tree, file = file.path(data_dir, paste0("multilevel_", set, "_tree.nwk")),
             digits = 17)
  quoted <- paste0("\"", gsub("\"", "\"\"", study), "\"")
  writeLines(c("species,yi,vi,group,study",
               paste(tree$tip.label[species], sprintf("%.17g", yi), sprintf("%.17g", vi), group,
                     quoted, sep = ",")),
             file.path(data_dir, paste0("multilevel_", set, "_data.csv")))
}

read_set <- function(set) {
  tree <- read.tree(file.path(data_dir, paste0("multilevel_", set, "_tree.nwk")))
  dat <- read.csv(file.path(data_dir, paste0("multilevel_", set, "_data.csv")),
                  colClasses = c("character", "numeric", "numeric", "integer", "character"))
  dat$phylo <- dat$species
  dat$obs <- seq_len(nrow(dat))
  dat$group <- factor(dat$group)
  list(tree = tree, dat = dat, A = vcv(tree, corr = TRUE))
}

fit <- function(d, method, sigma2 = NA) {
  mods <- if (nlevels(d$dat$group) > 1) ~ group else ~ 1
  rma.mv(yi, vi, mods = mods,
         random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
         R = list(phylo = d$A), data = d$dat, method = method, sigma2 = rep(sigma2, 4)[1:4])
}

figures <- function(set) {
  d <- read_set(set)
  out <- character(0)
  line <- function(key, values) {
    out <<- c(out, paste(set, key, paste(sprintf("%.15g", values), collapse = " ")))
  }
  for (method in c("REML", "ML")) {
    res <- fit(d, method)
    line(paste(method, "logLik"), as.numeric(logLik(res)))
    line(paste(method, "sigma2"), res$sigma2)
    # Cell means (one per group) from the intercept-and-contrast coding.
    b <- as.numeric(res$b)
    if (length(b) > 1) {
      means <- c(b[1], b[1] + b[2])
      ses <- c(sqrt(res$vb[1, 1]), sqrt(res$vb[1, 1] + res$vb[2, 2] + 2 * res$vb[1, 2]))
    } else {
      means <- b
      ses <- res$se
    }
    line(paste(method, "beta"), means)
    line(paste(method, "se"), ses)
    line(paste(method, "QE"), res$QE)
    line(paste(method, "QM"), if (length(b) > 1) res$QM else NA)
    line(paste(method, "AIC"), AIC(res))
    line(paste(method, "BIC"), BIC(res))
    line(paste(method, "AICc"), fitstats(res)[["AICc:", 1]])
    if (method == "REML") {
      for (j in 1:4) {
        ci <- confint(res, sigma2 = j, control = list(tol = 1e-10))
        line(paste(method, paste0("ci", j)), ci$random[1, 2:3])
      }
      pred <- predict(res)
      if (length(b) == 1) {
        line(paste(method, "prediction"), c(pred$pi.lb, pred$pi.ub))
      }
    }
    line(paste(method, "fixed"), as.numeric(logLik(fit(d, method, fixed_sigma2))))
  }
  out
}

reference <- file.path(data_dir, "multilevel_oracle.txt")
if (!compare) {
  simulate("nested")
  simulate("crossed")
}
lines <- c(paste("all fixed sigma2", paste(fixed_sigma2, collapse = " ")),
           figures("nested"), figures("crossed"))
if (compare) {
  # Equal keys, and numbers equal to 1e-6 relative or 1e-8 absolute: the optimiser's path, and
  # with it the last digits and a variance left a hair above its boundary, moves with the
  # number of BLAS threads.
  stored <- readLines(reference)
  split <- function(l) strsplit(l, " ", fixed = TRUE)[[1]]
  same <- length(stored) == length(lines)
  for (i in seq_len(min(length(stored), length(lines)))) {
    a <- split(stored[i])
    b <- split(lines[i])
    na <- suppressWarnings(as.numeric(a[-(1:3)]))
    nb <- suppressWarnings(as.numeric(b[-(1:3)]))
    ok <- identical(a[1:3], b[1:3]) && length(na) == length(nb) &&
      all(is.na(na) == is.na(nb)) &&
      all(abs(na - nb) <= 1e-6 * abs(na) + 1e-8, na.rm = TRUE)
    if (!ok) {
      cat("stored:  ", stored[i], "\ncomputed:", lines[i], "\n")
      same <- FALSE
    }
  }
  if (!same) {
    quit(status = 1)
  }
  cat("all figures as stored\n")
} else {
  writeLines(lines, reference)
}

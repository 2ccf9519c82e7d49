# Reference figures for section D's fits of every subset of four moderators (--all-subsets) on
# the Moura et al. (2021) data, from metafor's rma.mv by ML (phylogeny, species, study and
# observation levels), with each model's log-likelihood, AICc, coefficients and their SEs.
# Writes tests/data/multilevel_moura_subsets.csv (the fixture: the moderators' fixture with the
# pooled-data column) and tests/data/multilevel_subsets_oracle.txt, one line a model:
# "<terms joined by +, or 1> <logLik> <AICc> <k> <n> <beta...> | <se...>". Takes several
# minutes (dense fits, four at a time). Run from the repository's top:
#   OPENBLAS_NUM_THREADS=1 Rscript tests/oracle/multilevel_subsets_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
  library(parallel)
})
dat <- escalc(measure = "ZCOR", ri = ri, ni = ni, data = dat.moura2021$dat)
quoted <- paste0("\"", gsub("\"", "\"\"", dat$study.id), "\"")
writeLines(c("species,yi,vi,study,year,dimensions,field,pooled",
             paste(dat$species.id, sprintf("%.17g", dat$yi), sprintf("%.17g", dat$vi), quoted,
                   dat$publication.year, dat$trait.dimensions, dat$field.collection,
                   dat$pooled.data, sep = ",")),
           "tests/data/multilevel_moura_subsets.csv")
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
A <- vcv(tree, corr = TRUE)
dat$phylo <- dat$species.id
dat$sp <- dat$species.id
dat$obs <- seq_len(nrow(dat))
dat$year <- dat$publication.year
dat$dimensions <- dat$trait.dimensions
dat$field <- dat$field.collection
dat$pooled <- dat$pooled.data
random <- list(~ 1 | phylo, ~ 1 | sp, ~ 1 | study.id, ~ 1 | obs)
terms <- c("year", "dimensions", "field", "pooled")
subsets <- unlist(lapply(0:length(terms), function(m) combn(length(terms), m, simplify = FALSE)),
                  recursive = FALSE)
lines <- mclapply(subsets, function(s) {
  mods <- if (length(s) == 0) ~ 1 else reformulate(terms[s])
  m <- rma.mv(yi, vi, mods = mods, random = random, R = list(phylo = A), data = dat,
              method = "ML")
  k <- m$p + sum(!m$vc.fix$sigma2)
  paste(if (length(s) == 0) "1" else paste(terms[s], collapse = "+"),
        sprintf("%.15g", as.numeric(logLik(m))), sprintf("%.15g", fitstats(m)[["AICc:", 1]]),
        k, m$k, paste(sprintf("%.15g", as.numeric(m$b)), collapse = " "), "|",
        paste(sprintf("%.15g", m$se), collapse = " "))
}, mc.cores = 4)
writeLines(unlist(lines), "tests/data/multilevel_subsets_oracle.txt")
writeLines(unlist(lines))

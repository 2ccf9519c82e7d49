# Reference figures for section D's leave-one-out refits on the crossed fixture, from
# metafor's rma.mv (REML; group means, phylogeny, species, study and observation levels),
# each refit on the tree pruned by ape's drop.tip. Prints lines "<what> <estimate> <sigma2>"
# for the full fit, without species sp_3, without study "study 1-2" and without the clade
# (sp_1, sp_2); then Cook's distances of records 1-6 and 30-35 (cooks.distance with the
# variances re-estimated). Run from the repository's top: Rscript tests/oracle/multilevel_leave_one_out_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
})
tree <- read.tree("tests/data/multilevel_crossed_tree.nwk")
dat <- read.csv("tests/data/multilevel_crossed_data.csv",
                colClasses = c("character", "numeric", "numeric", "character", "character"))
fit <- function(d) {
  t <- drop.tip(tree, setdiff(tree$tip.label, unique(d$species)))
  d$phylo <- d$species
  d$obs <- seq_len(nrow(d))
  m <- rma.mv(yi, vi, mods = ~ 0 + group,
              random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
              R = list(phylo = vcv(t, corr = TRUE)), data = d, method = "REML")
  sprintf("%.10g %.10g", m$b[1], m$sigma2[1])
}
writeLines(c(paste("full", fit(dat)),
             paste("species:sp_3", fit(dat[dat$species != "sp_3", ])),
             paste("study:study_1-2", fit(dat[dat$study != "study 1-2", ])),
             paste("clade:sp_1..sp_2", fit(dat[!(dat$species %in% c("sp_1", "sp_2")), ]))))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
full <- rma.mv(yi, vi, mods = ~ 0 + group,
               random = list(~ 1 | phylo, ~ 1 | species, ~ 1 | study, ~ 1 | obs),
               R = list(phylo = vcv(tree, corr = TRUE)), data = dat, method = "REML")
cd <- cooks.distance(full, reestimate = TRUE)
writeLines(paste("cooks", paste(sprintf("%.10g", cd[c(1:6, 30:35)]), collapse = " ")))

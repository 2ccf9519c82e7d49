# Reference figures for section D's moderators and bias tests on the Moura et al. (2021) data,
# from metafor's rma.mv (REML; phylogeny, species, study and observation levels).
# Writes tests/data/multilevel_moura_moderators.csv (the fixture: Fisher's z of r, 1/(n - 3),
# with the publication year and two categorical moderators) and
# tests/data/multilevel_moura_moderators_oracle.txt. Takes several minutes (dense fits).
# Run from the repository's top: Rscript tests/oracle/multilevel_moderators_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
})
dat <- escalc(measure = "ZCOR", ri = ri, ni = ni, data = dat.moura2021$dat)
quoted <- paste0("\"", gsub("\"", "\"\"", dat$study.id), "\"")
writeLines(c("species,yi,vi,study,year,dimensions,field",
             paste(dat$species.id, sprintf("%.17g", dat$yi), sprintf("%.17g", dat$vi), quoted,
                   dat$publication.year, dat$trait.dimensions, dat$field.collection, sep = ",")),
           "tests/data/multilevel_moura_moderators.csv")
tree <- read.tree("tests/data/multilevel_moura_tree.nwk")
dat$phylo <- dat$species.id
dat$sp <- dat$species.id
dat$obs <- seq_len(nrow(dat))
dat$sei <- sqrt(dat$vi)
A <- vcv(tree, corr = TRUE)
random <- list(~ 1 | phylo, ~ 1 | sp, ~ 1 | study.id, ~ 1 | obs)
fit <- function(mods) rma.mv(yi, vi, mods = mods, random = random, R = list(phylo = A),
                             data = dat, method = "REML")
out <- character()
put <- function(name, x) out <<- c(out, sprintf("%s %s", name,
                                                paste(sprintf("%.15g", x), collapse = " ")))
dat$year <- dat$publication.year
dat$dimensions <- dat$trait.dimensions
dat$field <- dat$field.collection
m <- fit(~ year + dimensions + field)
put("mods.beta", m$b)
put("mods.se", m$se)
put("mods.sigma2", m$sigma2)
put("mods.QM", c(m$QM, m$QMdf[1]))
put("mods.QE", m$QE)
put("mods.QMdimensions", anova(m, btt = "dimensions")$QM)
eggerMods <- fit(~ year + dimensions + field + sei)
put("eggermods.beta", eggerMods$b)
put("eggermods.se", eggerMods$se)
egger <- fit(~ sei)
put("egger.beta", egger$b)
put("egger.se", egger$se)
put("egger.p", egger$pval)
peese <- fit(~ vi)
put("peese.beta", peese$b)
put("peese.se", peese$se)
lag <- fit(~ year)
put("year.beta", lag$b)
put("year.se", lag$se)
put("year.p", lag$pval)
writeLines(out, "tests/data/multilevel_moura_moderators_oracle.txt")
writeLines(out)

# Writes the Moura et al. (2021) assortative-mating data set of metadat as Sylvara reads it:
#   tests/data/multilevel_moura_tree.nwk   the tree with Grafen's branch lengths (ape's
#                                          compute.brlen, power 1), 17 significant digits
#   tests/data/multilevel_moura_data.csv   species, yi, vi, study: Fisher's z of r and 1/(n - 3)
# The published analysis takes the tree's correlation as vcv(compute.brlen(tree), corr = TRUE).
# Run from the repository's top: Rscript tests/oracle/multilevel_moura_fixture.R
suppressMessages({
  library(metafor)
  library(ape)
})
dat <- escalc(measure = "ZCOR", ri = ri, ni = ni, data = dat.moura2021$dat)
tree <- compute.brlen(dat.moura2021$tree)
tree$node.label <- NULL
write.tree(tree, file = "tests/data/multilevel_moura_tree.nwk", digits = 17)
stopifnot(identical(read.tree("tests/data/multilevel_moura_tree.nwk")$edge.length,
                    tree$edge.length))
quoted <- paste0("\"", gsub("\"", "\"\"", dat$study.id), "\"")
writeLines(c("species,yi,vi,study",
             paste(dat$species.id, sprintf("%.17g", dat$yi), sprintf("%.17g", dat$vi), quoted,
                   sep = ",")),
           "tests/data/multilevel_moura_data.csv")

# Reference figures for section D's location-scale model (--scale-mods), on data simulated on
# the nested tree (tests/data/multilevel_nested_tree.nwk) with an observation variance that is
# log-linear in a continuous column x and a two-level column habitat:
#   single level  (--levels observation) metafor's rma(yi, vi, scale = ~ ..., method = "REML")
#   multilevel    a dense REML likelihood written here, maximised by optim over ln sigma2 and
#                 gamma, V = s2p A + s2s S + s2st T + diag(v + exp(Z gamma))
# It writes tests/data/multilevel_scale_data.csv and tests/data/multilevel_scale_oracle.txt
# (one "key value" a line). Run from the repository's top with OPENBLAS_NUM_THREADS=1:
#   Rscript tests/oracle/multilevel_scale_oracle.R
suppressMessages({
  library(metafor)
  library(ape)
})
tree <- read.tree("tests/data/multilevel_nested_tree.nwk")
base <- read.csv("tests/data/multilevel_nested_data.csv", stringsAsFactors = FALSE)
set.seed(20221107)
k <- nrow(base)
x <- round(rnorm(k), 3)
habitat <- ifelse(runif(k) < 0.5, "land", "water")
A <- vcv(tree, corr = TRUE)
n <- length(tree$tip.label)
sp <- match(base$species, tree$tip.label)
phylo <- as.vector(t(chol(A)) %*% rnorm(n, sd = sqrt(0.1)))
species_effect <- rnorm(n, sd = sqrt(0.05))
gamma <- c(-3, 0.8, 1.2)
s2i <- exp(gamma[1] + gamma[2] * x + gamma[3] * (habitat == "water"))
yi <- 0.3 + phylo[sp] + species_effect[sp] + rnorm(k, sd = sqrt(s2i)) + rnorm(k, sd = sqrt(base$vi))
d <- data.frame(species = base$species, yi = sprintf("%.17g", yi), vi = base$vi, group = 1,
                study = base$study, x = x, habitat = habitat)
write.csv(d, "tests/data/multilevel_scale_data.csv", row.names = FALSE, quote = c(5, 7))
d <- read.csv("tests/data/multilevel_scale_data.csv", stringsAsFactors = FALSE)

out <- character()
put <- function(key, value) out <<- c(out, sprintf("%s %.15g", key, value))

# The single level against metafor.
for (form in c("x", "habitat")) {
  f <- if (form == "x") ~ x else ~ habitat
  fit <- rma(yi, vi, data = d, scale = f, method = "REML",
             control = list(optimizer = "optim", optmethod = "BFGS", reltol = 1e-15, maxit = 1e4))
  hom <- rma(yi, vi, data = d, method = "REML")
  put(paste0("single_", form, "_logLik"), fit$fit.stats["ll", "REML"])
  put(paste0("single_", form, "_lrt"), 2 * (fit$fit.stats["ll", "REML"] - hom$fit.stats["ll", "REML"]))
  for (j in seq_along(fit$alpha)) {
    put(paste0("single_", form, "_gamma", j - 1), fit$alpha[j])
    put(paste0("single_", form, "_se", j - 1), fit$se.alpha[j])
  }
  put(paste0("single_", form, "_mean"), fit$beta[1])
  put(paste0("single_", form, "_meanSE"), fit$se[1])
}

# The multilevel model, REML, with the levels phylogeny, species and observation.
Z <- cbind(1, d$x, d$habitat == "water")
S <- outer(d$species, d$species, "==") * 1
Ap <- A[d$species, d$species]
X <- matrix(1, k, 1)
y <- d$yi
remlLogLik <- function(theta) {
  V <- exp(theta[1]) * Ap + exp(theta[2]) * S + diag(d$vi + exp(as.vector(Z %*% theta[3:5])))
  L <- chol(V)
  Vi <- chol2inv(L)
  XtViX <- t(X) %*% Vi %*% X
  beta <- solve(XtViX, t(X) %*% Vi %*% y)
  r <- y - X %*% beta
  -0.5 * ((k - 1) * log(2 * pi) + 2 * sum(log(diag(L))) + as.numeric(determinant(XtViX)$modulus) +
            as.numeric(t(r) %*% Vi %*% r)) + 0.5 * as.numeric(determinant(t(X) %*% X)$modulus)
}
start <- c(log(0.1), log(0.05), -3, 0, 0)
opt <- optim(start, remlLogLik, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14, maxit = 1000))
opt <- optim(opt$par, remlLogLik, method = "Nelder-Mead", control = list(fnscale = -1, reltol = 1e-15, maxit = 20000))
opt <- optim(opt$par, remlLogLik, method = "BFGS", control = list(fnscale = -1, reltol = 1e-16, maxit = 1000))
H <- optimHess(opt$par, remlLogLik, control = list(fnscale = -1, ndeps = rep(1e-4, 5)))
cov <- solve(-H)
put("multi_logLik", opt$value)
put("multi_sigma2_phylogeny", exp(opt$par[1]))
put("multi_sigma2_species", exp(opt$par[2]))
for (j in 1:3) {
  put(paste0("multi_gamma", j - 1), opt$par[2 + j])
  put(paste0("multi_se", j - 1), sqrt(cov[2 + j, 2 + j]))
}
writeLines(out, "tests/data/multilevel_scale_oracle.txt")

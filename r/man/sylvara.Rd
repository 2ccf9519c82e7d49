\name{sylvara}
\alias{sylvara}
\title{Phylogenetic Meta-Analysis of Effect Sizes}
\description{
  Runs Sylvara's analyses of effect sizes on a phylogeny: a traditional meta-analysis
  (section A), a phylogenetically-independent one (section B), a comparison of the
  models (section C), and on request the phylogenetic multilevel model (section D) and the
  pooling over a sample of trees (section E), with the program's own engine.
}
\usage{
sylvara(tree, data, species = "species", effect = "effect", variance = "variance",
        group = NULL, study = NULL, multilevel = FALSE, method = "REML",
        dense = FALSE, threads = NULL, mods = NULL, scale = NULL, year = NULL,
        sensitivity = FALSE, na.action = stats::na.fail, test = "z", dfs = NULL,
        levels = NULL, rho = NULL, rho.cluster = NULL, vcov = NULL,
        robust = NULL, cluster = NULL, shared.control = NULL, control.variance = NULL,
        all_subsets = FALSE, max_terms = NULL, evolution = "BM", lambda.above.one = FALSE,
        options = character(0))
}
\arguments{
  \item{tree}{the phylogeny: an \code{\link[ape]{phylo}} object with branch lengths, or the
    path of a tree file in Newick or NEXUS notation; or a sample of trees, an
    \code{\link[ape:multiphylo]{multiPhylo}}, whose section B is pooled over the trees (section E).}
  \item{data}{a data frame with one row per study.}
  \item{species}{the species of each study: a column name as text, or an expression
    evaluated in \code{data} (a bare column name).}
  \item{effect}{the effect sizes, given in the same ways.}
  \item{variance}{the sampling variances (positive), given in the same ways; for example
    \code{variance = se^2}.}
  \item{group}{the group of each study, given in the same ways, or \code{NULL} for one group.
    Integer codes are used as they are; any other grouping (a factor, text) is numbered in the
    order of its levels, and its labels are used in every table.}
  \item{study}{the study of each effect size, for the multilevel model only.}
  \item{multilevel}{whether to fit the phylogenetic multilevel model as well (section D): to
    every row of \code{data}, with random effects of the phylogeny, the species, the study
    (with \code{study}) and the observation (when a species has several rows). Sections A to
    C use one row per species, the last one.}
  \item{method}{\code{"REML"} or \code{"ML"}: how the multilevel model's variances are
    estimated.}
  \item{dense}{if \code{TRUE}, sections B and D are computed with dense matrices even where
    the program has a faster exact route.}
  \item{mods}{section D's moderators instead of the group means: a one-sided formula with
    any terms R's \code{\link[stats]{model.matrix}} takes (\code{~ a * b}, \code{~ a:b},
    \code{~ poly(x, 2)}, \code{~ scale(x)}, \code{~ I(x^2)}, \code{~ log(x)},
    \code{~ relevel(f, ref = "wet")}, \code{~ factor(dose)}), or a vector of column names.
    The model matrix is made in R, with R's contrasts and reference levels, and each column but
    the intercept goes to the program as a continuous moderator; a message lists the columns.
    The model always has an intercept.}
  \item{scale}{section D's scale moderators (the location-scale model): a one-sided formula
    like \code{mods}, or column names; the observation level's variance is
    \eqn{\exp(z_i'\gamma)}{exp(z_i' gamma)} over R's model matrix of it (the intercept
    included) instead of one variance. The fit's \code{scale} holds the coefficients, and the
    report's TABLE 2S them with the likelihood-ratio test against one observation variance.}
  \item{year}{the column of publication years, for section D's time-lag test (with
    \code{options = "--bias-tests"}).}
  \item{sensitivity}{if \code{TRUE}, section D is refitted without each species, each study
    and each effect (the command line's \code{--sensitivity}), for
    \code{\link[=cooks.distance.sylvara]{cooks.distance}} and \code{leave1out}.}
  \item{all_subsets}{if \code{TRUE} (with \code{mods}), section D is fitted by ML for every
    subset of the moderators' model-matrix columns, each column one term (the command line's
    \code{--all-subsets}); the models ranked by AICc and the coefficients averaged over them
    are in \code{fit$all_subsets}.}
  \item{max_terms}{with \code{all_subsets}, the most terms of one model
    (\code{--max-terms}); needed past 32768 models.}
  \item{na.action}{\code{na.fail} (the default: a row with a missing value used by the model
    is an error naming it) or \code{na.omit}, which leaves such rows out with a message naming
    them.}
  \item{test}{\code{"z"} (the default) or \code{"t"}: how the multilevel model's coefficients
    are tested (the command line's \code{--test}); with \code{"t"} their intervals take t
    quantiles and the test of the moderators is an F test.}
  \item{dfs}{with \code{test = "t"}, \code{"residual"} (k - p, the default) or
    \code{"contain"}: the degrees of freedom of the t tests (\code{--dfs}).}
  \item{levels}{\code{NULL} (the levels the data can tell apart) or some of
    \code{c("phylogeny", "species", "study", "observation")}: the multilevel model's levels
    (\code{--levels}); \code{c("study", "observation")} leaves out the phylogeny.}
  \item{rho}{with \code{multilevel = TRUE}, a correlation between -1 and 1 of the sampling
    errors of the effects in one cluster (the command line's \code{--rho}): section D's sampling
    covariance is \eqn{V_{ij} = \rho\sqrt{v_i v_j}}{V[i, j] = rho * sqrt(v[i] * v[j])} within a
    cluster, as \code{metafor::vcalc(vi, cluster, obs = , rho = )} makes it for metafor's
    \code{rma.mv}. Sections A to C keep each effect's own variance.}
  \item{rho.cluster}{the clusters of \code{rho}, given as \code{species} is (a bare column
    name); \code{NULL} for the study.}
  \item{shared.control}{with \code{multilevel = TRUE} and \code{control.variance}, section
    D's sampling covariance from shared controls (the command line's \code{--shared-control}):
    effects of one study with the same code covary by \code{control.variance}, the control's
    own term of each variance (for lnRR \code{sd_c^2/(n_c*mean_c^2)}, for Hedges' g
    \code{1/n_c}; Gleser and Olkin 2009). A missing code is no shared control, not a missing
    value. Given as \code{species} is.}
  \item{control.variance}{the column of those covariances (see \code{shared.control}).}
  \item{evolution}{with \code{multilevel = TRUE}, the phylogeny level's model of evolution
    (\code{--evolution}): \code{"BM"} (Brownian motion), \code{"lambda"}, \code{"kappa"},
    \code{"delta"} or \code{"OU"}, its parameter estimated with the variances by its profile
    likelihood.}
  \item{lambda.above.one}{with \code{evolution = "lambda"}, let lambda pass 1, up to where a
    tip's branch would turn negative (\code{--lambda-above-one}).}
  \item{vcov}{with \code{multilevel = TRUE}, section D's whole sampling covariance
    \eqn{V} instead of \code{rho}: a symmetric k x k matrix over the rows of \code{data}, as
    metafor's \code{rma.mv} takes \code{V}, or a list of its diagonal blocks in row order (as
    \code{metafor::bldiag} puts them together). Its diagonal must be the sampling variances.
    Its blocks are the connected sets of its non-zero entries; each must be positive
    definite. Rows that \code{na.action} leaves out are left out of \eqn{V} too. It goes to
    the program as a \code{--vcov} file.}
  \item{robust}{with \code{multilevel = TRUE}, \code{"CR1"} or \code{"CR2"}:
    cluster-robust tests of section D's coefficients as well (the command line's \code{--robust}), which hold
    when the model's covariance is not quite right. \code{"CR1"} is the sandwich estimator
    times \eqn{c/(c - p)}, with \eqn{t} tests on \eqn{c - p} degrees of freedom
    (\eqn{c} clusters, \eqn{p} coefficients), as metafor's \code{robust()} gives it;
    \code{"CR2"} is Bell and McCaffrey's, with Satterthwaite's degrees of freedom and the HTZ
    test of the moderators, as clubSandwich's \code{coef_test} and \code{Wald_test} give them.
    CR2 needs every random effect nested in the clusters (no phylogeny level: for example
    \code{levels = c("study", "observation")}); where it is not, CR1 is given, with a warning
    (the whole notice in the fit's \code{notices}). See \code{vcov(fit, robust = TRUE)} and
    \code{tidy(fit, robust = TRUE)} in \code{\link{sylvara-methods}}. With a sample of trees
    each tree's robust figures are pooled by Rubin's rules, in the results' section E.}
  \item{cluster}{the clusters of \code{robust}, given as \code{species} is (a bare column
    name); \code{NULL} for the study.}
  \item{options}{further options of the command line, given as it takes them: for example
    \code{"--bias-tests"}, \code{c("--clade-size", "5")}, or \code{c("--funnel",
    "funnel.svg")} to have the program draw a plot into a file. Options this function sets
    from its own arguments or reads back (\code{--json}, \code{--csv}, \code{--plot},
    \code{--multilevel}, \code{--mods}, \code{--sensitivity}, \code{--drop-missing} and the
    like) are refused with the argument to use instead.}
  \item{threads}{the most threads the dense factorisations may use; \code{NULL} for every
    core. R's own linear-algebra threads are as they were after the run.}
}
\details{
  The tree and the columns are written to temporary files in the program's input formats (the
  numbers with enough digits to be read back exactly) and the whole run happens in process:
  on the same input every figure is the one the command line writes, to the last bit.

  Every tip of the tree needs a study; in sections A to C a species with several studies uses
  the last one.
  Names are compared after the rule \code{\link[ape]{write.tree}} applies to tip labels:
  blanks become underscores, and the characters \code{(),:;} become hyphens.

  The program's messages reach R unchanged: a fault that ends the run is an error, naming the
  data frame or tree by the expression given for it (for example \code{dat line 4 (record
  3), column "variance": sampling variance "-0.1" is not positive}: record \eqn{n} is row
  \eqn{n}, on line \eqn{n + 1} of the file below its header); notices of a run that
  completes (records ignored or replaced) are warnings.
}
\value{
  An object of class \code{"sylvara"}, a list with
  \item{call}{the call.}
  \item{report}{the console report as text.}
  \item{notices}{the messages of the run's notices.}
  \item{all_subsets}{with \code{all_subsets = TRUE}, a list of two data frames: \code{models}
    (terms, fitted, logLik, k, AICc, delta, weight; best first) and \code{terms} (per
    coefficient: its term's summed weight and number of models, the estimate and unconditional
    SE averaged over the models holding the term, and full.estimate, full.se over every model);
    else \code{NULL}.}
  \item{scale}{with \code{scale}, a data frame of the scale coefficients \eqn{\gamma}: term
    (R's column names, \code{(Intercept)} first), estimate, se, z, p, ci.lb and ci.ub;
    otherwise \code{NULL}.}
  \item{results}{every figure, as the program's JSON document read into a list.}
  \item{evolution}{with \code{evolution} other than \code{"BM"}, the model's figures: its
    \code{model}, \code{parameter}, \code{estimate}, profile interval \code{ciLower},
    \code{ciUpper}, and the test against Brownian motion, \code{LRT} and \code{LRTp};
    else \code{NULL}.}
  \item{tables}{the program's CSV table: one row per section, model, block and group.}
  \item{groups}{the labels of the group codes when the groups were numbered, else
    \code{NULL}.}
  \item{json, svg}{the JSON document and the forest plot as the program wrote them.}
  See \code{\link{sylvara-methods}} for what can be done with it.
}
\seealso{\code{\link{sylvara-methods}}}
\examples{
path <- system.file("extdata", package = "sylvara")
dat <- read.table(file.path(path, "data.txt"),
                  col.names = c("species", "effect", "variance", "group"))
tree <- read.tree(file.path(path, "tree.txt"))
fit <- sylvara(tree, dat, group = group)
fit
coef(fit, section = "A", model = "fixed")
}
\keyword{models}

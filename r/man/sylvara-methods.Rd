\name{sylvara-methods}
\alias{sylvara-methods}
\alias{print.sylvara}
\alias{summary.sylvara}
\alias{print.summary.sylvara}
\alias{coef.sylvara}
\alias{vcov.sylvara}
\alias{confint.sylvara}
\alias{logLik.sylvara}
\alias{AIC.sylvara}
\alias{tidy.sylvara}
\alias{tidy}
\alias{BIC.sylvara}
\alias{glance.sylvara}
\alias{glance}
\alias{as.data.frame.sylvara}
\alias{plot.sylvara}
\title{What a Sylvara Fit Answers}
\description{
  Methods for the result of \code{\link{sylvara}}. They report the program's figures; none of
  them recomputes a statistic.
}
\usage{
\method{print}{sylvara}(x, full = FALSE, \dots)
\method{summary}{sylvara}(object, \dots)
\method{print}{summary.sylvara}(x, digits = 4L, \dots)
\method{coef}{sylvara}(object, section = default_section(object),
     model = NULL, groups = FALSE, \dots)
\method{vcov}{sylvara}(object, section = default_section(object),
     model = NULL, groups = FALSE, robust = FALSE, \dots)
\method{confint}{sylvara}(object, parm, level = 0.95, section = default_section(object),
        model = NULL, groups = FALSE, robust = FALSE, \dots)
\method{logLik}{sylvara}(object, section = default_section(object),
       model = NULL, \dots)
\method{AIC}{sylvara}(object, \dots, k = 2, section = NULL, model = NULL)
\method{BIC}{sylvara}(object, \dots, section = NULL, model = NULL)
\method{tidy}{sylvara}(x, section = default_section(x), model = NULL, groups = FALSE,
     conf.int = TRUE, conf.level = 0.95, robust = FALSE, \dots)
\method{glance}{sylvara}(x, \dots)
\method{as.data.frame}{sylvara}(x, row.names = NULL, optional = FALSE, section = NULL, \dots)
\method{plot}{sylvara}(x, file = NULL, main = "", xlab = "Effect size", cex = 0.8, \dots)
}
\arguments{
  \item{x, object}{a fit by \code{\link{sylvara}}.}
  \item{full}{if \code{TRUE}, the whole console report, banner and tree drawing included.}
  \item{digits}{significant digits of the summary's figures.}
  \item{section}{\code{"A"} (traditional), \code{"B"} (phylogenetically-independent),
    \code{"D"} (the multilevel model) or \code{"E"} (the estimates pooled over a sample of
    trees); by default E when the fit has it, else D when it has it, else B. For \code{tidy}, any
    sections of the table, or \code{NULL} for all.}
  \item{model}{\code{"random"} or \code{"fixed"} effects (sections A, B and E), or in
    section E \code{"multilevel"}: the multilevel model's coefficients pooled over the trees.
    By default \code{"multilevel"} in section E when the trees were analysed with the
    multilevel model, else \code{"random"}; section D has no other.}
  \item{groups}{if \code{TRUE}, each group's pooled estimate as well as the one of all
    studies.}
  \item{parm}{the estimates wanted, by name or position.}
  \item{level}{the confidence level.}
  \item{k}{the penalty per parameter (2 for AIC).}
  \item{conf.int, conf.level}{whether \code{tidy} adds intervals, and their level.}
  \item{robust}{if \code{TRUE}, section D's cluster-robust figures of a fit with
    \code{robust = "CR1"} or \code{"CR2"} (an error for a fit without them).}
  \item{row.names, optional}{not used.}
  \item{file}{a file to save the program's own forest plot to (SVG) instead of drawing it.}
  \item{main, xlab, cex}{the plot's title, axis title and text size.}
  \item{\dots}{for \code{AIC} and \code{BIC} further fits; otherwise not used.}
}
\details{
  \code{print} shows the report as the console does, from the tree summary to the last
  results section, and the labels of numbered groups. \code{summary} gives the figures of every
  section at a glance.

  \code{coef} is the pooled effect size of all studies (named \code{overall}) and, with
  \code{groups = TRUE}, of each group; \code{vcov} holds their variances. Each estimate is a
  fit of its own (in section B on the group's own pruned tree), and the program gives no
  covariances between them: those entries are \code{NA}. At the 95\% level \code{confint} gives
  the program's intervals, estimate \eqn{\pm 1.96\sigma}{+- 1.96 sigma}; other levels use the
  normal quantile. In section E the estimates are pooled over the trees by Rubin's rules: the
  variance is the total variance, and the intervals are Student's \eqn{t} on the pooled
  degrees of freedom.

  In section D \code{coef} and \code{vcov} are the multilevel model's coefficients (the
  overall mean, or one mean per group) and their variances (the program reports no
  covariances between group means), and \code{confint} adds the variance components'
  profile-likelihood intervals (rows \code{sigma2.phylogeny}, \code{sigma2.species},
  \code{sigma2.study}, \code{sigma2.observation}, those fitted), which the program computes
  at the 95\% level only (\code{NA} at others). \code{logLik} is the (restricted)
  log-likelihood with the model's parameter count and the observations its BIC counts, so
  that \code{AIC} and \code{BIC} of it are the program's. With \code{sectionD.vcov} in the
  JSON, \code{vcov} is the coefficients' full covariance matrix.

  For a fit with \code{robust = "CR1"} or \code{"CR2"}, \code{robust = TRUE} gives section D's
  cluster-robust figures instead: \code{vcov} the robust covariance of the coefficients (named
  as \code{vcov(fit)}), \code{confint} the intervals of Student's \eqn{t} on each
  coefficient's robust degrees of freedom, and \code{tidy} the robust standard error, \eqn{t},
  p-value and a column \code{df}. \code{print} shows the program's table of the robust tests
  (TABLE 2R) and \code{summary} one after section D's rows, with the robust test of the
  moderators or groups (HTZ for CR2); its element \code{robust} is that table as a data frame
  (columns \code{name}, \code{estimate}, \code{se}, \code{t}, \code{df}, \code{p},
  \code{lower}, \code{upper} and \code{type}, the form given).

  In sections A and B \code{logLik} is the model's log-likelihood as section C reports it (minus half its
  \eqn{-2}-log-likelihood), with the parameter count section C uses (1 in section A, 2 in
  section B). \code{AIC} is section C's figure, computed from the within-groups \eqn{Q} as if
  it were a residual sum of squares, \eqn{n(\ln(2\pi Q/n) + 1) + 2K}{n (ln(2 pi Q / n) + 1) + 2K}, and with \code{k} the penalty
  \eqn{kK}{kK} replaces \eqn{2K}{2K}. \code{AIC} and \code{BIC} of several fits give a data
  frame of their \code{df} and criterion, as \code{\link[stats]{AIC}} does.

  \code{tidy} is broom's table of the estimates: \code{term}, \code{estimate},
  \code{std.error}, \code{statistic} and \code{p.value} of the \eqn{z} test (Student's
  \eqn{t} in section E; the program's own tests in section D), \code{conf.low} and
  \code{conf.high}. \code{glance} is broom's one-row summary: of the multilevel model its
  \code{nobs}, variances, \code{logLik}, \code{deviance}, \code{AIC}, \code{BIC},
  \code{AICc}, \code{df.residual}, \code{QE}, \code{QM} and their p-values.

  \code{as.data.frame} returns the program's CSV table as a data frame: columns \code{section},
  \code{model}, \code{block}, \code{group}, \code{k}, the heterogeneity test (\code{Q},
  \code{df}, \code{p}, \code{I2}, \code{H2} and their polytomy-adjusted forms), the pooled
  estimate (\code{mean}, \code{variance}, \code{lower}, \code{upper}, \code{z2}), \code{tau2},
  and section C's \code{aic} and \code{deviance}; with a sample of trees also \code{tree},
  \code{median}, \code{within_variance}, \code{between_variance}, \code{riv} and
  \code{fmi}. Its figures are the program's doubles, read exactly.

  \code{plot} draws the forest plot: each study with its 95\% interval (square area
  proportional to its weight), then per group and for all studies the pooled estimates as
  diamonds, fixed effects filled, random effects hollow, section A black, section B orange
  (pooled over the trees with a sample of trees), the multilevel model blue with the
  prediction interval of its overall mean as a line. Groups are labelled by the labels given,
  the legend sits above the first row and the axis is titled \code{xlab}.
}
\value{
  \code{print} and \code{plot} return their argument invisibly (\code{plot} the plotted rows,
  or the file name); the others the figures described.
}
\seealso{\code{\link{sylvara}}, \code{\link{sylvara-model}}}
\examples{
path <- system.file("extdata", package = "sylvara")
dat <- read.table(file.path(path, "data.txt"),
                  col.names = c("species", "effect", "variance", "group"))
fit <- sylvara(file.path(path, "tree.txt"), dat, group = group)
summary(fit)
coef(fit, groups = TRUE)
confint(fit, section = "A", model = "fixed")
AIC(fit, section = "A")
tidy(fit, section = "A", groups = TRUE)
robust <- sylvara(file.path(path, "tree.txt"), dat, multilevel = TRUE, robust = "CR1",
                  cluster = species)
tidy(robust, robust = TRUE)
vcov(robust, robust = TRUE)
subset(as.data.frame(fit), block == "pooled")
plot(fit)
}
\keyword{methods}

\name{sylvara-model}
\alias{sylvara-model}
\alias{fitted.sylvara}
\alias{residuals.sylvara}
\alias{rstandard.sylvara}
\alias{weights.sylvara}
\alias{deviance.sylvara}
\alias{df.residual.sylvara}
\alias{nobs.sylvara}
\alias{predict.sylvara}
\alias{anova.sylvara}
\alias{print.anova.sylvara}
\alias{cooks.distance.sylvara}
\alias{leave1out}
\alias{leave1out.sylvara}
\alias{profile.sylvara}
\alias{plot.profile.sylvara}
\alias{ranef}
\alias{ranef.sylvara}
\alias{model.matrix.sylvara}
\alias{formula.sylvara}
\title{The Multilevel Model as a Fitted Regression}
\description{
  Methods of the phylogenetic multilevel model (section D) of a \code{\link{sylvara}} fit of
  one tree, in the forms metafor's \code{rma.mv} methods give them.
}
\usage{
\method{fitted}{sylvara}(object, \dots)
\method{residuals}{sylvara}(object, \dots)
\method{rstandard}{sylvara}(model, \dots)
\method{weights}{sylvara}(object, \dots)
\method{deviance}{sylvara}(object, \dots)
\method{df.residual}{sylvara}(object, \dots)
\method{nobs}{sylvara}(object, \dots)
\method{predict}{sylvara}(object, newmods = NULL, level = 0.95, \dots)
\method{anova}{sylvara}(object, object2 = NULL, btt = NULL, L = NULL, \dots)
\method{print}{anova.sylvara}(x, digits = 4L, \dots)
\method{cooks.distance}{sylvara}(model, \dots)
leave1out(x, \dots)
\method{leave1out}{sylvara}(x, which = c("species", "study", "clade"), \dots)
\method{ranef}{sylvara}(object, level = 0.95, \dots)
\method{profile}{sylvara}(fitted, steps = 20L, plot = TRUE, \dots)
\method{plot}{profile.sylvara}(x, \dots)
\method{model.matrix}{sylvara}(object, \dots)
\method{formula}{sylvara}(x, \dots)
}
\arguments{
  \item{object, model, fitted, x}{a fit by \code{\link{sylvara}} with \code{multilevel = TRUE}
    (for \code{print}, the result of \code{anova}; for \code{plot}, of \code{profile}).}
  \item{object2}{a second fit, for the likelihood-ratio test of two nested models.}
  \item{newmods}{moderator values, one row per prediction: a matrix (or vector) of the model
    matrix's columns without the intercept, or a data frame of the variables the \code{mods}
    formula names.}
  \item{level}{the level of the confidence and prediction intervals.}
  \item{steps}{the number of evenly spaced values of each variance component in its profile.}
  \item{btt}{the coefficients of the Wald test, by position; by default all but the
    intercept.}
  \item{L}{a matrix (or vector) of linear combinations of the coefficients, one per row.}
  \item{which}{the refits to return: without each species, study or clade.}
  \item{plot}{whether \code{profile} draws the profiles.}
  \item{digits}{significant digits.}
  \item{\dots}{for \code{profile} and its \code{plot}, graphical parameters; otherwise not
    used.}
}
\details{
  The records are those section D fitted, named by their row numbers in \code{data}.
  \code{model.matrix} is \eqn{X}: the intercept (\code{intrcpt}) and the columns R made of
  \code{mods}, or the group means; \code{formula} is the \code{mods} formula. \code{fitted} is
  \eqn{Xb} and \code{residuals} \eqn{y - Xb}. With the marginal covariance \eqn{M} of the fitted
  variances (the phylogeny's through the tree's correlation, the species', study's and
  observation's, and the sampling variances), \code{weights} is the diagonal of
  \eqn{M^{-1}}{M^-1} in percent of its sum, and \code{rstandard} the residuals over their
  standard errors \eqn{\sqrt{\mathrm{diag}((I - H) M (I - H)')}}{sqrt(diag((I - H) M (I - H)'))}
  (columns \code{resid}, \code{se}, \code{z}). \code{deviance} is \eqn{-2} times the restricted
  log-likelihood under REML, and under ML relative to the saturated model; \code{df.residual}
  is the number of effects less the coefficients; \code{nobs} the observations BIC counts.

  \code{predict} gives \code{pred}, \code{se}, \code{ci.lb}, \code{ci.ub} and the prediction
  interval \code{pi.lb}, \code{pi.ub}, which adds every variance component, with the normal
  quantile of \code{level}. \code{anova} gives the Wald test \code{QM} of \code{btt}, or the
  estimate, standard error and z test of each row of \code{L} with their joint test; with
  \code{object2}, the likelihood-ratio test of the two fits (both ML, or REML with the same
  fixed effects). The coefficients' covariance is the program's \code{vcov} when its JSON has
  one, else \eqn{(X'M^{-1}X)^{-1}}{(X' M^-1 X)^-1}.

  \code{cooks.distance} and \code{leave1out} read the refits of a fit made with
  \code{sensitivity = TRUE}: Cook's distance of each effect, and for each species, study or
  clade left out the refitted first coefficient and phylogenetic variance and their changes.

  \code{ranef} gives the best linear unbiased predictions of each level's random effects (the
  generic is nlme's, as for metafor's \code{rma.mv}): one data frame per fitted level, one row
  per species of the tree (phylogeny, species), study or record (observation), sorted as R
  sorts a factor's levels, with the prediction \code{intrcpt}, its standard error \code{se}
  and the prediction interval \code{pi.lb}, \code{pi.ub} at \code{level}. With \eqn{G} the
  level's covariance (\eqn{\sigma^2 A}{sigma2 A} for the phylogeny, \eqn{A} the correlation of
  the tree's tips), \eqn{Z} its design and \eqn{P = M^{-1} - M^{-1}X(X'M^{-1}X)^{-1}X'M^{-1}}{P =
  M^-1 - M^-1 X (X' M^-1 X)^-1 X' M^-1}, the prediction is \eqn{GZ'Py}{G Z' P y} and the
  standard error the square root of the diagonal of \eqn{G - GZ'PZG}{G - G Z' P Z G}, under ML
  as under REML.

  \code{profile} computes, for each variance component, the profile of the restricted (REML)
  or full (ML) log-likelihood the fit maximised: at \code{steps} values from 0 to past the
  upper bound of the program's 95\% profile-likelihood interval, and at the estimate and the
  bounds, the log-likelihood maximised over the other variances (at least 0) in R, with the
  dense marginal covariance (so for at most 5000 effects). It returns a list of data frames
  (\code{sigma2}, \code{ll}), one per component, which \code{plot} draws as curves with the
  maximum, the threshold \eqn{\chi^2_{1; 0.95}/2}{qchisq(0.95, 1) / 2} below it and the
  program's interval, whose bounds lie where the curve crosses the threshold. \code{profile}
  draws them unless \code{plot = FALSE}, and returns them (invisibly when drawn).
}
\value{As described; \code{anova} an object printed as a test, \code{profile} a list of
  class \code{profile.sylvara}.}
\seealso{\code{\link{sylvara}}, \code{\link{sylvara-methods}}}
\examples{
path <- system.file("extdata", package = "sylvara")
dat <- read.table(file.path(path, "data.txt"),
                  col.names = c("species", "effect", "variance", "group"))
dat$size <- seq_len(nrow(dat))
fit <- sylvara(file.path(path, "tree.txt"), dat, multilevel = TRUE, mods = ~ log(size))
predict(fit, data.frame(size = c(2, 10)))
anova(fit)
head(rstandard(fit))
ranef(fit)$phylogeny
}
\keyword{methods}

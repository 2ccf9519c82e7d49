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
\method{profile}{sylvara}(fitted, plot = TRUE, \dots)
\method{model.matrix}{sylvara}(object, \dots)
\method{formula}{sylvara}(x, \dots)
}
\arguments{
  \item{object, model, fitted, x}{a fit by \code{\link{sylvara}} with \code{multilevel = TRUE}
    (for \code{print}, the result of \code{anova}).}
  \item{object2}{a second fit, for the likelihood-ratio test of two nested models.}
  \item{newmods}{moderator values, one row per prediction: a matrix (or vector) of the model
    matrix's columns without the intercept, or a data frame of the variables the \code{mods}
    formula names.}
  \item{level}{the level of the confidence and prediction intervals.}
  \item{btt}{the coefficients of the Wald test, by position; by default all but the
    intercept.}
  \item{L}{a matrix (or vector) of linear combinations of the coefficients, one per row.}
  \item{which}{the refits to return: without each species, study or clade.}
  \item{plot}{whether \code{profile} draws the profiles.}
  \item{digits}{significant digits.}
  \item{\dots}{for \code{profile}, graphical parameters; otherwise not used.}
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
  \code{profile} shows, for each variance component, the log-likelihood at its estimate and
  at the bounds of its 95\% profile-likelihood interval (where it is
  \eqn{\chi^2_{1; 0.95}/2}{qchisq(0.95, 1) / 2} lower), the points the program reports; it
  returns them invisibly.
}
\value{As described; \code{anova} an object printed as a test.}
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
}
\keyword{methods}

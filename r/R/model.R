## The multilevel model (section D) as a fitted regression: its design matrix, fitted values,
## residuals, weights and predictions, in the forms metafor's rma.mv methods give them. The
## program reports the estimates and variances; the quantities per record follow from those and
## the records R sent it: X b, and the marginal covariance
##   M = σ²_phylogeny A + σ²_species S + σ²_study T + σ²_observation I + diag(v),
## with A the tree's correlation of the records' species and S, T their same-level indicators.

## Section D of a fit with what the methods of a record need, or an error saying how to get it.
multilevel_model <- function(object, what) {
  d <- object$results$sectionD
  if (is.null(d) || !is.null(object$results$sectionE)) {
    stop(sprintf("%s is for the multilevel model of one tree: fit with multilevel = TRUE",
                 what), call. = FALSE)
  }
  m <- object$model
  # The program leaves out records of species that are not tips of the tree.
  tips <- if (!is.null(m$tree)) m$species %in% m$tree$tip.label else rep(TRUE, length(m$y))
  if (sum(tips) != d$effects) {
    stop(sprintf("%s: the %d records of section D could not be matched with the data",
                 what, d$effects), call. = FALSE)
  }
  x <- design_columns(object, d, tips)
  beta <- vapply(d$coefficients, function(co) number(co$estimate), 0)
  names(beta) <- colnames(x)
  list(d = d, x = x, beta = beta, y = m$y[tips], v = m$v[tips], species = m$species[tips],
       study = if (!is.null(m$study)) m$study[tips], tree = m$tree,
       rows = m$rows[tips], sigma2 = vapply(d$varianceComponents, function(v) v$sigma2, 0),
       levels = vapply(d$varianceComponents, function(v) v$level, ""))
}

## The program's coefficients as columns: its intercept (or overall mean), a group's cell mean
## ("group 2") or contrast ("group=2"), and each moderator column R made.
design_columns <- function(object, d, rows) {
  m <- object$model
  names <- vapply(d$coefficients, function(co) co$name, "")
  group <- m$group[rows]
  columns <- lapply(names, function(name) {
    if (name %in% c("overall mean", "intercept")) {
      return(rep(1, sum(rows)))
    }
    if (grepl("^group[ =]", name)) {
      return(as.double(group == sub("^group[ =]", "", name)))
    }
    if (!is.null(m$mods) && name %in% colnames(m$mods)) {
      return(m$mods[rows, name])
    }
    stop(sprintf("the coefficient %s has no column in the data", name), call. = FALSE)
  })
  x <- matrix(unlist(columns), ncol = length(names))
  colnames(x) <- model_names(names, object)
  x
}

## Coefficient names as R spells them: metafor's "intrcpt", and the model matrix's own names.
model_names <- function(names, object) {
  mods <- object$model$names
  at <- names %in% names(mods)
  names[at] <- unname(mods[names[at]])
  names[names == "intercept"] <- "intrcpt"
  coefficient_names(names, object)
}

marginal_covariance <- function(fit) {
  if (is.null(fit$tree)) {
    stop("the tree file could not be read back in R (ape::read.tree) for the covariance",
         call. = FALSE)
  }
  k <- length(fit$y)
  same <- function(x) outer(x, x, "==") * 1
  parts <- list(
    phylogeny = function() ape::vcv(fit$tree, corr = TRUE)[fit$species, fit$species],
    species = function() same(fit$species), study = function() same(fit$study),
    observation = function() diag(k))
  covariance <- diag(fit$v, k)
  for (i in seq_along(fit$levels)) {
    covariance <- covariance + fit$sigma2[[i]] * parts[[fit$levels[[i]]]]()
  }
  unname(covariance)
}

## The coefficients' covariance: the program's `vcov` when the JSON has it, else (X'M⁻¹X)⁻¹.
coefficient_covariance <- function(fit, covariance = NULL) {
  given <- fit$d$vcov
  if (!is.null(given)) {
    vb <- matrix(unlist(given), length(fit$beta), byrow = TRUE)
  } else {
    if (is.null(covariance)) covariance <- marginal_covariance(fit)
    vb <- solve(crossprod(fit$x, solve(covariance, fit$x)))
  }
  dimnames(vb) <- list(names(fit$beta), names(fit$beta))
  vb
}

record_names <- function(fit) as.character(fit$rows)

model.matrix.sylvara <- function(object, ...) {
  fit <- multilevel_model(object, "model.matrix()")
  x <- fit$x
  rownames(x) <- record_names(fit)
  x
}

formula.sylvara <- function(x, ...) {
  terms <- x$model$terms
  if (is.null(terms)) ~1 else stats::formula(terms)
}

fitted.sylvara <- function(object, ...) {
  fit <- multilevel_model(object, "fitted()")
  stats::setNames(drop(fit$x %*% fit$beta), record_names(fit))
}

residuals.sylvara <- function(object, ...) {
  fit <- multilevel_model(object, "residuals()")
  stats::setNames(fit$y - drop(fit$x %*% fit$beta), record_names(fit))
}

## metafor's standardized residuals of rma.mv: e / sqrt(diag((I - H) M (I - H)')), with the
## hat matrix H = X (X'M⁻¹X)⁻¹ X'M⁻¹.
rstandard.sylvara <- function(model, ...) {
  fit <- multilevel_model(model, "rstandard()")
  covariance <- marginal_covariance(fit)
  vb <- coefficient_covariance(fit, covariance)
  e <- fit$y - drop(fit$x %*% fit$beta)
  h <- fit$x %*% vb %*% t(solve(covariance, fit$x))
  residual_maker <- diag(length(e)) - h
  se <- sqrt(diag(residual_maker %*% covariance %*% t(residual_maker)))
  data.frame(resid = e, se = se, z = e / se, row.names = record_names(fit))
}

## Each record's weight in percent, as metafor's weights(type = "diagonal"): the diagonal of
## M⁻¹ over its sum.
weights.sylvara <- function(object, ...) {
  fit <- multilevel_model(object, "weights()")
  w <- diag(solve(marginal_covariance(fit)))
  stats::setNames(100 * w / sum(w), record_names(fit))
}

## -2 log-likelihood under REML; under ML relative to the saturated model, as metafor's.
deviance.sylvara <- function(object, ...) {
  fit <- multilevel_model(object, "deviance()")
  if (fit$d$method == "REML") {
    return(-2 * number(fit$d$logLik))
  }
  saturated <- sum(stats::dnorm(fit$y, fit$y, sqrt(fit$v), log = TRUE))
  -2 * (number(fit$d$logLik) - saturated)
}

df.residual.sylvara <- function(object, ...) {
  fit <- multilevel_model(object, "df.residual()")
  length(fit$y) - length(fit$beta)
}

nobs.sylvara <- function(object, ...) {
  attr(logLik(object), "nobs")
}

## Predicted means: for `newmods` (moderator values in the model matrix's columns, without the
## intercept, or a data frame of the moderators' variables), else for every record. Confidence
## intervals from the coefficients' covariance, prediction intervals adding every σ².
predict.sylvara <- function(object, newmods = NULL, level = 0.95, ...) {
  fit <- multilevel_model(object, "predict()")
  x0 <- prediction_rows(object, fit, newmods)
  vb <- coefficient_covariance(fit)
  pred <- drop(x0 %*% fit$beta)
  se <- sqrt(rowSums((x0 %*% vb) * x0))
  z <- stats::qnorm((1 + level) / 2)
  spread <- sqrt(se^2 + sum(fit$sigma2))
  data.frame(pred = pred, se = se, ci.lb = pred - z * se, ci.ub = pred + z * se,
             pi.lb = pred - z * spread, pi.ub = pred + z * spread, row.names = rownames(x0))
}

prediction_rows <- function(object, fit, newmods) {
  p <- length(fit$beta)
  intercept <- colnames(fit$x)[1L] %in% c("intrcpt", "overall")
  if (is.null(newmods)) {
    x0 <- if (p == 1L && intercept) matrix(1, 1L, 1L) else fit$x
    rownames(x0) <- if (nrow(x0) == 1L) "1" else record_names(fit)
    return(x0)
  }
  if (is.data.frame(newmods)) {
    terms <- object$model$terms
    if (is.null(terms)) {
      stop("predict: the model has no moderators for newmods", call. = FALSE)
    }
    frame <- stats::model.frame(terms, newmods, xlev = object$model$xlevels)
    newmods <- stats::model.matrix(terms, frame, contrasts.arg = object$model$contrasts)
    newmods <- newmods[, colnames(newmods) != "(Intercept)", drop = FALSE]
  }
  moderators <- p - intercept
  newmods <- as.matrix(newmods)
  if (moderators == 1L && ncol(newmods) != 1L && nrow(newmods) == 1L) {
    newmods <- t(newmods)
  }
  if (ncol(newmods) != moderators) {
    stop(sprintf("predict: newmods has %d columns for the model's %d moderators",
                 ncol(newmods), moderators), call. = FALSE)
  }
  x0 <- if (intercept) cbind(1, newmods) else newmods
  rownames(x0) <- seq_len(nrow(x0))
  x0
}

## Wald tests of the coefficients: the omnibus test of `btt` (by default every coefficient but
## the intercept), or of the linear combinations in the rows of `L`. With a second fit, the
## likelihood-ratio test of the two nested models.
anova.sylvara <- function(object, object2 = NULL, btt = NULL, L = NULL, ...) {
  if (!is.null(object2)) {
    return(likelihood_ratio(object, object2))
  }
  fit <- multilevel_model(object, "anova()")
  vb <- coefficient_covariance(fit)
  if (!is.null(L)) {
    L <- if (is.matrix(L)) L else matrix(L, nrow = 1L)
    if (ncol(L) != length(fit$beta)) {
      stop(sprintf("anova: L has %d columns for the %d coefficients", ncol(L),
                   length(fit$beta)), call. = FALSE)
    }
    estimate <- drop(L %*% fit$beta)
    covariance <- L %*% vb %*% t(L)
    se <- sqrt(diag(covariance))
    q <- drop(crossprod(estimate, solve(covariance, estimate)))
    rows <- data.frame(estimate = estimate, se = se, zval = estimate / se,
                       pval = 2 * stats::pnorm(-abs(estimate / se)))
    return(structure(list(hypotheses = rows, QM = q, QMdf = nrow(L),
                          QMp = stats::pchisq(q, nrow(L), lower.tail = FALSE)),
                     class = "anova.sylvara"))
  }
  if (is.null(btt)) {
    btt <- if (length(fit$beta) > 1L) -1L else 1L
  }
  btt <- seq_along(fit$beta)[btt]
  b <- fit$beta[btt]
  q <- drop(crossprod(b, solve(vb[btt, btt, drop = FALSE], b)))
  structure(list(btt = names(fit$beta)[btt], QM = q, QMdf = length(btt),
                 QMp = stats::pchisq(q, length(btt), lower.tail = FALSE)),
            class = "anova.sylvara")
}

likelihood_ratio <- function(object, object2) {
  fits <- list(multilevel_model(object, "anova()"), multilevel_model(object2, "anova()"))
  methods <- vapply(fits, function(f) f$d$method, "")
  if (methods[1L] != methods[2L]) {
    stop("anova: both fits need the same method (REML or ML)", call. = FALSE)
  }
  if (methods[1L] == "REML" && !identical(names(fits[[1L]]$beta), names(fits[[2L]]$beta))) {
    stop("anova: REML likelihoods of fits with different fixed effects cannot be compared; ",
         "fit both with method = \"ML\"", call. = FALSE)
  }
  lls <- list(logLik(object), logLik(object2))
  df <- vapply(lls, function(ll) attr(ll, "df"), 0)
  full <- which.max(df)
  reduced <- 3L - full
  if (df[1L] == df[2L]) {
    stop("anova: the two fits have as many parameters: they are not nested", call. = FALSE)
  }
  lrt <- max(2 * (as.numeric(lls[[full]]) - as.numeric(lls[[reduced]])), 0)
  order <- c(full, reduced)
  d <- lapply(fits[order], function(f) f$d)
  p <- stats::pchisq(lrt, df[full] - df[reduced], lower.tail = FALSE)
  table <- data.frame(df = df[order], AIC = vapply(d, function(x) number(x$AIC), 0),
                      BIC = vapply(d, function(x) number(x$BIC), 0),
                      AICc = vapply(d, function(x) number(x$AICc), 0),
                      logLik = vapply(lls[order], as.numeric, 0), LRT = c(NA, lrt),
                      pval = c(NA, p), QE = vapply(d, function(x) number(x$QE), 0),
                      row.names = c("Full", "Reduced"))
  structure(list(fit.stats = table, LRT = lrt, df = df[full] - df[reduced], pval = p),
            class = "anova.sylvara")
}

print.anova.sylvara <- function(x, digits = 4L, ...) {
  if (!is.null(x$fit.stats)) {
    print(format(x$fit.stats, digits = digits), quote = FALSE)
  } else {
    if (!is.null(x$hypotheses)) {
      print(format(x$hypotheses, digits = digits), quote = FALSE)
    }
    cat(sprintf("\nTest of %s: QM(df = %d) = %s, p = %s\n",
                if (is.null(x$btt)) "the hypotheses" else
                  paste("coefficients", paste(x$btt, collapse = ", ")),
                x$QMdf, format(x$QM, digits = digits), format.pval(x$QMp, digits = digits)))
  }
  invisible(x)
}

cooks.distance.sylvara <- function(model, ...) {
  fit <- multilevel_model(model, "cooks.distance()")
  if (is.null(fit$d$cooksDistance)) {
    stop("cooks.distance() reads the refits without each effect: fit with sensitivity = TRUE",
         call. = FALSE)
  }
  stats::setNames(vapply(fit$d$cooksDistance, number, 0), record_names(fit))
}

leave1out <- function(x, ...) UseMethod("leave1out")

## The refits of section D without each species, study or clade, as the program made them.
leave1out.sylvara <- function(x, which = c("species", "study", "clade"), ...) {
  which <- match.arg(which)
  fit <- multilevel_model(x, "leave1out()")
  refits <- fit$d$leaveOneOut
  if (is.null(refits)) {
    stop("leave1out() reads the refits without each species and study: ",
         "fit with sensitivity = TRUE (clades with options = c(\"--clade-size\", \"5\"))",
         call. = FALSE)
  }
  rows <- refits[[which]]
  if (length(rows) == 0L) {
    stop(sprintf("the fit has no refits without each %s", which), call. = FALSE)
  }
  left_out <- vapply(rows, function(r) as.character(r[[1L]]), "")
  data.frame(left.out = left_out,
             effects = vapply(rows, function(r) as.integer(r$effects), 0L),
             estimate = vapply(rows, function(r) number(r$estimate), 0),
             sigma2.phylogeny = vapply(rows, function(r) number(r$sigma2phylogeny), 0),
             delta.estimate = vapply(rows, function(r) number(r$deltaEstimate), 0),
             delta.sigma2 = vapply(rows, function(r) number(r$deltaSigma2), 0),
             stringsAsFactors = FALSE)
}

## The profile of each σ² from what the program reports: the restricted (or full)
## log-likelihood at the estimate and, at the bounds of its 95% profile-likelihood interval,
## that maximum less qchisq(0.95, 1) / 2; a bound at 0 is where the interval stops, its
## log-likelihood unknown (NA). The program fits no model at a fixed σ², so the curve between
## these points is not drawn.
profile.sylvara <- function(fitted, plot = TRUE, ...) {
  fit <- multilevel_model(fitted, "profile()")
  components <- fit$d$varianceComponents
  top <- number(fit$d$logLik)
  drop <- stats::qchisq(0.95, 1) / 2
  rows <- do.call(rbind, lapply(components, function(v) {
    data.frame(component = paste0("sigma2.", v$level),
               sigma2 = c(number(v$ciLower), number(v$sigma2), number(v$ciUpper)),
               logLik = c(top - drop, top, top - drop),
               point = c("lower", "estimate", "upper"), stringsAsFactors = FALSE)
  }))
  rows$logLik[rows$point == "lower" & rows$sigma2 == 0] <- NA_real_
  if (plot) {
    parts <- split(rows, factor(rows$component, unique(rows$component)))
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(parts)), mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
    for (name in names(parts)) {
      part <- parts[[name]]
      known <- is.finite(part$sigma2) & is.finite(part$logLik)
      graphics::plot(part$sigma2[known], part$logLik[known], type = "b", pch = 19,
                     xlab = name, ylab = if (fit$d$method == "REML") "Restricted log-likelihood"
                     else "Log-likelihood",
                     xlim = range(0, part$sigma2, na.rm = TRUE), ylim = top + c(-1.5 * drop, 0.2),
                     main = sprintf("Profile of %s", name), ...)
      graphics::abline(h = top - drop, lty = 3, col = "grey40")
      graphics::abline(v = part$sigma2[2L], lty = 2, col = "grey60")
    }
  }
  invisible(rows)
}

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

## The fitted random levels, each adding σ² Z C Z' to M: its labels (sorted, as R orders a
## factor's levels; the records themselves for the observation level), the records' design Z
## over them, their correlation C (the tree's for the phylogeny; NULL for the identity) and
## the kernel Z C Z'.
random_levels <- function(fit) {
  if (is.null(fit$tree)) {
    stop("the tree file could not be read back in R (ape::read.tree) for the covariance",
         call. = FALSE)
  }
  grouping <- function(x) {
    labels <- sort(unique(x))
    list(labels = as.character(labels), z = outer(x, labels, "==") * 1,
         kernel = outer(x, x, "==") * 1)
  }
  levels <- lapply(fit$levels, function(level) {
    switch(level,
           phylogeny = {
             g <- grouping(fit$species)
             a <- ape::vcv(fit$tree, corr = TRUE)
             g$correlation <- unname(a[g$labels, g$labels])
             g$kernel <- unname(a[fit$species, fit$species])
             g
           },
           species = grouping(fit$species), study = grouping(fit$study),
           observation = list(labels = record_names(fit), z = diag(length(fit$y)),
                              kernel = diag(length(fit$y))))
  })
  stats::setNames(levels, fit$levels)
}

covariance_at <- function(kernels, v, sigma2) {
  covariance <- diag(v, length(v))
  for (i in seq_along(kernels)) {
    covariance <- covariance + sigma2[[i]] * kernels[[i]]
  }
  unname(covariance)
}

marginal_covariance <- function(fit) {
  kernels <- lapply(random_levels(fit), function(l) l$kernel)
  covariance_at(kernels, fit$v, fit$sigma2)
}

## Methods that hold M (k × k) and its inverse densely in R stop short of what R can hold.
dense_records <- function(fit, what) {
  limit <- 5000L
  if (length(fit$y) > limit) {
    stop(sprintf("%s holds the %d effects' covariance as a dense matrix in R: at most %d",
                 what, length(fit$y), limit), call. = FALSE)
  }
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

## The best linear unbiased predictions of each level's effects (Henderson's): with
## G = σ² C and P = M⁻¹ − M⁻¹X(X'M⁻¹X)⁻¹X'M⁻¹, û = G Z'P y = G Z'M⁻¹(y − Xb) and the
## prediction error's covariance G − G Z'P Z G, under ML as under REML (as metafor's).
ranef.sylvara <- function(object, level = 0.95, ...) {
  fit <- multilevel_model(object, "ranef()")
  dense_records(fit, "ranef()")
  levels <- random_levels(fit)
  covariance <- marginal_covariance(fit)
  inverse <- solve(covariance)
  weighted_x <- inverse %*% fit$x
  p <- inverse - weighted_x %*% tcrossprod(coefficient_covariance(fit, covariance), weighted_x)
  weighted_e <- inverse %*% (fit$y - drop(fit$x %*% fit$beta))
  z <- stats::qnorm((1 + level) / 2)
  predictions <- Map(function(l, sigma2) {
    zg <- sigma2 * (if (is.null(l$correlation)) l$z else l$z %*% l$correlation)
    g <- if (is.null(l$correlation)) sigma2 else sigma2 * diag(l$correlation)
    u <- drop(crossprod(zg, weighted_e))
    se <- sqrt(pmax(g - colSums(zg * (p %*% zg)), 0))
    data.frame(intrcpt = u, se = se, pi.lb = u - z * se, pi.ub = u + z * se,
               row.names = l$labels)
  }, levels, fit$sigma2)
  predictions
}

## The restricted (REML, with metafor's constant ½ log|X'X|) or full (ML) log-likelihood at σ²,
## the coefficients at their generalised least-squares estimates, through the Cholesky factor
## U of M = U'U; with its gradient in σ², ½ (y'P K P y − tr(P K)) for each level's kernel K
## (M⁻¹ for P under ML).
log_likelihood <- function(sigma2, kernels, fit, reml, gradient = FALSE) {
  u <- chol(covariance_at(kernels, fit$v, sigma2))
  whitened <- qr(backsolve(u, fit$x, transpose = TRUE))
  e <- qr.resid(whitened, backsolve(u, fit$y, transpose = TRUE))
  k <- length(fit$y) - if (reml) ncol(fit$x) else 0L
  ll <- -0.5 * (k * log(2 * pi) + sum(e^2)) - sum(log(diag(u)))
  if (reml) {
    ll <- ll - sum(log(abs(diag(qr.R(whitened))))) +
      0.5 * determinant(crossprod(fit$x), logarithm = TRUE)$modulus[[1L]]
  }
  if (gradient) {
    p <- chol2inv(u)
    if (reml) {
      q <- backsolve(u, qr.Q(whitened))
      p <- p - tcrossprod(q)
    }
    py <- backsolve(u, e)
    attr(ll, "gradient") <- vapply(kernels, function(kernel) {
      0.5 * (sum(py * (kernel %*% py)) - sum(p * kernel))
    }, 0)
  }
  ll
}

## The profile of σ²_j at `value`: the log-likelihood maximised over the other σ² (≥ 0) from
## each of `starts` (the profile can have more than one local maximum), and where the best
## maximum lies.
profile_point <- function(value, j, starts, kernels, fit, reml) {
  at <- function(others, gradient = FALSE) {
    sigma2 <- fit$sigma2
    sigma2[j] <- value
    sigma2[-j] <- others
    log_likelihood(sigma2, kernels, fit, reml, gradient)
  }
  if (length(fit$sigma2) == 1L) {
    return(list(ll = at(numeric(0)), others = numeric(0)))
  }
  scale <- pmax(fit$sigma2[-j], 1e-3 * max(fit$sigma2, stats::var(fit$y)))
  fits <- lapply(starts, function(start) {
    stats::optim(start, function(others) -at(others),
                 function(others) -attr(at(others, TRUE), "gradient")[-j],
                 method = "L-BFGS-B", lower = 0, control = list(parscale = scale, factr = 1e5))
  })
  best <- fits[[which.min(vapply(fits, function(f) f$value, 0))]]
  list(ll = -best$value, others = best$par)
}

## The profile of σ²_j along `values`. A maximum over the other σ² can move to another basin
## along the way (the phylogeny's variance traded for the study's), so each point takes the
## best of a start at the estimates and of warm starts from its neighbours, swept outwards
## from the estimate and back inwards from the ends.
profile_curve <- function(values, j, kernels, fit, reml) {
  ll <- rep(-Inf, length(values))
  found <- rep(list(fit$sigma2[-j]), length(values))
  sweep <- function(indices, from_estimate) {
    others <- fit$sigma2[-j]
    for (i in indices) {
      starts <- unique(c(list(others), if (from_estimate) list(fit$sigma2[-j])))
      point <- profile_point(values[i], j, starts, kernels, fit, reml)
      if (point$ll > ll[i]) {
        ll[i] <<- point$ll
        found[[i]] <<- point$others
      }
      others <- found[[i]]
    }
  }
  inner <- rev(which(values <= fit$sigma2[j]))
  outer <- which(values > fit$sigma2[j])
  sweep(inner, TRUE)
  sweep(outer, TRUE)
  sweep(rev(inner), FALSE)
  sweep(rev(outer), FALSE)
  ll
}

## The profile likelihood of each σ²: at `steps` values from 0 to past the upper bound of the
## program's 95% profile interval, and at the estimate and the bounds, the restricted (or
## full) log-likelihood maximised over the other σ² in R. One data frame (sigma2, ll) per
## component, drawn by plot() with the program's maximum, its 95% threshold and interval.
profile.sylvara <- function(fitted, steps = 20L, plot = TRUE, ...) {
  fit <- multilevel_model(fitted, "profile()")
  dense_records(fit, "profile()")
  kernels <- lapply(random_levels(fit), function(l) l$kernel)
  reml <- fit$d$method == "REML"
  top <- number(fit$d$logLik)
  curves <- lapply(seq_along(fit$sigma2), function(j) {
    component <- fit$d$varianceComponents[[j]]
    bounds <- c(number(component$ciLower), number(component$ciUpper))
    end <- max(1.25 * bounds[2L], 2 * fit$sigma2[j], 1e-3 * stats::var(fit$y), na.rm = TRUE)
    values <- sort(unique(c(seq(0, end, length.out = steps), fit$sigma2[j],
                            bounds[is.finite(bounds)])))
    ll <- profile_curve(values, j, kernels, fit, reml)
    structure(data.frame(sigma2 = values, ll = ll), estimate = fit$sigma2[j], ci = bounds)
  })
  names(curves) <- paste0("sigma2.", fit$levels)
  curves <- structure(curves, logLik = top, threshold = top - stats::qchisq(0.95, 1) / 2,
                      method = fit$d$method, class = "profile.sylvara")
  if (plot) {
    plot(curves, ...)
    return(invisible(curves))
  }
  curves
}

plot.profile.sylvara <- function(x, ...) {
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(x)), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  top <- attr(x, "logLik")
  threshold <- attr(x, "threshold")
  label <- if (attr(x, "method") == "REML") "Restricted log-likelihood" else "Log-likelihood"
  for (name in names(x)) {
    curve <- x[[name]]
    low <- min(curve$ll[is.finite(curve$ll)], threshold)
    graphics::plot(curve$sigma2, curve$ll, type = "l", xlab = name, ylab = label,
                   ylim = c(low, top + 0.05 * (top - low)), main = sprintf("Profile of %s", name),
                   ...)
    graphics::abline(h = threshold, lty = 3, col = "grey40")
    ci <- attr(curve, "ci")
    graphics::abline(v = ci[is.finite(ci)], lty = 2, col = "grey60")
    graphics::points(attr(curve, "estimate"), top, pch = 19)
  }
  invisible(x)
}

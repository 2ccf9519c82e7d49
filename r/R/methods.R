## Methods of a "sylvara" fit. Every figure is read from the program's results as they came back;
## nothing here recomputes the statistics, except confidence levels other than 95% and the
## z tests of tidy() in sections A, B and E. The multilevel model's methods are in model.R.

## The sections a fit has, in report order ("A", "B", "C", ...).
fit_sections <- function(object) {
  names <- grep("^section[A-Z]$", names(object$results), value = TRUE)
  sort(sub("^section", "", names))
}

## The section the model methods answer for by default: the estimates pooled over a sample of
## trees, else the phylogenetic multilevel model when it was fitted, else section B.
default_section <- function(object) {
  sections <- fit_sections(object)
  if ("E" %in% sections) "E" else if ("D" %in% sections) "D" else "B"
}

## The model of a section: fixed or random effects (A, B and E), or in E the multilevel model's
## coefficients pooled over the trees, the default there when it was fitted.
choose_model <- function(object, section, model) {
  section <- section_letter(object, section)
  if (is.null(model)) {
    multilevel <- section == "E" && !is.null(object$results$sectionE$pooled$sectionD)
    return(if (multilevel) "multilevel" else "random")
  }
  model <- match.arg(model, c("random", "fixed", "multilevel"))
  if (model == "multilevel" && section != "E" && section != "D") {
    stop(sprintf("section %s has fixed and random effects; the multilevel model is section D",
                 section), call. = FALSE)
  }
  model
}

section_letter <- function(object, section) {
  section <- toupper(as.character(section)[1L])
  if (!section %in% fit_sections(object)) {
    stop(sprintf("the fit has no section %s", section), call. = FALSE)
  }
  section
}

number <- function(x) if (is.null(x)) NA_real_ else as.double(x)

## The estimates of a section: in A and B the pooled effect sizes of TABLE 2 of one model (all
## studies first, then with `groups` each group), in E those of section B pooled over the trees
## (their total variance and t interval), in D the multilevel model's coefficients.
estimate_rows <- function(object, section, model, groups) {
  section <- section_letter(object, section)
  if (section == "E" && model == "multilevel") {
    pooled <- object$results$sectionE$pooled$sectionD
    if (is.null(pooled)) {
      stop("the trees were analysed without the multilevel model", call. = FALSE)
    }
    rows <- pooled$coefficients
    return(data.frame(name = model_names(vapply(rows, function(r) r$name, ""), object),
                      estimate = vapply(rows, function(r) number(r$mean), 0),
                      variance = vapply(rows, function(r) number(r$totalVariance), 0),
                      lower = vapply(rows, function(r) number(r$lower), 0),
                      upper = vapply(rows, function(r) number(r$upper), 0),
                      df = vapply(rows, function(r) number(r$df), 0),
                      stringsAsFactors = FALSE))
  }
  if (section == "E") {
    pooled <- object$results$sectionE$pooled$sectionB[[model]]
    rows <- c(list(pooled$all), if (groups) pooled$groups)
    names <- c("overall", if (groups) group_labels(vapply(pooled$groups, function(g) g$group, ""),
                                                  object$groups))
    return(data.frame(name = names,
                      estimate = vapply(rows, function(r) number(r$mean), 0),
                      variance = vapply(rows, function(r) number(r$totalVariance), 0),
                      lower = vapply(rows, function(r) number(r$lower), 0),
                      upper = vapply(rows, function(r) number(r$upper), 0),
                      df = vapply(rows, function(r) number(r$df), 0),
                      stringsAsFactors = FALSE))
  }
  if (section == "D") {
    rows <- object$results$sectionD$coefficients
    return(data.frame(name = model_names(vapply(rows, function(r) r$name, ""), object),
                      estimate = vapply(rows, function(r) number(r$estimate), 0),
                      variance = vapply(rows, function(r) number(r$se)^2, 0),
                      lower = vapply(rows, function(r) number(r$ciLower), 0),
                      upper = vapply(rows, function(r) number(r$ciUpper), 0),
                      stringsAsFactors = FALSE))
  }
  if (!section %in% c("A", "B")) {
    stop(sprintf("section %s has no estimates of its own", section), call. = FALSE)
  }
  pooled <- object$results[[paste0("section", section)]]$pooled[[model]]
  rows <- list(pooled$all)
  names <- "overall"
  if (groups) {
    rows <- c(rows, pooled$groups)
    names <- c(names, group_labels(vapply(pooled$groups, function(g) g$group, ""),
                                   object$groups))
  }
  data.frame(name = names,
             estimate = vapply(rows, function(r) number(r$mean), 0),
             variance = vapply(rows, function(r) number(r$variance), 0),
             lower = vapply(rows, function(r) number(r$lower), 0),
             upper = vapply(rows, function(r) number(r$upper), 0),
             stringsAsFactors = FALSE)
}

## Section D's coefficient names with the groups' labels: "overall", a group's label, or with
## moderators the groups as a categorical moderator, "group=<label>".
coefficient_names <- function(names, object) {
  names[names == "overall mean"] <- "overall"
  grouped <- grepl("^group ", names)
  names[grouped] <- group_labels(sub("^group ", "", names[grouped]), object$groups)
  levels <- grepl("^group=", names)
  names[levels] <- paste0("group=", group_labels(sub("^group=", "", names[levels]),
                                                 object$groups))
  names
}

coef.sylvara <- function(object, section = default_section(object),
                         model = NULL, groups = FALSE, ...) {
  model <- choose_model(object, section, model)
  rows <- estimate_rows(object, section, model, groups)
  stats::setNames(rows$estimate, rows$name)
}

## With `robust = TRUE` section D's cluster-robust covariance, the one its robust tests use.
vcov.sylvara <- function(object, section = default_section(object),
                         model = NULL, groups = FALSE, robust = FALSE, ...) {
  model <- choose_model(object, section, model)
  rows <- estimate_rows(object, section, model, groups)
  given <- object$results$sectionD$vcov
  if (robust_wanted(robust, object, section)) {
    given <- robust_model(object)$vcov
  }
  if (section_letter(object, section) == "D" && !is.null(given)) {
    return(matrix(unlist(given), nrow(rows), byrow = TRUE,
                  dimnames = list(rows$name, rows$name)))
  }
  # In sections A and B each estimate is a fit of its own (in B on the group's own tree), and
  # the program reports no covariances between estimates: those entries are NA, as in section D
  # when its JSON has no `vcov`.
  v <- matrix(NA_real_, nrow(rows), nrow(rows), dimnames = list(rows$name, rows$name))
  diag(v) <- rows$variance
  v
}

## Whether a method is asked for the cluster-robust figures, which only section D has.
robust_wanted <- function(robust, object, section) {
  check_flag(robust, "robust")
  if (robust && section_letter(object, section) != "D") {
    stop("the cluster-robust tests are the multilevel model's: give section = \"D\"",
         call. = FALSE)
  }
  robust
}

## Section D's cluster-robust figures, or an error saying how to get them.
robust_model <- function(object) {
  robust <- object$results$sectionD$robust
  if (is.null(robust)) {
    stop("the fit has no cluster-robust tests: fit with robust = \"CR1\" or \"CR2\" ",
         "(and more clusters than coefficients)", call. = FALSE)
  }
  robust
}

## The cluster-robust test of each coefficient: its robust standard error, t on its df, p and
## 95% interval, and the form the program gave (CR1 where CR2 was asked for but not defined).
robust_rows <- function(object) {
  robust_model(object)
  rows <- object$results$sectionD$coefficients
  figure <- function(key) vapply(rows, function(r) number(r$robust[[key]]), 0)
  data.frame(name = model_names(vapply(rows, function(r) r$name, ""), object),
             estimate = vapply(rows, function(r) number(r$estimate), 0),
             se = figure("se"), t = figure("t"), df = figure("df"), p = figure("p"),
             lower = figure("ciLower"), upper = figure("ciUpper"),
             type = vapply(rows, function(r) as.character(r$robust$type), ""),
             stringsAsFactors = FALSE)
}

## At 95% the program's own bounds (estimate -+ 1.96 se, or t over a sample of trees); other
## levels from the same distribution. In section D also the variance components'
## profile-likelihood intervals, which the program computes at 95% only.
confint.sylvara <- function(object, parm, level = 0.95, section = default_section(object),
                            model = NULL, groups = FALSE, robust = FALSE, ...) {
  model <- choose_model(object, section, model)
  rows <- estimate_rows(object, section, model, groups)
  program_level <- isTRUE(all.equal(level, 0.95))
  if (robust_wanted(robust, object, section)) {
    # The robust interval is Student's t on each coefficient's robust df.
    tests <- robust_rows(object)
    rows$variance <- tests$se^2
    rows$df <- tests$df
    rows$lower <- tests$lower
    rows$upper <- tests$upper
  }
  if (!program_level) {
    # Over a sample of trees the interval is Student's t on the pooled degrees of freedom.
    quantile <- if (is.null(rows$df)) stats::qnorm((1 + level) / 2) else
      stats::qt((1 + level) / 2, rows$df)
    half <- quantile * sqrt(rows$variance)
    rows$lower <- rows$estimate - half
    rows$upper <- rows$estimate + half
  }
  if (section_letter(object, section) == "D") {
    components <- object$results$sectionD$varianceComponents
    rows <- rbind(rows[c("name", "lower", "upper")], data.frame(
      name = paste0("sigma2.", vapply(components, function(v) v$level, "")),
      lower = if (program_level) vapply(components, function(v) number(v$ciLower), 0) else NA,
      upper = if (program_level) vapply(components, function(v) number(v$ciUpper), 0) else NA,
      stringsAsFactors = FALSE))
  }
  if (!missing(parm)) {
    rows <- rows[if (is.character(parm)) match(parm, rows$name) else parm, , drop = FALSE]
  }
  percent <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                          scientific = FALSE, digits = 3), "%")
  matrix(c(rows$lower, rows$upper), ncol = 2L, dimnames = list(rows$name, percent))
}

## Section C's figures of one section's model.
comparison_entry <- function(object, section, model, what) {
  row <- switch(EXPR = section, A = "traditional", B = "phylogenetic",
                E = stop("over a sample of trees the likelihood has a spread, not one value: ",
                         "see tidy(fit, \"E\")", call. = FALSE),
                stop(sprintf("section %s has no model-comparison figures", section),
                     call. = FALSE))
  key <- paste0(what, if (model == "fixed") "Fixed" else "Random")
  number(object$results$sectionC[[row]][[key]])
}

## In A and B the log-likelihood section C reports, with the parameter count its AIC uses (1 in
## A, 2 in B); in D the multilevel model's (restricted) log-likelihood, with its coefficients
## and fitted variances as parameters and the observations BIC counts.
logLik.sylvara <- function(object, section = default_section(object),
                           model = NULL, ...) {
  model <- choose_model(object, section, model)
  section <- section_letter(object, section)
  if (section == "D") {
    d <- object$results$sectionD
    parameters <- as.integer(round((number(d$AIC) - number(d$deviance)) / 2))
    observations <- if (d$method == "REML") d$effects - length(d$coefficients) else d$effects
    return(structure(number(d$logLik), df = parameters, nobs = as.integer(observations),
                     class = "logLik"))
  }
  deviance <- comparison_entry(object, section, model, "deviance")
  structure(-deviance / 2, df = if (section == "A") 1L else 2L,
            nobs = object$results$tree$tips, class = "logLik")
}

## AIC and BIC of one fit, or with further fits a data frame of their df and criteria, as
## stats::AIC gives them; `section` and `model` choose the likelihood of every fit.
AIC.sylvara <- function(object, ..., k = 2, section = NULL, model = NULL) {
  criterion(list(object, ...), sys.call(), function(ll) k * attr(ll, "df"), "AIC", section,
            model)
}

BIC.sylvara <- function(object, ..., section = NULL, model = NULL) {
  criterion(list(object, ...), sys.call(), function(ll) log(attr(ll, "nobs")) * attr(ll, "df"),
            "BIC", section, model)
}

criterion <- function(objects, call, penalty, name, section, model) {
  values <- lapply(objects, function(object) {
    chosen <- section_letter(object, if (is.null(section)) default_section(object) else section)
    ll <- logLik(object, section = chosen, model = model)
    # Section C's criterion measures the fit by k (ln(2 pi Q_W / k) + 1), not by -2 ln L.
    misfit <- if (chosen %in% c("A", "B")) {
      comparison_entry(object, chosen, choose_model(object, chosen, model), "aic") -
        2 * attr(ll, "df")
    } else {
      -2 * as.numeric(ll)
    }
    c(df = attr(ll, "df"), value = misfit + penalty(ll))
  })
  if (length(objects) == 1L) {
    return(values[[1L]][["value"]])
  }
  given <- as.list(call)[-1L]
  if (!is.null(names(given))) {
    given <- given[!names(given) %in% c("k", "section", "model")]
  }
  labels <- make.unique(vapply(given[seq_along(objects)], deparse1, ""))
  table <- data.frame(df = vapply(values, function(v) v[["df"]], 0),
                      value = vapply(values, function(v) v[["value"]], 0), row.names = labels)
  names(table)[2L] <- name
  table
}

## broom's form: one row per coefficient with its z test (t over a sample of trees) and
## interval. In section D the program's own tests; elsewhere from the estimate and variance.
## With `robust = TRUE` section D's cluster-robust t tests, with their df.
tidy.sylvara <- function(x, section = default_section(x), model = NULL, groups = FALSE,
                         conf.int = TRUE, conf.level = 0.95, robust = FALSE, ...) {
  model <- choose_model(x, section, model)
  section <- section_letter(x, section)
  rows <- estimate_rows(x, section, model, groups)
  se <- sqrt(rows$variance)
  statistic <- rows$estimate / se
  p <- if (is.null(rows$df)) 2 * stats::pnorm(-abs(statistic)) else
    2 * stats::pt(-abs(statistic), rows$df)
  if (section == "D") {
    p <- vapply(x$results$sectionD$coefficients, function(co) number(co$p), 0)
    statistic <- vapply(x$results$sectionD$coefficients, function(co) number(co$z), 0)
  }
  df <- NULL
  if (robust_wanted(robust, x, section)) {
    tests <- robust_rows(x)
    se <- tests$se
    statistic <- tests$t
    p <- tests$p
    df <- tests$df
  }
  table <- data.frame(term = rows$name, estimate = rows$estimate, std.error = se,
                      statistic = statistic, p.value = p, stringsAsFactors = FALSE)
  if (!is.null(df)) {
    table$df <- df
  }
  if (conf.int) {
    interval <- confint(x, level = conf.level, section = section, model = model,
                        groups = groups, robust = robust)[seq_len(nrow(rows)), , drop = FALSE]
    table$conf.low <- unname(interval[, 1L])
    table$conf.high <- unname(interval[, 2L])
  }
  table
}

## broom's one-row summary of the multilevel model (of section B's random-effects model
## without it).
glance.sylvara <- function(x, ...) {
  d <- x$results$sectionD
  if (is.null(d) || !is.null(x$results$sectionE)) {
    b <- x$results$sectionB
    return(data.frame(nobs = x$results$tree$tips, tau2 = number(b$tau2),
                      logLik = as.numeric(logLik(x, "B", "random")),
                      AIC = AIC(x, section = "B", model = "random")))
  }
  sigma2 <- vapply(d$varianceComponents, function(v) v$sigma2, 0)
  names(sigma2) <- paste0("sigma2.", vapply(d$varianceComponents, function(v) v$level, ""))
  data.frame(nobs = d$effects, as.list(sigma2), logLik = number(d$logLik),
             deviance = deviance(x), AIC = number(d$AIC), BIC = number(d$BIC),
             AICc = number(d$AICc), df.residual = d$effects - length(d$coefficients),
             QE = number(d$QE), QEp = number(d$QEp), QM = number(d$QM), QMp = number(d$QMp),
             method = d$method, converged = isTRUE(d$converged), check.names = FALSE)
}

## The program's CSV table: every figure of every section, one row per estimate.
as.data.frame.sylvara <- function(x, row.names = NULL, optional = FALSE, section = NULL, ...) {
  tables <- x$tables
  if (!is.null(section)) {
    tables <- tables[tables$section %in% toupper(section), , drop = FALSE]
  }
  rownames(tables) <- NULL
  tables
}

## The report as the console shows it, from the tree summary to the last results section; the
## banner, the tree drawing and the closing note only with `full = TRUE`.
print.sylvara <- function(x, full = FALSE, ...) {
  lines <- strsplit(x$report, "\n", fixed = TRUE)[[1L]]
  if (!full) {
    lines <- report_tables(lines)
  }
  if (!isTRUE(l10n_info()[["UTF-8"]])) {
    # The program's own plain-ASCII form, character for character, for sessions of other
    # locales: the rules' "-", "=", "|", "+", and d, s and 2 for the Greek letters and the square.
    glyphs <- paste0("\u2500\u2550\u2502\u250c\u2510\u2514\u2518\u251c\u2524\u253c",
                     "\u03b4\u03c3\u00b2")
    lines <- chartr(glyphs, "-=|+++++++ds2", lines)
  }
  writeLines(lines)
  if (!is.null(x$groups)) {
    cat("  Groups: ", paste(names(x$groups), "=", x$groups, collapse = ", "), "\n", sep = "")
  }
  invisible(x)
}

report_tables <- function(lines) {
  summary_at <- match("  PHYLOGENY SUMMARY.", lines)
  results_at <- grep("^RESULTS SECTION ", lines)[1L]
  note_at <- match("For further details on these methods see:", lines)
  if (is.na(summary_at) || is.na(results_at) || is.na(note_at) || results_at < summary_at) {
    return(lines)
  }
  rule <- grepl("^\u2550+$", lines)
  blank <- !nzchar(trimws(lines))
  summary_end <- summary_at - 1L + match(TRUE, rule[summary_at:results_at]) - 1L
  results_end <- note_at - 1L
  while (results_end > results_at && (rule[results_end] || blank[results_end])) {
    results_end <- results_end - 1L
  }
  c(lines[summary_at:summary_end], "", lines[results_at:results_end], "")
}

## Over a sample of trees the rows of each tree are left to tidy(): the summary shows the first
## tree's sections as the report does, and the pooled figures.
summary.sylvara <- function(object, ...) {
  tables <- object$tables
  if ("tree" %in% names(tables)) {
    tables <- tables[is.na(tables$tree), , drop = FALSE]
  }
  robust <- NULL
  if (!is.null(object$results$sectionD$robust)) {
    robust <- robust_rows(object)
    attr(robust, "fit") <- object$results$sectionD$robust[c("type", "cluster", "clusters")]
    attr(robust, "QM") <- object$results$sectionD$QMrobust
  }
  structure(list(call = object$call, tree = object$results$tree,
                 tables = split(tables, factor(tables$section, unique(tables$section))),
                 robust = robust),
            class = "summary.sylvara")
}

print.summary.sylvara <- function(x, digits = 4L, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%d species; ultrametric: %s; polytomies: %d\n", x$tree$tips,
              tolower(as.character(x$tree$ultrametric)), x$tree$polytomies))
  titles <- c(A = "Traditional meta-analysis", B = "Phylogenetically-independent meta-analysis",
              C = "Models compared", D = "Phylogenetic multilevel meta-analysis",
              E = "Pooled over the trees")
  for (section in names(x$tables)) {
    rows <- x$tables[[section]]
    title <- if (section %in% names(titles)) titles[[section]] else ""
    cat(sprintf("\nSection %s. %s\n", section, title))
    pooled <- rows$block == "pooled"
    for (part in split(rows, factor(pooled, levels = c(FALSE, TRUE)))) {
      if (nrow(part) > 0L) {
        print_rows(part, digits)
      }
    }
    if (section == "D" && !is.null(x$robust)) {
      print_robust(x$robust, digits)
    }
  }
  invisible(x)
}

## Section D's cluster-robust tests, as the coefficients' rows, with the robust test of QM.
print_robust <- function(robust, digits) {
  fit <- attr(robust, "fit")
  cat(sprintf("\nCluster-robust tests (%s, %d clusters of %s)\n", fit$type, fit$clusters,
              fit$cluster))
  shown <- robust[c("name", "estimate", "se", "lower", "upper", "t", "df", "p")]
  names(shown)[1L] <- "coefficient"
  print_rows(shown, digits)
  qm <- attr(robust, "QM")
  if (!is.null(qm)) {
    cat(sprintf("\n%s F = %s on %s and %s df, p = %s\n",
                if (qm$type == "CR2") "HTZ Wald test:" else "Wald test:",
                format(number(qm$F), digits = digits), format(number(qm$df1), digits = digits),
                format(number(qm$df2), digits = digits),
                format.pval(number(qm$p), digits = digits)))
  }
}

## Rows of the tidy table with the columns that hold a figure for one of them.
print_rows <- function(rows, digits) {
  filled <- vapply(rows, function(column) !all(is.na(column) | column %in% ""), NA)
  shown <- rows[, filled & names(rows) != "section", drop = FALSE]
  cells <- lapply(shown, function(column) {
    text <- if (is.double(column)) format(column, digits = digits) else as.character(column)
    text[is.na(column)] <- ""
    text
  })
  cat("\n")
  print(data.frame(cells, check.names = FALSE), right = TRUE, row.names = FALSE)
}

## The forest plot on an R device, in the program's design: one row per study, grouped, with a
## square of area proportional to its weight 1/v and its 95% interval; after each group and for
## all studies the pooled estimates as diamonds, fixed effects filled, random effects hollow,
## section A black, section B orange, the multilevel model blue. With `file`, the program's own
## SVG drawing is saved instead. The legend sits in the top margin, above the first row.

plot.sylvara <- function(x, file = NULL, main = "", xlab = "Effect size", cex = 0.8, ...) {
  if (!is.null(file)) {
    writeLines(x$svg, file, sep = "", useBytes = TRUE)
    return(invisible(file))
  }
  rows <- forest_rows(x)
  study <- rows$kind == "study"
  limits <- forest_limits(rows)
  old <- par(mar = c(4.5, 1, if (nzchar(main)) 5 else 3.5, 1))
  on.exit(par(old))
  plot.new()
  # Heights in inches: every row a line of text when they fit, else the pooled rows keep their
  # line (up to half the plot) and the study rows share the rest, every n-th of them named.
  size <- par("pin")
  line <- 1.3 * strheight("M", units = "inches", cex = cex)
  room <- size[2L] - 0.5 * line  # a margin above the axis, for a line under the last diamond
  if (line * nrow(rows) <= room) {
    pooled_height <- study_height <- room / nrow(rows)
  } else {
    pooled_height <- min(line, 0.5 * room / sum(!study))
    study_height <- (room - pooled_height * sum(!study)) / sum(study)
  }
  heights <- ifelse(study, study_height, pooled_height)
  y <- size[2L] - cumsum(heights) + heights / 2
  named <- spaced_labels(y, study, line)
  # Widths in inches: the names (cut to at most 40% of the plot), the data, the figures.
  figures <- sprintf("%.3f [%.3f, %.3f]", rows$estimate, rows$lower, rows$upper)
  rows$label <- fit_width(rows$label, 0.4 * size[1L], cex)
  names_width <- max(strwidth(rows$label, units = "inches", cex = cex)) + 0.1
  figures_width <- max(strwidth(figures, units = "inches", cex = cex)) + 0.1
  per_inch <- diff(limits) / max(size[1L] - names_width - figures_width, 0.2 * size[1L])
  plot.window(xlim = c(limits[1L] - names_width * per_inch, limits[2L] + figures_width * per_inch),
              ylim = c(0, size[2L]), xaxs = "i", yaxs = "i")
  title(main = main, line = 3.5)
  title(xlab = xlab, line = 2.5)
  segments(0, 0, 0, size[2L], col = "grey60")
  segments(pmax(rows$lower[study], limits[1L]), y[study], pmin(rows$upper[study], limits[2L]),
           y[study])
  # Side proportional to the square root of the weight 1/v: area proportional to the weight.
  symbols(rows$estimate[study], y[study], squares = sqrt(1 / rows$variance[study]),
          inches = min(0.08, 0.9 * study_height), add = TRUE, bg = forest_inks[["study"]],
          fg = forest_inks[["study"]])
  for (i in which(!study)) {
    polygon(c(rows$lower[i], rows$estimate[i], rows$upper[i], rows$estimate[i]),
            y[i] + c(0, 0.35, 0, -0.35) * pooled_height, border = rows$colour[i],
            col = if (rows$filled[i]) rows$colour[i] else NA, lwd = 1.5)
  }
  # The multilevel model's prediction interval of the overall mean, a line under its diamond.
  predicted <- which(!is.na(rows$prediction_lower))
  segments(rows$prediction_lower[predicted], y[predicted] - 0.45 * pooled_height,
           rows$prediction_upper[predicted], y[predicted] - 0.45 * pooled_height,
           col = forest_inks[["multilevel"]], lwd = 1.5)
  text(limits[1L] - names_width * per_inch, y[named], rows$label[named], adj = 0, cex = cex,
       font = ifelse(study[named], 1, 2))
  text(limits[2L] + 0.1 * per_inch, y[named], figures[named], adj = 0, cex = cex)
  axis(1, at = pretty(limits))
  styles <- c("traditional, fixed", "traditional, random", "phylogenetic, fixed",
              "phylogenetic, random", if (!is.null(x$results$sectionD)) "multilevel")
  inks <- forest_inks[c("traditional", "traditional", "phylogenetic", "phylogenetic",
                        "multilevel")][seq_along(styles)]
  # One line when it fits the width, else as many columns as fit.
  entry <- max(strwidth(styles, units = "inches", cex = cex)) + 0.4
  columns <- max(1L, min(length(styles), floor(size[1L] / entry)))
  legend("bottom", inset = c(0, 1), xpd = NA, ncol = columns, cex = cex, bty = "n",
         pch = 23, col = inks, pt.bg = c(inks[1L], NA, inks[3L], NA, inks[5L])[seq_along(styles)],
         legend = styles)
  invisible(rows)
}

## Which rows are named: every pooled row, and each study row a line or more away from the
## named row above it and from the next pooled row (rows from the top, `y` falling).
spaced_labels <- function(y, study, line) {
  next_pooled <- rev(cummin(rev(ifelse(study, Inf, seq_along(y)))))
  below <- ifelse(is.finite(next_pooled), y - y[pmin(next_pooled, length(y))], Inf)
  named <- !study
  last <- Inf
  for (i in seq_along(y)) {
    if (!study[i] || (last - y[i] >= 0.999 * line && below[i] >= 0.999 * line)) {
      named[i] <- TRUE
      last <- y[i]
    }
  }
  named
}

## Labels cut to at most `width` inches, ending in "..." (which every device can draw).
fit_width <- function(labels, width, cex) {
  wide <- strwidth(labels, units = "inches", cex = cex) > width
  for (i in which(wide)) {
    label <- labels[i]
    while (nchar(label) > 1L &&
           strwidth(paste0(label, "..."), units = "inches", cex = cex) > width) {
      label <- substr(label, 1L, nchar(label) - 1L)
    }
    labels[i] <- paste0(label, "...")
  }
  labels
}

## The plot's rows in order: each group's studies and its pooled estimates, then the pooled
## estimates of all studies. Over a sample of trees the phylogenetic diamonds are the estimates
## pooled over the trees; with the multilevel model its coefficients join them.
forest_rows <- function(x) {
  results <- x$results
  studies <- results$studies
  codes <- vapply(studies, function(s) s$group, "")
  study_rows <- data.frame(
    kind = "study", group = codes,
    label = vapply(studies, function(s) s$species, ""),
    estimate = vapply(studies, function(s) number(s$effectSize), 0),
    variance = vapply(studies, function(s) number(s$variance), 0),
    stringsAsFactors = FALSE)
  study_rows$lower <- study_rows$estimate - 1.96 * sqrt(study_rows$variance)
  study_rows$upper <- study_rows$estimate + 1.96 * sqrt(study_rows$variance)
  study_rows$colour <- forest_inks[["study"]]
  study_rows$filled <- TRUE
  study_rows$prediction_lower <- study_rows$prediction_upper <- NA_real_
  series <- forest_series(results)
  pooled <- function(code) {
    do.call(rbind, lapply(series, function(one) {
      entry <- one$entry(code)
      if (is.null(entry)) {
        return(NULL)
      }
      data.frame(kind = "pooled", group = if (is.null(code)) "" else code,
                 label = sprintf("%s (%s)", if (is.null(code)) "All studies" else
                                   paste("Group", group_labels(code, x$groups)), one$name),
                 estimate = number(entry$estimate), variance = number(entry$variance),
                 lower = number(entry$lower), upper = number(entry$upper),
                 colour = one$colour, filled = one$filled,
                 prediction_lower = number(entry$prediction_lower),
                 prediction_upper = number(entry$prediction_upper), stringsAsFactors = FALSE)
    }))
  }
  parts <- lapply(unique(codes), function(code) {
    rbind(study_rows[codes == code, , drop = FALSE], pooled(code))
  })
  do.call(rbind, c(parts, list(pooled(NULL))))
}

## The program's inks: traditional, phylogenetic, multilevel, and the studies.
forest_inks <- c(traditional = "#1a1a1a", phylogenetic = "#d55e00", multilevel = "#0072b2",
                 study = "#4d4d4d")

## The pooled series of a fit, each with the function that gives its entry for a group code
## (NULL: all studies), as estimate, variance, lower and upper, or NULL where it has none.
forest_series <- function(results) {
  in_groups <- function(block, code) {
    if (is.null(code)) block$all else
      block$groups[[match(code, vapply(block$groups, function(g) g$group, ""))]]
  }
  pooled_series <- function(section, model, name, colour, filled) {
    pooled_over_trees <- section == "B" && !is.null(results$sectionE)
    list(name = name, colour = colour, filled = filled, entry = function(code) {
      if (pooled_over_trees) {
        e <- in_groups(results$sectionE$pooled$sectionB[[model]], code)
        return(list(estimate = e$mean, variance = e$totalVariance, lower = e$lower,
                    upper = e$upper))
      }
      e <- in_groups(results[[paste0("section", section)]]$pooled[[model]], code)
      list(estimate = e$mean, variance = e$variance, lower = e$lower, upper = e$upper)
    })
  }
  series <- list(
    pooled_series("A", "fixed", "A, fixed", forest_inks[["traditional"]], TRUE),
    pooled_series("A", "random", "A, random", forest_inks[["traditional"]], FALSE),
    pooled_series("B", "fixed", "B, fixed", forest_inks[["phylogenetic"]], TRUE),
    pooled_series("B", "random", "B, random", forest_inks[["phylogenetic"]], FALSE))
  d <- results$sectionD
  if (!is.null(d)) {
    names <- vapply(d$coefficients, function(co) co$name, "")
    series[[5L]] <- list(name = "D", colour = forest_inks[["multilevel"]], filled = TRUE,
                         entry = function(code) {
      at <- match(if (is.null(code)) "overall mean" else paste("group", code), names)
      if (is.na(at)) {
        return(NULL)
      }
      co <- d$coefficients[[at]]
      list(estimate = co$estimate, variance = number(co$se)^2, lower = co$ciLower,
           upper = co$ciUpper, prediction_lower = if (is.null(code)) d$predictionLower,
           prediction_upper = if (is.null(code)) d$predictionUpper)
    })
  }
  series
}

## The axis covers every effect size, every pooled and prediction interval and zero; a study's
## interval may widen it by half that span at most (it is cut at the edge beyond).
forest_limits <- function(rows) {
  core <- range(0, rows$estimate, rows$lower[rows$kind == "pooled"],
                rows$upper[rows$kind == "pooled"], rows$prediction_lower, rows$prediction_upper,
                na.rm = TRUE)
  span <- max(diff(core), 1e-8)
  c(max(min(rows$lower), core[1L] - span / 2), min(max(rows$upper), core[2L] + span / 2))
}

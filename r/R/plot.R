## The forest plot on an R device, in the program's design: one row per study, grouped, with a
## square of area proportional to its weight 1/v and its 95% interval; after each group and for
## all studies the pooled estimates as diamonds, fixed effects filled, random effects hollow,
## section A black and section B orange. With `file`, the program's own SVG drawing is saved
## instead.

plot.sylvara <- function(x, file = NULL, main = "", cex = 0.8, ...) {
  if (!is.null(file)) {
    writeLines(x$svg, file, sep = "", useBytes = TRUE)
    return(invisible(file))
  }
  rows <- forest_rows(x)
  study <- rows$kind == "study"
  limits <- forest_limits(rows)
  old <- par(mar = c(4, 1, 3, 1))
  on.exit(par(old))
  plot.new()
  # Heights in inches: every row a line of text when they fit, else the pooled rows keep their
  # line (up to half the plot) and the study rows share the rest, every n-th of them named.
  size <- par("pin")
  line <- 1.3 * strheight("M", units = "inches", cex = cex)
  if (line * nrow(rows) <= size[2L]) {
    pooled_height <- study_height <- size[2L] / nrow(rows)
  } else {
    pooled_height <- min(line, 0.5 * size[2L] / sum(!study))
    study_height <- (size[2L] - pooled_height * sum(!study)) / sum(study)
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
  title(main = main, line = 2)
  segments(0, 0, 0, size[2L], col = "grey60")
  segments(pmax(rows$lower[study], limits[1L]), y[study], pmin(rows$upper[study], limits[2L]),
           y[study])
  # Side proportional to the square root of the weight 1/v: area proportional to the weight.
  symbols(rows$estimate[study], y[study], squares = sqrt(1 / rows$variance[study]),
          inches = min(0.08, 0.9 * study_height), add = TRUE, bg = "black", fg = "black")
  for (i in which(!study)) {
    polygon(c(rows$lower[i], rows$estimate[i], rows$upper[i], rows$estimate[i]),
            y[i] + c(0, 0.35, 0, -0.35) * pooled_height, border = rows$colour[i],
            col = if (rows$filled[i]) rows$colour[i] else NA, lwd = 1.5)
  }
  text(limits[1L] - names_width * per_inch, y[named], rows$label[named], adj = 0, cex = cex,
       font = ifelse(study[named], 1, 2))
  text(limits[2L] + 0.1 * per_inch, y[named], figures[named], adj = 0, cex = cex)
  axis(1, at = pretty(limits))
  legend("top", inset = c(0, -0.04), xpd = NA, horiz = TRUE, cex = cex, bty = "n",
         pch = c(23, 23, 23, 23), col = c("black", "black", "darkorange", "darkorange"),
         pt.bg = c("black", NA, "darkorange", NA),
         legend = c("traditional, fixed", "traditional, random", "phylogenetic, fixed",
                    "phylogenetic, random"))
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
## estimates of all studies.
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
  study_rows$colour <- "black"
  study_rows$filled <- TRUE
  styles <- data.frame(section = c("A", "A", "B", "B"), model = c("fixed", "random"),
                       colour = c("black", "black", "darkorange", "darkorange"),
                       filled = c(TRUE, FALSE), stringsAsFactors = FALSE)
  pooled <- function(code) {
    do.call(rbind, lapply(seq_len(nrow(styles)), function(i) {
      block <- results[[paste0("section", styles$section[i])]]$pooled[[styles$model[i]]]
      entry <- if (is.null(code)) block$all else
        block$groups[[match(code, vapply(block$groups, function(g) g$group, ""))]]
      data.frame(kind = "pooled", group = if (is.null(code)) "" else code,
                 label = sprintf("%s (%s, %s)", if (is.null(code)) "All studies" else
                                   paste("Group", group_labels(code, x$groups)),
                                 styles$section[i], styles$model[i]),
                 estimate = number(entry$mean), variance = number(entry$variance),
                 lower = number(entry$lower), upper = number(entry$upper),
                 colour = styles$colour[i], filled = styles$filled[i],
                 stringsAsFactors = FALSE)
    }))
  }
  parts <- lapply(unique(codes), function(code) {
    rbind(study_rows[codes == code, , drop = FALSE], pooled(code))
  })
  do.call(rbind, c(parts, list(pooled(NULL))))
}

## The axis covers every effect size, every pooled interval and zero; a study's interval may widen
## it by half that span at most (it is cut at the edge beyond).
forest_limits <- function(rows) {
  core <- range(0, rows$estimate, rows$lower[rows$kind == "pooled"],
                rows$upper[rows$kind == "pooled"])
  span <- max(diff(core), 1e-8)
  c(max(min(rows$lower), core[1L] - span / 2), min(max(rows$upper), core[2L] + span / 2))
}

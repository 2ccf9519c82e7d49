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
  n <- nrow(rows)
  limits <- forest_limits(rows)
  old <- par(mar = c(4, 1, 2, 1))
  on.exit(par(old))
  plot.new()
  plot.window(xlim = c(limits[1L] - 0.45 * diff(limits), limits[2L] + 0.3 * diff(limits)),
              ylim = c(0.5, n + 0.5))
  title(main = main)
  abline(v = 0, col = "grey60")
  y <- n + 1 - seq_len(n)
  study <- rows$kind == "study"
  segments(pmax(rows$lower[study], limits[1L]), y[study], pmin(rows$upper[study], limits[2L]),
           y[study])
  # Side proportional to the square root of the weight 1/v: area proportional to the weight.
  symbols(rows$estimate[study], y[study], squares = sqrt(1 / rows$variance[study]),
          inches = 0.08, add = TRUE, bg = "black", fg = "black")
  for (i in which(!study)) {
    polygon(c(rows$lower[i], rows$estimate[i], rows$upper[i], rows$estimate[i]),
            y[i] + c(0, 0.3, 0, -0.3), border = rows$colour[i],
            col = if (rows$filled[i]) rows$colour[i] else NA, lwd = 1.5)
  }
  left <- limits[1L] - 0.43 * diff(limits)
  text(left, y, rows$label, adj = 0, cex = cex, font = ifelse(study, 1, 2))
  text(limits[2L] + 0.02 * diff(limits), y,
       sprintf("%.3f [%.3f, %.3f]", rows$estimate, rows$lower, rows$upper), adj = 0, cex = cex)
  axis(1, at = pretty(limits))
  legend("bottomright", inset = 0.01, cex = cex, bty = "n", pch = c(18, 5, 18, 5),
         col = c("black", "black", "darkorange", "darkorange"),
         legend = c("traditional, fixed", "traditional, random", "phylogenetic, fixed",
                    "phylogenetic, random"))
  invisible(rows)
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
                 label = paste(if (is.null(code)) "All studies" else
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

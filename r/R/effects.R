## Effect sizes from raw statistics, by the engine's own computation (`sylvara effects`), so
## that R and the command line give the same figures to the last bit. The columns go to the
## engine at 17 significant digits, which read back as the very doubles R holds.

sylvara_effects <- function(data, measure, m1 = NULL, sd1 = NULL, n1 = NULL, m2 = NULL,
                            sd2 = NULL, n2 = NULL, ri = NULL, ni = NULL, ai = NULL, bi = NULL,
                            ci = NULL, di = NULL, pooled.cv = NULL, shared.control = NULL,
                            control.variance = "control_vi") {
  label <- paste(deparse(substitute(data)), collapse = "")
  roles <- c("m1", "sd1", "n1", "m2", "sd2", "n2", "ri", "ni", "ai", "bi", "ci", "di")
  given <- lapply(as.list(match.call())[roles], column_name)
  given <- given[!vapply(given, is.null, TRUE)]
  control <- column_name(substitute(shared.control))
  data <- as.data.frame(data)
  for (name in c("yi", "vi", if (!is.null(control)) control.variance)) {
    if (name %in% names(data)) {
      stop(sprintf("%s already has a column %s, which sylvara_effects computes", label, name),
           call. = FALSE)
    }
  }
  columns <- unique(c(unlist(given), control))
  missing <- setdiff(columns, names(data))
  if (length(missing) > 0L) {
    stop(sprintf("%s has no column %s", label, paste(dQuote(missing, FALSE), collapse = ", ")),
         call. = FALSE)
  }
  raw <- data[, columns, drop = FALSE]
  for (name in columns) {
    x <- raw[[name]]
    text <- if (is.numeric(x)) sprintf("%.17g", x) else as.character(x)
    raw[[name]] <- ifelse(is.na(x), "NA", text)
  }
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file), add = TRUE)
  utils::write.csv(raw, file, row.names = FALSE, quote = TRUE)
  arguments <- c("effects", "--measure", measure)
  for (role in names(given)) {
    arguments <- c(arguments, paste0("--", role), given[[role]])
  }
  if (!is.null(pooled.cv)) {
    arguments <- c(arguments, "--pooled-cv", pooled.cv)
  }
  if (!is.null(control)) {
    arguments <- c(arguments, "--shared-control", control, "--control-variance",
                   control.variance)
  }
  result <- run_program(c(arguments, "--", file), labels = stats::setNames(label, file),
                        quiet = "^0[.]5 added to every cell")
  table <- utils::read.csv(text = result$report, colClasses = "character", check.names = FALSE)
  data$yi <- as.numeric(table$yi)
  data$vi <- as.numeric(table$vi)
  if (!is.null(control)) {
    data[[control.variance]] <- as.numeric(table[[control.variance]])
  }
  data
}

## A column given as a name (m1 = mean_t) or as text (m1 = "mean_t").
column_name <- function(expression) {
  if (is.null(expression)) {
    return(NULL)
  }
  if (is.character(expression)) {
    return(expression)
  }
  paste(deparse(expression), collapse = "")
}

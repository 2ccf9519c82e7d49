## The R front of the program: the tree and the data frame are written to temporary files in the
## program's own input formats, the whole run happens in process through the compiled engine,
## and its figures come back from the JSON and CSV files it writes.

sylvara <- function(tree, data, species = "species", effect = "effect",
                    variance = "variance", group = NULL, study = NULL,
                    multilevel = FALSE, method = "REML", dense = FALSE, threads = NULL,
                    mods = NULL, scale = NULL, year = NULL, sensitivity = FALSE, na.action = stats::na.fail,
                    test = "z", dfs = NULL, levels = NULL, rho = NULL, rho.cluster = NULL,
                    vcov = NULL, robust = NULL, cluster = NULL, shared.control = NULL,
                    control.variance = NULL, all_subsets = FALSE, max_terms = NULL,
                    evolution = "BM", lambda.above.one = FALSE,
                    options = character(0)) {
  call <- match.call()
  method <- match.arg(method, c("REML", "ML"))
  evolution <- match.arg(evolution, c("BM", "lambda", "kappa", "delta", "OU"))
  check_flag(lambda.above.one, "lambda.above.one")
  if (!multilevel && (evolution != "BM" || lambda.above.one)) {
    stop("evolution and lambda.above.one shape the multilevel model's phylogeny level: give ",
         "multilevel = TRUE", call. = FALSE)
  }
  test <- match.arg(test, c("z", "t"))
  if (!is.null(dfs)) {
    dfs <- match.arg(dfs, c("residual", "contain"))
  }
  known_levels <- c("phylogeny", "species", "study", "observation")
  if (!is.null(levels) && (!is.character(levels) || length(levels) == 0L || anyNA(levels) ||
                           !all(levels %in% known_levels) || anyDuplicated(levels))) {
    stop("levels must name some of ", paste(known_levels, collapse = ", "), ", each once",
         call. = FALSE)
  }
  if (!multilevel && (test != "z" || !is.null(dfs) || !is.null(levels))) {
    stop("test, dfs and levels choose how the multilevel model is fitted: give multilevel = TRUE",
         call. = FALSE)
  }
  if (!is.null(dfs) && test != "t") {
    stop("dfs chooses the degrees of freedom of the t test: give test = \"t\" as well",
         call. = FALSE)
  }
  check_flag(multilevel, "multilevel")
  check_sampling(rho, substitute(rho.cluster), vcov, multilevel)
  check_shared_control(substitute(shared.control), substitute(control.variance), rho, vcov,
                       multilevel)
  check_robust(robust, substitute(cluster), multilevel)
  check_flag(dense, "dense")
  check_flag(sensitivity, "sensitivity")
  check_all_subsets(all_subsets, max_terms, multilevel, mods)
  check_options(options)
  if (!is.null(threads) && (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
                            threads < 1 || threads != round(threads))) {
    stop("threads must be a positive whole number, or NULL for every core", call. = FALSE)
  }
  tree_label <- deparse1(substitute(tree))
  data_label <- deparse1(substitute(data))
  if (!is.data.frame(data)) {
    stop("data must be a data frame", call. = FALSE)
  }
  if (nrow(data) == 0L) {
    stop(sprintf("%s has no records (0 rows)", data_label), call. = FALSE)
  }
  if (inherits(tree, "phylo")) {
    check_branch_lengths(tree)
  } else if (inherits(tree, "multiPhylo")) {
    for (one in unclass(tree)) check_branch_lengths(one)
  }
  env <- parent.frame()
  columns <- list(
    species = data_column(data, substitute(species), env, "species"),
    effect = data_column(data, substitute(effect), env, "effect"),
    variance = data_column(data, substitute(variance), env, "variance"),
    group = data_column(data, substitute(group), env, "group"),
    study = data_column(data, substitute(study), env, "study"),
    rho.cluster = data_column(data, substitute(rho.cluster), env, "rho.cluster"),
    cluster = data_column(data, substitute(cluster), env, "cluster")
  )
  if (!is.null(columns$study) && !multilevel) {
    stop("study is used by the multilevel model only: give multilevel = TRUE as well",
         call. = FALSE)
  }
  if (!is.null(vcov)) {
    vcov <- sampling_matrix(vcov, nrow(data))
  }
  # A missing control code is "no shared control", not a missing value: kept apart from the
  # columns whose missing values na.action decides.
  shared <- list(
    code = data_column(data, substitute(shared.control), env, "shared.control"),
    variance = data_column(data, substitute(control.variance), env, "control.variance")
  )
  kept <- complete_rows(c(columns, list(shared$variance)), data, mods, substitute(year),
                        na.action, scale)
  if (!all(kept)) {
    data <- data[kept, , drop = FALSE]
    columns <- lapply(columns, function(column) if (!is.null(column)) column[kept])
    shared <- lapply(shared, function(column) if (!is.null(column)) column[kept])
  }
  moderators <- moderator_columns(data, mods, substitute(year), env)
  scales <- scale_columns(data, scale, env, moderators$columns, multilevel)

  folder <- tempfile("sylvara")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  files <- list(tree = file.path(folder, "tree.txt"), data = file.path(folder, "data.txt"),
                json = file.path(folder, "results.json"),
                csv = file.path(folder, "results.csv"),
                svg = file.path(folder, "forest.svg"))
  # A message about a temporary file names what the user gave instead.
  labels <- c(data_label, tree_label)
  names(labels) <- c(files$data, files$tree)
  if (is.character(tree)) {
    if (length(tree) != 1L || is.na(tree) || !nzchar(tree)) {
      stop("tree must be an ape \"phylo\" or \"multiPhylo\" object or the path of a tree file",
           call. = FALSE)
    }
    files$tree <- path.expand(tree)
    labels <- labels[-2L]
  } else {
    write_tree_file(tree, files$tree)
  }
  extra <- c(moderators$columns, scales$columns)
  sampling <- NULL
  if (!is.null(columns$rho.cluster)) {
    name <- utils::tail(make.unique(c(names(extra), "rho.cluster"), sep = "."), 1L)
    extra[[name]] <- quoted(text_column(columns$rho.cluster, "rho.cluster"))
    sampling <- c("--rho-cluster", name)
  }
  if (!is.null(rho)) {
    sampling <- c("--rho", shortest_text(rho), sampling)
  }
  if (!is.null(vcov)) {
    files$vcov <- file.path(folder, "vcov.csv")
    write_vcov_file(vcov[kept, kept, drop = FALSE], as.double(columns$variance), files$vcov)
    sampling <- c("--vcov", files$vcov)
    labels[[files$vcov]] <- "vcov"
  }
  if (!is.null(shared$code)) {
    code <- utils::tail(make.unique(c(names(extra), "shared.control"), sep = "."), 1L)
    extra[[code]] <- quoted(text_column(shared$code, "shared.control"))
    variance <- utils::tail(make.unique(c(names(extra), "control.variance"), sep = "."), 1L)
    extra[[variance]] <- number_text(shared$variance, "control.variance")
    sampling <- c("--shared-control", code, "--control-variance", variance)
  }
  robust_options <- if (!is.null(robust)) c("--robust", robust)
  if (!is.null(columns$cluster)) {
    name <- cluster_name(substitute(cluster), data, names(extra))
    extra[[name]] <- quoted(text_column(columns$cluster, "cluster"))
    robust_options <- c(robust_options, "--cluster", name)
  }
  groups <- write_data_file(columns, files$data, extra)

  arguments <- c("--no-wait", "--no-report", "--charset=utf-8",
                 "--json", files$json, "--csv", files$csv, "--plot", files$svg,
                 if (dense) "--dense",
                 if (!is.null(threads)) c("--threads", sprintf("%.0f", threads)),
                 if (inherits(tree, "multiPhylo")) c("--trees", "all"),
                 if (multilevel) c("--multilevel", if (method == "ML") "--ml"),
                 if (test == "t") c("--test", "t"), if (!is.null(dfs)) c("--dfs", dfs),
                 if (!is.null(levels)) c("--levels", paste(levels, collapse = ",")),
                 if (sensitivity) "--sensitivity", sampling, robust_options,
                 if (all_subsets) "--all-subsets",
                 if (!is.null(max_terms)) c("--max-terms", sprintf("%.0f", max_terms)),
                 if (evolution != "BM") c("--evolution", evolution),
                 if (lambda.above.one) "--lambda-above-one",
                 moderators$options, scales$options, options,
                 "--", files$tree, files$data)
  run <- run_program(arguments, labels, quiet = if (multilevel) several_records)

  json_text <- relabel(read_text(files$json), json_labels(labels))
  results <- jsonlite::fromJSON(json_text, simplifyVector = FALSE)
  results$treeFile <- if (is.character(tree)) tree else tree_label
  results$dataFile <- data_label
  tables <- read_tables(files$csv, groups)
  svg <- relabel(read_text(files$svg), xml_labels(labels))
  svg <- gsub(folder, "", svg, fixed = TRUE)
  structure(list(call = call, report = run$report, notices = run$notices,
                 results = results, tables = tables, groups = groups,
                 all_subsets = subset_tables(results$sectionD$allSubsets, moderators$names),
                 evolution = results$sectionD$evolution,
                 json = json_text, svg = svg_group_labels(svg, groups),
                 model = model_data(columns, moderators, tree, files$tree, kept),
                 scale = scale_table(results, scales$names)),
            class = "sylvara")
}

## Options that sylvara() sets from its own arguments or needs for reading the run back.
managed_options <- c(`--json` = "the results are the returned object",
                     `--csv` = "as.data.frame(fit) gives the table",
                     `--plot` = "plot(fit, file = ) saves the drawing",
                     `--no-wait` = "", `--no-report` = "", `--charset` = "",
                     `--multilevel` = "use multilevel = TRUE", `--ml` = "use method = \"ML\"",
                     `--mods` = "use mods = ~ ...", `--factors` = "use mods = ~ factor(x)",
                     `--scale-mods` = "use scale = ~ ...",
                     `--year` = "use year = ", `--dense` = "use dense = TRUE",
                     `--threads` = "use threads = ", `--trees` = "pass a multiPhylo as tree",
                     `--drop-missing` = "use na.action = na.omit",
                     `--sensitivity` = "use sensitivity = TRUE", `--test` = "use test = ",
                     `--dfs` = "use dfs = ", `--levels` = "use levels = ",
                     `--rho` = "use rho = ", `--rho-cluster` = "use rho.cluster = ",
                     `--vcov` = "use vcov = ", `--robust` = "use robust = ",
                     `--cluster` = "use cluster = ",
                     `--shared-control` = "use shared.control = ",
                     `--control-variance` = "use control.variance = ",
                     `--all-subsets` = "use all_subsets = TRUE",
                     `--max-terms` = "use max_terms = ",
                     `--evolution` = "use evolution = ",
                     `--lambda-above-one` = "use lambda.above.one = TRUE", `--` = "")

## Every subset of the moderators: a flag, and a bound on the terms of a model that needs it.
check_all_subsets <- function(all_subsets, max_terms, multilevel, mods) {
  check_flag(all_subsets, "all_subsets")
  if (all_subsets && (!multilevel || is.null(mods))) {
    stop("all_subsets fits every subset of the moderators: give multilevel = TRUE and mods",
         call. = FALSE)
  }
  if (!is.null(max_terms) && !all_subsets) {
    stop("max_terms bounds the models of all_subsets: give all_subsets = TRUE", call. = FALSE)
  }
  if (!is.null(max_terms) && (!is.numeric(max_terms) || length(max_terms) != 1L ||
                              is.na(max_terms) || max_terms < 1 || max_terms > 4096 ||
                              max_terms != round(max_terms))) {
    stop("max_terms must be a whole number of terms from 1 to 4096", call. = FALSE)
  }
}

## The models and averaged coefficients of all_subsets as two data frames (NULL without it),
## the moderators under R's names for their model-matrix columns.
subset_tables <- function(subsets, names) {
  if (is.null(subsets)) {
    return(NULL)
  }
  r_name <- function(x) ifelse(x %in% names(names), unname(names[x]), x)
  figure <- function(x) if (is.null(x)) NA_real_ else as.double(x)
  terms_of <- function(text) {
    if (!nzchar(text)) {
      return("1")
    }
    paste(r_name(strsplit(text, " + ", fixed = TRUE)[[1L]]), collapse = " + ")
  }
  models <- do.call(rbind, lapply(subsets$models, function(m) {
    data.frame(terms = terms_of(m$terms), fitted = isTRUE(m$fitted), logLik = figure(m$logLik),
               k = as.integer(m$k), AICc = figure(m$AICc), delta = figure(m$deltaAICc),
               weight = figure(m$weight), stringsAsFactors = FALSE)
  }))
  terms <- do.call(rbind, lapply(subsets$terms, function(t) {
    do.call(rbind, lapply(t$coefficients, function(c) {
      data.frame(term = r_name(t$term), coefficient = r_name(c$name), weight = figure(t$weight),
                 models = as.integer(t$models), estimate = figure(c$estimate),
                 se = figure(c$se), full.estimate = figure(c$fullEstimate),
                 full.se = figure(c$fullSe), stringsAsFactors = FALSE)
    }))
  }))
  list(models = models, terms = terms)
}

check_options <- function(options) {
  if (!is.character(options) || anyNA(options)) {
    stop("options must be text: further command-line options", call. = FALSE)
  }
  given <- sub("=.*$", "", options)
  managed <- given[given %in% names(managed_options)]
  if (length(managed) > 0L) {
    hints <- managed_options[managed]
    stop(sprintf("options: %s %s set by sylvara() itself%s", paste(managed, collapse = ", "),
                 if (length(managed) > 1L) "are" else "is",
                 paste0(ifelse(nzchar(hints), paste0("; ", hints), ""), collapse = "")),
         call. = FALSE)
  }
}

## Section D's correlated sampling errors: a correlation within clusters, or a whole matrix.
check_sampling <- function(rho, rho_cluster, vcov, multilevel) {
  if (is.null(rho) && is.null(vcov) && is.null(rho_cluster)) {
    return(invisible())
  }
  if (!multilevel) {
    stop("rho, rho.cluster and vcov are the multilevel model's sampling covariance: give ",
         "multilevel = TRUE", call. = FALSE)
  }
  if (!is.null(rho) && !is.null(vcov)) {
    stop("give rho or vcov, not both: vcov is the whole sampling covariance", call. = FALSE)
  }
  if (!is.null(rho_cluster) && is.null(rho)) {
    stop("rho.cluster names the clusters of rho: give rho as well", call. = FALSE)
  }
  if (!is.null(rho) && (!is.numeric(rho) || length(rho) != 1L || is.na(rho) || rho <= -1 ||
                        rho >= 1)) {
    stop("rho must be one number between -1 and 1 (exclusive)", call. = FALSE)
  }
}

## Section D's shared controls: a code column and the covariance column, together, alone.
check_shared_control <- function(code, variance, rho, vcov, multilevel) {
  if (is.null(code) && is.null(variance)) {
    return(invisible())
  }
  if (is.null(code) != is.null(variance)) {
    stop("shared.control and control.variance go together: give both", call. = FALSE)
  }
  if (!multilevel) {
    stop("shared.control is the multilevel model's sampling covariance: give multilevel = TRUE",
         call. = FALSE)
  }
  if (!is.null(rho) || !is.null(vcov)) {
    stop("give one of rho, vcov and shared.control: each is the whole sampling covariance",
         call. = FALSE)
  }
}

## Section D's cluster-robust tests: a form the program knows, on the multilevel model (of each
## tree of a sample, pooled by Rubin's rules).
check_robust <- function(robust, cluster, multilevel) {
  if (is.null(robust)) {
    if (!is.null(cluster)) {
      stop("cluster names the clusters of the robust tests: give robust = \"CR1\" or \"CR2\" ",
           "as well", call. = FALSE)
    }
    return(invisible())
  }
  if (!is.character(robust) || length(robust) != 1L || !robust %in% c("CR1", "CR2")) {
    stop("robust must be \"CR1\" or \"CR2\" (or NULL for the model-based tests only)",
         call. = FALSE)
  }
  if (!multilevel) {
    stop("robust gives the multilevel model's cluster-robust tests: give multilevel = TRUE",
         call. = FALSE)
  }
}

## The data file's name of the robust tests' clusters, which the report and the JSON quote: the
## user's column name where the file can hold it beside its other columns, else "cluster".
cluster_name <- function(expr, data, taken) {
  name <- if (is.symbol(expr)) as.character(expr) else if (is.character(expr)) expr[1L] else ""
  reserved <- c("species", "yi", "effect", "vi", "variance", "group", "study", "intercept",
                "overall", taken)
  if (!name %in% names(data) || grepl("[[:space:],\"]", name) ||
      tolower(name) %in% tolower(reserved)) {
    name <- "cluster"
  }
  utils::tail(make.unique(c(reserved, name), sep = "."), 1L)
}

## `vcov` as one k x k matrix over the rows of the data frame: a matrix as metafor's rma.mv
## takes V, or a list of blocks in row order (as metafor's bldiag puts them together).
sampling_matrix <- function(vcov, k) {
  if (is.list(vcov) && !is.data.frame(vcov)) {
    blocks <- lapply(vcov, function(block) {
      block <- as.matrix(block)
      if (!is.numeric(block) || nrow(block) != ncol(block)) {
        stop("vcov: each block of the list must be a square numeric matrix", call. = FALSE)
      }
      block
    })
    sizes <- vapply(blocks, nrow, 0L)
    if (sum(sizes) != k) {
      stop(sprintf("vcov: the blocks cover %d rows, but data has %d", sum(sizes), k),
           call. = FALSE)
    }
    whole <- matrix(0, k, k)
    ends <- cumsum(sizes)
    for (b in seq_along(blocks)) {
      rows <- seq_len(sizes[b]) + ends[b] - sizes[b]
      whole[rows, rows] <- blocks[[b]]
    }
    vcov <- whole
  }
  vcov <- as.matrix(vcov)
  if (!is.numeric(vcov) || nrow(vcov) != k || ncol(vcov) != k) {
    stop(sprintf("vcov must be a %d x %d numeric matrix (one row and column per row of data), ",
                 k, k), "or a list of its diagonal blocks", call. = FALSE)
  }
  if (!all(is.finite(vcov))) {
    stop("vcov has missing or infinite entries", call. = FALSE)
  }
  vcov <- unname(vcov)
  if (!isSymmetric(vcov)) {
    stop("vcov is not symmetric: a sampling covariance matrix is", call. = FALSE)
  }
  vcov
}

## The blocks of V: the connected components of its non-zero pattern, numbered in row order.
vcov_clusters <- function(v) {
  linked <- v != 0
  cluster <- integer(nrow(v))
  count <- 0L
  for (start in seq_len(nrow(v))) {
    if (cluster[start] != 0L) next
    count <- count + 1L
    cluster[start] <- count
    queue <- start
    while (length(queue) > 0L) {
      found <- which(linked[, queue[1L]] & cluster == 0L)
      cluster[found] <- count
      queue <- c(queue[-1L], found)
    }
  }
  cluster
}

## The command line's --vcov file: cluster,row,row,covariance, the rows numbering the records
## of the data file, with the diagonal and the non-zero entries above it.
write_vcov_file <- function(v, variances, path) {
  off <- abs(diag(v) - variances) > 1e-9 * variances
  if (any(off)) {
    rows <- which(off)
    stop(sprintf("vcov: the diagonal differs from the sampling variance at %s %s: ",
                 if (length(rows) > 1L) "rows" else "row",
                 paste(utils::head(rows, 10L), collapse = ", ")),
         "V's diagonal is the variance of each effect", call. = FALSE)
  }
  cluster <- vcov_clusters(v)
  at <- which(upper.tri(v, diag = TRUE) & (v != 0 | diag(nrow(v)) == 1), arr.ind = TRUE)
  at <- at[order(cluster[at[, 1L]], at[, 1L], at[, 2L]), , drop = FALSE]
  lines <- c("cluster,row,row,covariance",
             paste(cluster[at[, 1L]], at[, 1L], at[, 2L], shortest_text(v[at]), sep = ","))
  writeLines(lines, path)
}

check_branch_lengths <- function(tree) {
  if (is.null(tree$edge.length) || anyNA(tree$edge.length)) {
    stop("the tree has no branch lengths: try ape::compute.brlen()", call. = FALSE)
  }
}

## The rows with every value the model uses. Missing values stop the fit unless `na.action`
## is na.omit (or na.exclude), which leaves those rows out and names them.
complete_rows <- function(columns, data, mods, year, na.action, scale = NULL) {
  if (is.character(na.action)) {
    na.action <- get(na.action, mode = "function")
  }
  omit <- identical(na.action, stats::na.omit) || identical(na.action, stats::na.exclude)
  if (!omit && !identical(na.action, stats::na.fail)) {
    stop("na.action must be na.fail or na.omit", call. = FALSE)
  }
  used <- Filter(Negate(is.null), columns)
  for (formula in list(mods, scale)) {
    if (inherits(formula, "formula")) {
      frame <- tryCatch(stats::model.frame(formula, data, na.action = stats::na.pass),
                        error = function(e) NULL)
      if (!is.null(frame)) used <- c(used, as.list(frame))
    }
  }
  if (!is.null(year)) {
    name <- if (is.character(year)) year else deparse1(year)
    if (name %in% names(data)) used <- c(used, list(data[[name]]))
  }
  missing <- Reduce(`|`, lapply(used, function(column) {
    if (is.matrix(column)) apply(is.na(column), 1L, any) else is.na(column)
  }), rep(FALSE, nrow(data)))
  rows <- which(missing)
  if (length(rows) == 0L) {
    return(!missing)
  }
  listed <- paste(utils::head(rows, 10L), collapse = ", ")
  if (length(rows) > 10L) listed <- paste(listed, "and", length(rows) - 10L, "more")
  if (!omit) {
    stop(sprintf("%s %s %s a missing value: give na.action = na.omit to leave %s out",
                 if (length(rows) > 1L) "rows" else "row", listed,
                 if (length(rows) > 1L) "have" else "has",
                 if (length(rows) > 1L) "them" else "it"), call. = FALSE)
  }
  if (length(rows) == nrow(data)) {
    stop("every row has a missing value: no records left", call. = FALSE)
  }
  message(sprintf("na.action: left out %s %s (missing values)",
                  if (length(rows) > 1L) "rows" else "row", listed))
  !missing
}

## The multilevel model's notice that a species has several records says what the model is for.
several_records <- "species (has|have) several records"

## The program labels groups by their codes; the drawing shows the user's labels.
svg_group_labels <- function(svg, groups) {
  if (is.null(groups)) {
    return(svg)
  }
  found <- gregexpr(">Group [0-9]+ \\(", svg)
  regmatches(svg, found) <- lapply(regmatches(svg, found), function(hits) {
    codes <- sub("^>Group ([0-9]+) \\($", "\\1", hits)
    labels <- unname(xml_labels(stats::setNames(group_labels(codes, groups), codes)))
    sprintf(">Group %s (", labels)
  })
  svg
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(name, " must be TRUE or FALSE", call. = FALSE)
  }
}

## A column of `data`: a column name as text, or an expression evaluated among the columns (a
## bare name or, say, `se^2`); NULL when the argument is NULL.
data_column <- function(data, expr, env, what) {
  if (is.null(expr)) {
    return(NULL)
  }
  if (is.symbol(expr) && !as.character(expr) %in% names(data)) {
    stop(sprintf("data has no column %s (for %s)", as.character(expr), what), call. = FALSE)
  }
  value <- eval(expr, data, env)
  if (is.null(value)) {
    return(NULL)
  }
  if (is.character(value) && length(value) == 1L &&
      (nrow(data) != 1L || value %in% names(data))) {
    if (!value %in% names(data)) {
      stop(sprintf("data has no column \"%s\" (for %s)", value, what), call. = FALSE)
    }
    value <- data[[value]]
  }
  if (length(value) != nrow(data)) {
    stop(sprintf("%s has %d values for the %d rows of data", what, length(value), nrow(data)),
         call. = FALSE)
  }
  value
}

## The names as ape::write.tree writes tip labels, applied to the species as well so that both
## files spell a name alike: blanks become underscores, and the characters that delimit Newick
## text become hyphens.
newick_names <- function(x) {
  x <- gsub("^[[:space:](]+", "", x)
  x <- gsub("[[:space:])]+$", "", x)
  x <- gsub("[[:space:]]", "_", x)
  gsub("[,:;()]", "-", x)
}

## 17 significant digits read back as the same doubles, so the program sees R's values exactly.
## A "multiPhylo" is written one tree a line, for the program to pool.
write_tree_file <- function(tree, path) {
  clean <- function(phylo) {
    phylo$tip.label <- newick_names(phylo$tip.label)
    # The program ignores internal labels; leaving them out keeps odd labels from the text.
    phylo$node.label <- NULL
    phylo
  }
  if (inherits(tree, "multiPhylo")) {
    trees <- lapply(unclass(ape::.uncompressTipLabel(tree)), clean)
    tree <- structure(unname(trees), class = "multiPhylo")
  } else if (inherits(tree, "phylo")) {
    tree <- clean(tree)
  } else {
    stop("tree must be an ape \"phylo\" or \"multiPhylo\" object or the path of a tree file",
         call. = FALSE)
  }
  ape::write.tree(tree, file = path, digits = 17)
}

## A CSV file with a header naming its columns, one record per row in row order, so that the
## program's "record n" is row n (on line n + 1). Text is quoted; a missing species or study is
## written empty, for the program to report. Returns the labels of the group codes when the
## groups were not integers already (NULL otherwise).
write_data_file <- function(columns, path, extra = list()) {
  fields <- list(species = quoted(newick_names(text_column(columns$species, "species"))),
                 effect = number_text(columns$effect, "effect"),
                 variance = number_text(columns$variance, "variance"))
  coded <- group_codes(columns$group)
  fields$group <- coded$text
  if (!is.null(columns$study)) {
    fields$study <- quoted(text_column(columns$study, "study"))
  }
  for (name in names(extra)) {
    fields[[name]] <- extra[[name]]
  }
  lines <- c(paste(quoted(names(fields)), collapse = ","),
             do.call(paste, c(unname(fields), sep = ",")))
  writeLines(enc2utf8(lines), path, useBytes = TRUE)
  coded$labels
}

text_column <- function(x, what) {
  if (!is.character(x) && !is.factor(x) && !is.numeric(x)) {
    stop(what, " must be text, a factor or numbers", call. = FALSE)
  }
  text <- if (is.numeric(x)) shortest_text(as.double(x)) else as.character(x)
  text[is.na(x)] <- ""
  text
}

## Section D's moderators and the publication year as further columns of the data file. `mods`
## is a one-sided formula (or a vector of column names) made into its model matrix by R, with
## R's contrasts and reference levels: every column but the intercept goes to the program as a
## continuous moderator, under a name the data file can hold (blanks and commas left out).
moderator_columns <- function(data, mods, year, env) {
  year_name <- if (is.null(year)) NULL else if (is.character(year)) year else deparse1(year)
  if (!is.null(year_name) && !year_name %in% names(data)) {
    stop(sprintf("data has no column %s (for year)", year_name), call. = FALSE)
  }
  columns <- list()
  if (!is.null(year_name)) {
    columns[[year_name]] <- shortest_text(as.double(data[[year_name]]))
  }
  options <- if (!is.null(year_name)) c("--year", year_name)
  if (is.null(mods)) {
    return(list(columns = columns, options = options, terms = NULL, names = NULL))
  }
  if (is.character(mods) && !anyNA(mods) && length(mods) > 0L) {
    mods <- stats::reformulate(mods, env = env)
  }
  if (!inherits(mods, "formula") || length(mods) != 2L) {
    stop("mods must be a one-sided formula such as ~ a * b + factor(c), or column names",
         call. = FALSE)
  }
  terms <- stats::terms(mods)
  if (attr(terms, "intercept") == 0L) {
    stop("mods: the multilevel model always has an intercept; leave out the 0 or -1",
         call. = FALSE)
  }
  frame <- tryCatch(stats::model.frame(terms, data, na.action = stats::na.pass),
                    error = function(e) stop("mods: ", conditionMessage(e), call. = FALSE))
  x <- stats::model.matrix(terms, frame)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  if (ncol(x) == 0L) {
    return(list(columns = columns, options = options, terms = NULL, names = NULL))
  }
  colnames_r <- colnames(x)
  # The program's own columns and the year keep their names; a moderator spelt alike is renamed.
  reserved <- c("species", "yi", "effect", "vi", "variance", "group", "study", "intercept",
                "overall", year_name)
  file_names <- gsub("[[:space:],\"]+", "", colnames(x))
  clash <- tolower(file_names) %in% tolower(reserved)
  file_names[clash] <- paste0("mods.", file_names[clash])
  file_names <- make.unique(file_names, sep = ".")
  message("mods: moderator columns ", paste(colnames(x), collapse = ", "))
  for (j in seq_len(ncol(x))) {
    columns[[file_names[j]]] <- shortest_text(as.double(x[, j]))
  }
  x <- unname(x)
  colnames(x) <- file_names
  list(columns = columns, options = c("--mods", paste(file_names, collapse = ","), options), x = x,
       terms = stats::delete.response(stats::terms(frame)),
       xlevels = stats::.getXlevels(terms, frame), contrasts = attr(x, "contrasts"),
       names = stats::setNames(colnames_r, file_names))
}

## Section D's scale moderators (`scale = ~ ...`, the location-scale model) as further columns:
## R's model matrix without its intercept, each column under a name the data file can hold; a
## column of the moderators with the same name and values is shared, another is renamed.
scale_columns <- function(data, scale, env, taken, multilevel) {
  if (is.null(scale)) {
    return(list(columns = list(), options = NULL, names = NULL))
  }
  if (!multilevel) {
    stop("scale models the multilevel model's observation variance: give multilevel = TRUE",
         call. = FALSE)
  }
  if (is.character(scale) && !anyNA(scale) && length(scale) > 0L) {
    scale <- stats::reformulate(scale, env = env)
  }
  if (!inherits(scale, "formula") || length(scale) != 2L) {
    stop("scale must be a one-sided formula such as ~ x + factor(habitat), or column names",
         call. = FALSE)
  }
  terms <- stats::terms(scale)
  frame <- tryCatch(stats::model.frame(terms, data, na.action = stats::na.pass),
                    error = function(e) stop("scale: ", conditionMessage(e), call. = FALSE))
  x <- stats::model.matrix(terms, frame)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  if (ncol(x) == 0L) {
    stop("scale: the formula gives no column beside the intercept", call. = FALSE)
  }
  reserved <- c("species", "yi", "effect", "vi", "variance", "group", "study", "intercept",
                "overall")
  file_names <- gsub("[[:space:],\"]+", "", colnames(x))
  columns <- list()
  for (j in seq_len(ncol(x))) {
    text <- shortest_text(as.double(x[, j]))
    name <- file_names[j]
    if (tolower(name) %in% reserved ||
        (name %in% names(taken) && !identical(taken[[name]], text))) {
      name <- utils::tail(make.unique(c(names(taken), names(columns), paste0("scale.", name)),
                                      sep = "."), 1L)
    }
    file_names[j] <- name
    if (!name %in% names(taken)) columns[[name]] <- text
  }
  message("scale: scale columns ", paste(colnames(x), collapse = ", "))
  list(columns = columns, options = c("--scale-mods", paste(file_names, collapse = ",")),
       names = stats::setNames(colnames(x), file_names))
}

## Section D's scale coefficients γ as a data frame under R's column names, or NULL.
scale_table <- function(results, names) {
  rows <- results$sectionD$locationScale$scaleCoefficients
  if (is.null(rows)) {
    return(NULL)
  }
  figure <- function(key) vapply(rows, function(r) if (is.null(r[[key]])) NA_real_ else r[[key]], 0)
  term <- vapply(rows, function(r) r$name, "")
  term[term %in% names(names)] <- names[term[term %in% names(names)]]
  term[term == "intercept"] <- "(Intercept)"
  data.frame(term = term, estimate = figure("estimate"), se = figure("se"), z = figure("z"),
             p = figure("p"), ci.lb = figure("ciLower"), ci.ub = figure("ciUpper"),
             row.names = NULL)
}

## What the model methods need of the records that went to the program: the effect sizes,
## variances, species, studies, groups and moderators, and the tree as it was written.
model_data <- function(columns, moderators, tree, tree_file, kept) {
  phylo <- NULL
  if (inherits(tree, "phylo")) {
    phylo <- tree
    phylo$tip.label <- newick_names(phylo$tip.label)
  } else if (is.character(tree)) {
    phylo <- tryCatch(suppressWarnings(ape::read.tree(tree_file)), error = function(e) NULL)
    if (!inherits(phylo, "phylo")) {
      phylo <- tryCatch(ape::read.nexus(tree_file), error = function(e) NULL)
    }
    if (inherits(phylo, "multiPhylo")) phylo <- phylo[[1L]]
  }
  species <- newick_names(text_column(columns$species, "species"))
  list(y = as.double(columns$effect), v = as.double(columns$variance), species = species,
       study = if (!is.null(columns$study)) as.character(columns$study),
       group = group_codes(columns$group)$text,
       mods = moderators$x, names = moderators$names, terms = moderators$terms,
       xlevels = moderators$xlevels, contrasts = moderators$contrasts,
       tree = phylo, rows = which(kept))
}

quoted <- function(text) paste0("\"", gsub("\"", "\"\"", text, fixed = TRUE), "\"")

number_text <- function(x, what) {
  if (!is.numeric(x) && !is.logical(x)) {
    stop(what, " must be numeric", call. = FALSE)
  }
  shortest_text(as.double(x))
}

## The shortest of 15, 16 and 17 significant digits that reads back as the same double, so that
## the program's messages quote 0.1 as "0.1"; read back by the JSON parser, which rounds
## correctly. NA, NaN and infinities as R writes them.
shortest_text <- function(x) {
  text <- sprintf("%.17g", x)
  finite <- which(is.finite(x))
  for (digits in c(16L, 15L)) {
    if (length(finite) == 0L) {
      break
    }
    shorter <- sprintf(paste0("%.", digits, "g"), x[finite])
    same <- exact_numbers(shorter) == x[finite]
    text[finite[same]] <- shorter[same]
    finite <- finite[same]
  }
  text[is.na(x)] <- "NA"
  text
}

## The program takes integer group codes. Integer-valued numbers pass as they are; any other
## grouping (a factor, text, logical) is numbered 1, 2, ... in the order of its levels. Without
## a grouping the column is left out, and the program puts every record in group 1.
group_codes <- function(group) {
  if (is.null(group)) {
    return(list(text = NULL, labels = NULL))
  }
  if (is.numeric(group) && !is.factor(group)) {
    integral <- !is.na(group) & is.finite(group) & group == round(group)
    text <- shortest_text(as.double(group))
    text[integral] <- sprintf("%.0f", group[integral])
    return(list(text = text, labels = NULL))
  }
  group <- as.factor(group)
  codes <- as.integer(group)
  text <- as.character(codes)
  text[is.na(codes)] <- "NA"
  list(text = text, labels = stats::setNames(levels(group), seq_along(levels(group))))
}

## The labels as they stand in JSON text, quotes and escapes included.
json_labels <- function(labels) {
  quoted <- vapply(labels, function(label) jsonlite::toJSON(label, auto_unbox = TRUE), "")
  stats::setNames(quoted, vapply(names(labels), function(path) {
    jsonlite::toJSON(path, auto_unbox = TRUE)
  }, ""))
}

xml_labels <- function(labels) {
  escape <- function(text) {
    text <- gsub("&", "&amp;", text, fixed = TRUE)
    text <- gsub("<", "&lt;", text, fixed = TRUE)
    text <- gsub(">", "&gt;", text, fixed = TRUE)
    gsub("\"", "&quot;", text, fixed = TRUE)
  }
  stats::setNames(escape(labels), escape(names(labels)))
}

read_text <- function(path) {
  text <- readChar(path, file.size(path), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  text
}

## The R front of the program: the tree and the data frame are written to temporary files in the
## program's own input formats, the whole run happens in process through the compiled engine,
## and its figures come back from the JSON and CSV files it writes.

sylvara <- function(tree, data, species = "species", effect = "effect",
                    variance = "variance", group = NULL, study = NULL,
                    multilevel = FALSE, method = "REML", dense = FALSE, threads = NULL,
                    mods = NULL, year = NULL, options = character(0)) {
  call <- match.call()
  method <- match.arg(method, c("REML", "ML"))
  check_flag(multilevel, "multilevel")
  check_flag(dense, "dense")
  if (!is.null(threads) && (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
                            threads < 1 || threads != round(threads))) {
    stop("threads must be a positive whole number, or NULL for every core", call. = FALSE)
  }
  tree_label <- deparse1(substitute(tree))
  data_label <- deparse1(substitute(data))
  if (!is.data.frame(data)) {
    stop("data must be a data frame", call. = FALSE)
  }
  env <- parent.frame()
  columns <- list(
    species = data_column(data, substitute(species), env, "species"),
    effect = data_column(data, substitute(effect), env, "effect"),
    variance = data_column(data, substitute(variance), env, "variance"),
    group = data_column(data, substitute(group), env, "group"),
    study = data_column(data, substitute(study), env, "study")
  )
  if (!is.null(columns$study) && !multilevel) {
    stop("study is used by the multilevel model only: give multilevel = TRUE as well",
         call. = FALSE)
  }
  moderators <- moderator_columns(data, mods, substitute(year), env)
  if (!is.character(options) || anyNA(options)) {
    stop("options must be text: further command-line options", call. = FALSE)
  }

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
  groups <- write_data_file(columns, files$data, moderators$columns)

  arguments <- c("--no-wait", "--no-report", "--charset=utf-8",
                 "--json", files$json, "--csv", files$csv, "--plot", files$svg,
                 if (dense) "--dense",
                 if (!is.null(threads)) c("--threads", sprintf("%.0f", threads)),
                 if (inherits(tree, "multiPhylo")) c("--trees", "all"),
                 if (multilevel) c("--multilevel", if (method == "ML") "--ml"),
                 moderators$options, options,
                 "--", files$tree, files$data)
  run <- run_program(arguments, labels)

  json_text <- relabel(read_text(files$json), json_labels(labels))
  results <- jsonlite::fromJSON(json_text, simplifyVector = FALSE)
  results$treeFile <- if (is.character(tree)) tree else tree_label
  results$dataFile <- data_label
  tables <- read_tables(files$csv, groups)
  structure(list(call = call, report = run$report, notices = run$notices,
                 results = results, tables = tables, groups = groups,
                 json = json_text, svg = relabel(read_text(files$svg), xml_labels(labels))),
            class = "sylvara")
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

## Section D's moderators and the publication year as further columns of the data file, under
## their names in `data`, with the options that name them. `mods` is a one-sided formula of
## column names, `factor(name)` read as categorical whatever its values, or a vector of names;
## a column of numbers is continuous, any other categorical.
moderator_columns <- function(data, mods, year, env) {
  names <- character(0)
  factors <- character(0)
  if (inherits(mods, "formula")) {
    # Terms, not variables: an interaction or a transformation has no column of its own.
    for (term in lapply(attr(stats::terms(mods), "term.labels"), str2lang)) {
      if (is.call(term) && identical(term[[1L]], as.name("factor")) && length(term) == 2L) {
        factors <- c(factors, deparse1(term[[2L]]))
        names <- c(names, deparse1(term[[2L]]))
      } else if (is.name(term)) {
        names <- c(names, as.character(term))
      } else {
        stop(sprintf("mods: %s is not a column name or factor(column name)", deparse1(term)),
             call. = FALSE)
      }
    }
  } else if (!is.null(mods)) {
    if (!is.character(mods) || anyNA(mods)) {
      stop("mods must be a formula such as ~ a + factor(b), or column names", call. = FALSE)
    }
    names <- mods
  }
  year_name <- if (is.null(year)) NULL else if (is.character(year)) year else deparse1(year)
  wanted <- unique(c(names, year_name))
  absent <- setdiff(wanted, names(data))
  if (length(absent) > 0L) {
    stop(sprintf("data has no column%s %s (for mods or year)",
                 if (length(absent) > 1L) "s" else "", paste(absent, collapse = ", ")),
         call. = FALSE)
  }
  columns <- lapply(stats::setNames(wanted, wanted), function(name) {
    value <- data[[name]]
    if (is.numeric(value)) {
      text <- shortest_text(as.double(value))
    } else {
      text <- quoted(as.character(value))
      text[is.na(value)] <- "NA"
    }
    text
  })
  list(columns = columns,
       options = c(if (length(names) > 0L) c("--mods", paste(unique(names), collapse = ",")),
                   if (length(factors) > 0L) c("--factors", paste(unique(factors), collapse = ",")),
                   if (!is.null(year_name)) c("--year", year_name)))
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

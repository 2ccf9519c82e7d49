# The bundled example, and the command-line program to compare with (SYLVARA_CLI names the
# executable; `make r-test` and `make r-check` set it).

example_file <- function(name) system.file("extdata", name, package = "sylvara")

example_data <- function() {
  utils::read.table(example_file("data.txt"),
                    col.names = c("species", "effect", "variance", "group"))
}

command_line <- function() {
  program <- Sys.getenv("SYLVARA_CLI")
  testthat::skip_if(!nzchar(program) || !file.exists(program),
                    "SYLVARA_CLI does not name the command-line program")
  program
}

# The command line's outputs on two input files, with the file names it records blanked.
run_command_line <- function(tree_file, data_file, options = character(0)) {
  folder <- tempfile("cli")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  json <- file.path(folder, "r.json")
  csv <- file.path(folder, "r.csv")
  svg <- file.path(folder, "r.svg")
  errors <- file.path(folder, "errors.txt")
  out <- suppressWarnings(system2(command_line(), c("--no-wait", "--no-report", "--charset=utf-8",
                                                    shQuote(options), "--json", json, "--csv", csv,
                                                    "--plot", svg, "--", tree_file, data_file),
                                  stdout = TRUE, stderr = errors))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    stop("the command line ended with status ", status, ": ",
         paste(readLines(errors), collapse = "\n"), call. = FALSE)
  }
  list(report = paste0(paste(out, collapse = "\n"), "\n"), json = without_file_names(
         paste(readLines(json, encoding = "UTF-8"), collapse = "\n")),
       tables = sylvara:::read_tables(csv, NULL),
       svg = paste0(paste(readLines(svg, encoding = "UTF-8"), collapse = "\n"), "\n"))
}

without_file_names <- function(json) {
  # The package writes the data frame to a file of its own, whose bytes (and so their digest and
  # the document's checksum) differ from the command line's input file.
  for (key in c("treeFile", "dataFile", "dataFileSha256", "checksum")) {
    pattern <- sprintf("\"%s\": \"([^\"\\\\]|\\\\.)*\"", key)
    json <- sub(pattern, sprintf("\"%s\": \"\"", key), json)
  }
  json
}

# The drawing without its title and caption, which name the input files.
drawing <- function(svg) grep("Forest plot: |; tree ", lines_of(svg), value = TRUE, invert = TRUE)

lines_of <- function(text) strsplit(text, "\n", fixed = TRUE)[[1L]]

# Whether the compiled program knows a command-line option (its --help names it).
program_has_option <- function(option) {
  help <- sylvara:::run_program("--help")$report
  grepl(paste0("  ", option, " "), help, fixed = TRUE)
}

# The molluscs and worms of Moura et al. (2021), from metadat (Lophotrochozoa: 67 effects of 29
# species in 32 studies), on the tree with Grafen's branch lengths.
lophotrochozoa <- function() {
  skip_if_not_installed("metafor")
  skip_if_not_installed("metadat")
  source <- metadat::dat.moura2021
  dat <- metafor::escalc(measure = "ZCOR", ri = ri, ni = ni, data = source$dat)
  dat <- dat[dat$phylum == "Lophotrochozoa", ]
  dat <- data.frame(species = dat$species.id, yi = as.numeric(dat$yi), vi = as.numeric(dat$vi),
                    study = dat$study.id, observation = dat$effect.size.id,
                    pooled = dat$spatially.pooled, year = dat$publication.year,
                    stringsAsFactors = FALSE)
  list(data = dat, tree = ape::keep.tip(ape::compute.brlen(source$tree), unique(dat$species)))
}

multilevel_fit <- function(m, ...) {
  suppressWarnings(sylvara(m$tree, m$data, effect = yi, variance = vi, study = study,
                           multilevel = TRUE, ...))
}


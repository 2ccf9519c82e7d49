## The program's CSV file as a data frame. R's own number reader (read.csv, as.numeric) is not
## correctly rounded for every 17-digit text, so the figures are read by the JSON parser, which
## is: every number is the double the program computed.

key_columns <- c("section", "model", "block", "group")

read_tables <- function(path, groups) {
  raw <- utils::read.csv(path, colClasses = "character", na.strings = character(0),
                         check.names = FALSE, encoding = "UTF-8")
  for (name in setdiff(names(raw), key_columns)) {
    cells <- raw[[name]]
    if (all(!nzchar(cells) | grepl(json_number, cells))) {
      raw[[name]] <- exact_numbers(cells)
    }
  }
  if ("k" %in% names(raw) && is.numeric(raw$k)) {
    raw$k <- as.integer(raw$k)
  }
  if ("group" %in% names(raw)) {
    raw$group <- group_labels(raw$group, groups)
  }
  raw
}

json_number <- "^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"

exact_numbers <- function(cells) {
  values <- rep(NA_real_, length(cells))
  given <- nzchar(cells)
  if (any(given)) {
    values[given] <- jsonlite::parse_json(paste0("[", paste(cells[given], collapse = ","), "]"),
                                          simplifyVector = TRUE)
  }
  values
}

## Group codes as the user's labels, where the groups were numbered for the program.
group_labels <- function(codes, groups) {
  if (is.null(groups)) {
    return(codes)
  }
  labelled <- codes %in% names(groups)
  codes[labelled] <- unname(groups[codes[labelled]])
  codes
}

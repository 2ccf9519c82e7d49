## One run of the program through the compiled engine. Its notices on the error stream become R
## conditions with the program's own texts: the notice that ends a run (exit status 1) an error,
## the others warnings, each cut to a line (the whole texts stay in the fit's `notices`); those
## matching `quiet` are messages. `labels` maps temporary file names to the names the user knows.

run_program <- function(arguments, labels = character(0), quiet = NULL) {
  result <- .Call(sylvara_run, enc2utf8(arguments))
  out <- relabel(utf8(result$out), labels)
  err <- relabel(utf8(result$err), labels)
  notices <- notice_messages(err)
  if (result$status != 0L) {
    if (length(notices) == 0L) {
      # A missing input file is reported on the report stream, not as a notice.
      notices <- grep("^ERROR: ", strsplit(out, "\n", fixed = TRUE)[[1L]], value = TRUE)
      notices <- sub(" press enter to exit$", "", sub("^ERROR: ", "", notices))
    }
    if (length(notices) == 0L) {
      notices <- sprintf("the run ended with exit status %d", result$status)
    }
    signal_notices(utils::head(notices, -1L), quiet)
    stop(with_hint(utils::tail(notices, 1L)), call. = FALSE)
  }
  signal_notices(notices, quiet)
  list(report = out, notices = notices)
}

utf8 <- function(text) {
  Encoding(text) <- "UTF-8"
  text
}

relabel <- function(text, labels) {
  for (path in names(labels)) {
    text <- gsub(path, labels[[path]], text, fixed = TRUE)
  }
  text
}

## The messages of the notices ("ERROR: <what> ACTION: <action>") and run-time errors
## ("Run-time error..." / message / "...now exiting to system...") on an error stream. A message
## may run over several lines: it lasts until the next notice begins. "Exiting system" says
## nothing in R and is left out.
notice_messages <- function(err) {
  if (!nzchar(err)) {
    return(character(0))
  }
  lines <- strsplit(err, "\n", fixed = TRUE)[[1L]]
  lines <- lines[!grepl("^Usage: sylvara ", lines)]
  starts <- grepl("^ERROR: ", lines) | lines == "Run-time error..." | grepl("^sylvara: ", lines)
  # Anything before the first notice (a progress line) is no message.
  index <- cumsum(starts)
  records <- split(lines[index > 0L], index[index > 0L])
  messages <- vapply(records, function(record) {
    if (record[1L] == "Run-time error...") {
      record <- record[-1L]
      record <- record[record != "...now exiting to system..."]
    }
    text <- sub("^ERROR: ", "", paste(record, collapse = "\n"))
    sub(" ACTION: Exiting system$", "", text)
  }, "")
  unname(messages[nzchar(messages)])
}

## A notice with its list of names cut to the first three: `what: "a" (..), "b", "c", ... ACTION`.
## The notice that CR1 stands in for CR2 keeps its reason and leaves its advice to the notices.
short_notice <- function(text, names = 3L) {
  cr1 <- "^(.*?); CR1 is given instead.* ACTION: CR1 given$"
  if (grepl(cr1, text)) {
    return(paste0(sub(cr1, "\\1", text), ": CR1 given (the whole notice in fit$notices)"))
  }
  parts <- regmatches(text, regexec("^(.*?: )(\".*?)( ACTION: .*)?$", text))[[1L]]
  if (length(parts) == 0L || nchar(text) <= 200L) {
    return(text)
  }
  items <- regmatches(parts[3L], gregexpr("\"([^\"]|\"\")*\"( \\([^)]*\\))?", parts[3L]))[[1L]]
  if (length(items) <= names) {
    return(text)
  }
  paste0(parts[2L], paste(items[seq_len(names)], collapse = ", "), ", ...", parts[4L])
}

## An error with what to do in R where the program's advice is about its own input files.
with_hint <- function(text) {
  if (grepl("has no branch length", text, fixed = TRUE)) {
    text <- paste0(text, ": try ape::compute.brlen()")
  }
  text
}

signal_notices <- function(notices, quiet) {
  for (text in notices) {
    if (!is.null(quiet) && grepl(quiet, text)) {
      message(short_notice(text))
    } else {
      warning(short_notice(text), call. = FALSE)
    }
  }
}

# Progress bars (cli) for long work: reads, writes, conversions, validation of many files. cli draws a
# bar only once its job has taken about two seconds and redraws it a few times a second at most, so
# short work prints nothing and long work is not slowed by it.

# Whether long work shows a bar: with option brenvolt.progress unset, in interactive sessions only;
# TRUE also in scripts and logs (the command line's --progress); FALSE never.
progress_wanted <- function() {
  asked <- getOption("brenvolt.progress")
  if (is.null(asked)) interactive() else isTRUE(asked)
}

# A bar for one job, named `what`: NULL when no bar is wanted or an enclosing job shows one (one bar
# says more than two: a conversion writes through the chunked writer), else a function of
# (done, total) that draws it (`total` NA for a count with no end). End it with close_progress().
# A job of the input's bytes (`reads`) also moves with the reads it makes (see read_progress()).
# Only a job that ends within one call (`claim`) keeps inner jobs quiet: a chunked writer lives
# across the user's calls, which may show their own bars.
progress_bar <- function(what, reads = FALSE, claim = TRUE) {
  if (!progress_wanted() || !is.null(the$progress) || !requireNamespace("cli", quietly = TRUE)) return(NULL)
  bar <- NULL
  # cli ties a bar to an environment and ends it when that is collected: this one lives as long as
  # the reporter does
  home <- environment()
  update <- function(done, total = NA) {
    # a count with no end (rows of a chunked write) in full, "1,200,000", where cli would write 1.2e+06
    count <- list(done = format(done, big.mark = ",", scientific = FALSE, trim = TRUE))
    if (is.null(bar)) {
      bar <<- cli::cli_progress_bar(what, total = total, .auto_close = FALSE, auto_terminate = FALSE,
                                    format = if (is.na(total)) "{cli::pb_spin} {cli::pb_name}{cli::pb_extra$done} | {cli::pb_elapsed}",
                                    extra = count, .envir = home)
    }
    cli::cli_progress_update(id = bar, set = done, extra = count, .envir = home)
  }
  close <- function() {
    if (claim && identical(the$progress, update)) the$progress <- NULL
    if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = home)
    bar <<- NULL
  }
  attr(update, "reads") <- reads
  attr(update, "close") <- close
  if (claim) the$progress <- update
  update
}

close_progress <- function(progress) if (!is.null(progress)) attr(progress, "close")()

# A progress bar for a long read, as readr and vroom show one (see progress_bar()), of an NDJSON or
# compressed file (as the help pages say; not of a Dataset-JSON document). A read inside a job of the input's bytes (a conversion) moves
# that job's bar instead, which only the job closes.
read_progress <- function(src) {
  outer <- the$progress
  if (isTRUE(attr(outer, "reads"))) return(structure(outer, close = function() NULL))
  if (src$encoding == "json") return(NULL)
  progress_bar(sprintf("Reading %s", basename(src$label)))
}

# The command line front (inst/bin/brenvolt). cli_main() returns the exit status: 0 when every file
# was processed, 1 when any failed (or validation found an error), 2 when the command line itself is
# wrong. Every file is processed and every failure reported before the status is given.
cli_usage <- "Usage:
  brenvolt convert IN OUT [options]
  brenvolt convert IN... --to=FOLDER --encoding=ENC [options]
      Converts between .json, .ndjson, .dsjc and SAS transport (.xpt) files. An OUT of '-' (or
      /dev/stdout) is standard output, written as a stream (json unless --encoding). With --to, every IN
      (a file, or a folder whose dataset files are all taken) is written into FOLDER (made when it is
      not there) under its own name with the extension of ENC; a file that fails is reported and the
      others go on.
      Dataset-JSON to Dataset-JSON from file to file goes in chunks of rows, in bounded memory
      whatever the size of IN, and keeps every value as IN spells it (decimals such as \"7.0\", numbers
      such as 20 in a float column); .xpt and standard input or output are read and written whole.
  brenvolt summary FILE... [options]
      Prints each dataset's metadata and one line per column.
  brenvolt validate FILE...
      Prints every finding of each file (or of each dataset file in a folder); exits with
      status 1 when any is an error.
  brenvolt serve DIR [--host=H] [--port=P] [--api-key-file=F] [--read-write]
      Serves the study folders of DIR over the Dataset-JSON API until interrupted, read-only
      unless --read-write; without --api-key-file (one key a line) or BRENVOLT_API_KEYS, a key is
      made and printed once.
  brenvolt --version
  brenvolt --help

Options of convert (values go after '='):
  --encoding=json|ndjson|dsjc|xpt   output encoding; by default from OUT's extension
  --to=FOLDER                       output folder, for one or many inputs
  --level=0-9                       compression level of .dsjc output (default 9)
  --compression=gzip|zlib           framing of .dsjc output (default gzip, as CDISC's files; zlib
                                    is the bare stream the standard's text words)
  --pretty[=yes|no]                 indent .json output
  --define=FILE                     take the column and dataset metadata from a Define-XML file
  --threads=N                       threads that read the input and write the output (default:
                                    option brenvolt.threads, else one to read, every core to write)
  --dates=yes|no, --no-dates        read date, datetime and time columns as R dates (default yes);
                                    also an option of summary
  --col-select=NAME,...             the columns to convert, in this order
  --col-types=NAME:TYPE,...         R types of chosen columns where the output takes R's types (.xpt):
                                    character, double, integer, integer64, logical, Date, POSIXct,
                                    time; also an option of summary
  --decimals=double|character       decimal columns as numbers (default) or as their text, where the
                                    output takes R's types (.xpt); also an option of summary
                                    (Dataset-JSON output keeps every value's text whatever these say)
Options of serve:
  --host=H                          address to listen on (default 127.0.0.1, this machine only)
  --port=P                          port (default 8000)
  --api-key-file=F                  file of the keys clients may use, one per line
  --read-write[=yes|no]             also answer writes: POST, PUT, PATCH (append) and DELETE
Options of summary and validate:
  --threads=N                       threads that read each file (default: option brenvolt.threads,
                                    else one)
Options of convert and validate:
  --progress[=yes|no]               progress bars on standard error for long work (default: option
                                    brenvolt.progress, else none, as the command is not interactive)

A FILE or IN of '-' (or /dev/stdin) is standard input, read once: cat a.json | brenvolt summary -
Control characters in what files hold (names, labels) are printed as escapes: \\x1b, \\r, \\n.
'--' ends the options: later arguments are files even if they start with '-'.
Exit status: 0 when all went well, 1 when a file failed or did not validate, 2 for a wrong command line.
"

cli_options <- list(
  encoding = list(kind = "choice", values = c("json", "ndjson", "dsjc", "xpt")),
  to = list(kind = "path"),
  level = list(kind = "choice", values = as.character(0:9), what = "a whole number from 0 to 9"),
  compression = list(kind = "choice", values = c("zlib", "gzip")),
  pretty = list(kind = "boolean"),
  define = list(kind = "path"),
  dates = list(kind = "boolean"),
  threads = list(kind = "count"),
  `col-select` = list(kind = "names"),
  `col-types` = list(kind = "types"),
  decimals = list(kind = "choice", values = c("double", "character")),
  progress = list(kind = "boolean"),
  host = list(kind = "path"),
  port = list(kind = "choice", values = as.character(1:65535), what = "a port number from 1 to 65535"),
  `api-key-file` = list(kind = "path"),
  `read-write` = list(kind = "boolean")
)

cli_command_options <- list(
  convert = c("encoding", "to", "level", "compression", "pretty", "define", "dates", "threads", "col-select",
              "col-types", "decimals", "progress"),
  summary = c("dates", "threads", "col-select", "col-types", "decimals"),
  validate = c("threads", "progress"),
  serve = c("host", "port", "api-key-file", "read-write")
)

dataset_extensions <- c("json", "ndjson", "dsjc")

cli_main <- function(args) {
  args <- as.character(args)
  before_end <- args[seq_len(match("--", args, nomatch = length(args) + 1L) - 1L)]
  if (!length(args)) {
    cat(cli_usage, file = stderr())
    return(2L)
  }
  if (any(before_end %in% c("-h", "--help")) || identical(args[[1L]], "help")) {
    cat(cli_usage)
    return(0L)
  }
  if ("--version" %in% before_end) {
    cat(sprintf("brenvolt %s\n", format(utils::packageVersion("brenvolt"))))
    return(0L)
  }
  tryCatch({
    command <- args[[1L]]
    if (!(command %in% names(cli_command_options))) {
      cli_usage_error(sprintf("unknown command '%s' (convert, summary, validate or serve; --help for more)", command))
    }
    parsed <- cli_parse(args[-1L], cli_command_options[[command]], command)
    cli_with_progress(parsed$options$progress, switch(command,
      convert = cli_convert(parsed$files, parsed$options),
      summary = cli_summary(parsed$files, parsed$options),
      validate = cli_validate(parsed$files, parsed$options),
      serve = cli_serve(parsed$files, parsed$options)))
  }, brenvolt_cli_usage = function(e) {
    cli_say(conditionMessage(e))
    cli_say("run 'brenvolt --help' for the usage")
    2L
  }, brenvolt_cli_pipe_closed = function(e) 1L)
}

# Runs a command with its --progress, if given, as option brenvolt.progress. The bars go to standard
# error (cli's choice in a session that is not interactive): the output stays what scripts read.
cli_with_progress <- function(asked, expr) {
  if (!is.null(asked)) {
    old <- options(brenvolt.progress = asked)
    on.exit(options(old))
  }
  expr
}

# Everything printed goes through cli_escape(): to standard error, messages (cli_say); to standard
# output, lines (cli_out).
cli_say <- function(...) cat("brenvolt: ", cli_escape(paste0(...)), "\n", sep = "", file = stderr())

cli_out <- function(lines) if (length(lines)) cat(paste0(cli_escape(lines), "\n"), sep = "")

cli_usage_error <- function(message) {
  stop(brenvolt_condition("brenvolt_cli_usage", message))
}

# Files and options. Options are --name=value (a bare --name only for yes/no options, meaning yes;
# --no-name means no); each may be given once. '--' ends them; '-' is a file (standard input).
cli_parse <- function(args, allowed, command) {
  files <- character()
  options <- list()
  ended <- FALSE
  for (a in args) {
    if (ended || a == "-" || !startsWith(a, "-")) {
      files <- c(files, a)
      next
    }
    if (a == "--") {
      ended <- TRUE
      next
    }
    if (!startsWith(a, "--")) cli_usage_error(sprintf("unknown option '%s'", a))
    has_value <- grepl("=", a, fixed = TRUE)
    key <- sub("=.*$", "", substring(a, 3L))
    value <- if (has_value) sub("^[^=]*=", "", a) else NULL
    if (startsWith(key, "no-") && !has_value && substring(key, 4L) %in% names(cli_options)) {
      key <- substring(key, 4L)
      if (cli_options[[key]]$kind != "boolean") cli_usage_error(sprintf("unknown option '%s'", a))
      value <- "no"
    }
    if (!(key %in% names(cli_options))) cli_usage_error(sprintf("unknown option '--%s'", key))
    if (!(key %in% allowed)) cli_usage_error(sprintf("%s has no option --%s", command, key))
    if (!is.null(options[[key]])) cli_usage_error(sprintf("--%s is given more than once", key))
    options[[key]] <- cli_option_value(key, value)
  }
  # the output of convert IN OUT is no input
  inputs <- if (command == "convert" && is.null(options$to) && length(files) == 2L) files[[1L]] else files
  if (sum(is_stdin_path(inputs)) > 1L) cli_usage_error("standard input can be read only once")
  list(files = files, options = options)
}

cli_option_value <- function(key, value) {
  spec <- cli_options[[key]]
  if (spec$kind == "boolean") {
    if (is.null(value)) return(TRUE)
    v <- tolower(value)
    if (v %in% c("yes", "true")) return(TRUE)
    if (v %in% c("no", "false")) return(FALSE)
    cli_usage_error(sprintf("--%s takes yes, no, true or false, not '%s'", key, value))
  }
  if (is.null(value) || !nzchar(value)) {
    example <- switch(key, to = "FOLDER", host = "H", port = "P", `api-key-file` = "F", level = "0-9", define = "FILE",
                      threads = "N", `col-select` = "NAME,...", `col-types` = "NAME:TYPE,...",
                      paste(spec$values, collapse = "|"))
    cli_usage_error(sprintf("--%s needs a value: --%s=%s", key, key, example))
  }
  if (spec$kind == "count") {
    # the most is the native library's
    most <- native_most_threads()
    if (!grepl("^[0-9]+$", value) || as.numeric(value) < 1 || as.numeric(value) > most) {
      cli_usage_error(sprintf("--%s takes a whole number from 1 to %d, not '%s'", key, most, value))
    }
  }
  if (spec$kind == "names") {
    names <- strsplit(value, ",", fixed = TRUE)[[1L]]
    if (!length(names) || !all(nzchar(names))) {
      cli_usage_error(sprintf("--%s takes column names separated by commas, not '%s'", key, value))
    }
    return(names)
  }
  if (spec$kind == "types") {
    pairs <- strsplit(strsplit(value, ",", fixed = TRUE)[[1L]], ":", fixed = TRUE)
    ok <- length(pairs) && all(lengths(pairs) == 2L) && all(nzchar(unlist(pairs)))
    types <- if (ok) stats::setNames(vapply(pairs, `[[`, "", 2L), vapply(pairs, `[[`, "", 1L)) else NULL
    if (!ok || !all(types %in% col_type_names)) {
      cli_usage_error(sprintf("--%s takes NAME:TYPE,... with TYPE one of %s, not '%s'", key,
                              paste(col_type_names, collapse = ", "), value))
    }
    return(types)
  }
  if (spec$kind == "choice" && !(value %in% spec$values)) {
    cli_usage_error(sprintf("--%s takes %s, not '%s'", key,
                            spec$what %||% paste(spec$values, collapse = ", "), value))
  }
  value
}

is_xpt <- function(path) tolower(tools::file_ext(path)) == "xpt"

# Runs one file's work: its warnings and messages are reported as they come, an error is reported
# and the next file goes on. The value of `expr`, or FALSE after an error.
cli_try <- function(path, expr) {
  label <- cli_label(path)
  report <- function(kind, message) {
    message <- sub("\n+$", "", cli_words(message, label))
    if (nchar(message) > 600L) message <- paste0(substr(message, 1L, 600L), "...")
    named <- grepl(label, message, fixed = TRUE)
    cli_say(if (named) "" else paste0(label, ": "), kind, message)
  }
  withCallingHandlers(
    tryCatch(expr, error = function(e) {
      # the reader of our output went away (`| head`): stop quietly, as other tools do
      if (grepl("SIGPIPE|Broken pipe", conditionMessage(e))) {
        stop(brenvolt_condition("brenvolt_cli_pipe_closed", ""))
      }
      report("", conditionMessage(e))
      FALSE
    }),
    warning = function(w) {
      report("warning: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      # a progress bar draws itself (cli), on standard error
      if (inherits(m, "cliMessage")) return()
      report("", conditionMessage(m))
      invokeRestart("muffleMessage")
    })
}

cli_label <- function(path) if (is_stdin_path(path)) "<stdin>" else as.vector(path)

# Messages of the R functions in the words of the command line: options for arguments, and the
# input's name for the content it was read from.
cli_words <- function(message, label = "") {
  for (key in names(cli_options)) {
    message <- gsub(sprintf("`%s`", gsub("-", "_", key, fixed = TRUE)), paste0("--", key), message, fixed = TRUE)
  }
  if (label == "<stdin>") {
    message <- gsub("'<raw vector>'|'<text>'", label, message)
  }
  # a read warning names its file (the command line puts the name first) and points to problems(),
  # an R function
  quoted <- sprintf("'%s': ", label)
  if (startsWith(message, quoted)) message <- substring(message, nchar(quoted) + 1L)
  sub("\\. See problems\\(\\)\\.$", "", message)
}

cli_finish <- function(failed, total, verb = "failed") {
  if (failed > 0L && total > 1L) cli_say(sprintf("%d of %d files %s", failed, total, verb))
  if (failed > 0L) 1L else 0L
}

# The files a list of arguments names: folders give their dataset files (not recursively).
cli_expand <- function(paths, extensions) {
  out <- list()
  for (p in paths) {
    if (!is_stdin_path(p) && path_kind(p)$kind == "directory") {
      found <- sort(list.files(p, pattern = sprintf("\\.(%s)$", paste(extensions, collapse = "|")),
                               ignore.case = TRUE))
      found <- folder_path(p, found)
      found <- found[vapply(found, function(f) path_kind(f)$kind != "directory", NA)]
      out <- c(out, if (length(found)) as.list(found) else list(structure(p, empty_folder = TRUE)))
    } else {
      out <- c(out, list(p))
    }
  }
  out
}

# A file in a folder, with one slash between them however the folder was written ("out/", "out//").
folder_path <- function(folder, name) {
  if (!length(name)) return(character())
  trimmed <- sub("/+$", "", folder)
  paste0(if (nzchar(trimmed)) trimmed else "", "/", name)
}

# The output folder of --to, made (with its parents) when it is not there yet.
cli_make_folder <- function(to) {
  kind <- path_kind(to)$kind
  if (kind == "directory") return(invisible())
  if (kind != "missing") cli_usage_error(sprintf("the output folder '%s' is not a folder", to))
  if (!dir.create(to, recursive = TRUE, showWarnings = FALSE) || path_kind(to)$kind != "directory") {
    cli_usage_error(sprintf("the output folder '%s' cannot be made", to))
  }
  invisible()
}

check_not_empty_folder <- function(p) {
  if (isTRUE(attr(p, "empty_folder"))) {
    stop(sprintf("the folder '%s' holds no dataset files", p), call. = FALSE)
  }
}

xpt_magic <- charToRaw("HEADER RECORD*******LIBRARY HEADER RECORD")

# A dataset from a path or standard input: a data frame, or for transport files also the path of
# the file (a temporary copy for standard input), which xpt_to_dataset_json() reads itself. `options`
# give the columns (col-select) and their R types (col-types, decimals; `decimals` overrides).
cli_read <- function(path, dates = TRUE, threads = NULL, options = list(), decimals = options$decimals %||% "double") {
  read <- function(file) {
    read_dataset_json(file, dates = dates, threads = threads, col_select = options$`col-select`,
                      col_types = options$`col-types`, decimals = decimals)
  }
  xpt_frame <- function(file) {
    x <- read_xpt_frame(file)
    if (!is.null(options$`col-select`)) x <- x[check_col_select(options$`col-select`)]
    apply_col_types(x, check_col_types(options$`col-types`), cli_label(path))
  }
  check_not_empty_folder(path)
  if (is_stdin_path(path)) {
    bytes <- read_stdin_bytes()
    if (length(bytes) >= length(xpt_magic) && identical(bytes[seq_along(xpt_magic)], xpt_magic)) {
      tmp <- tempfile(fileext = ".xpt")
      holding_file_size_signal(writeBin(bytes, tmp))
      return(list(data = xpt_frame(tmp), xpt = tmp))
    }
    return(list(data = read(bytes)))
  }
  if (is_xpt(path)) return(list(data = xpt_frame(path), xpt = path))
  list(data = read(path))
}

# Options of the writer passed on only where given, so that a writer without them is not asked to
# take them.
cli_writer_options <- c("define", "compression", "threads")

cli_convert <- function(files, options) {
  to <- options$to
  encoding <- options$encoding
  if (is.null(to)) {
    if (length(files) != 2L) {
      cli_usage_error("convert takes an input and an output file (IN OUT), or inputs and --to=FOLDER")
    }
    jobs <- list(list(input = files[[1L]], output = files[[2L]]))
    if (is_descriptor_path(files[[2L]]) && !is_stdout_path(files[[2L]])) {
      cli_usage_error(sprintf("convert writes to a file or to standard output ('-'), not to '%s'", files[[2L]]))
    }
    if (is_stdout_path(files[[2L]])) encoding <- encoding %||% "json"
    if (path_kind(files[[2L]])$kind == "directory") {
      cli_usage_error(sprintf("'%s' is a folder; to write into it give --to=%s --encoding=ENC", files[[2L]], files[[2L]]))
    }
    encoding <- encoding %||% (if (is_xpt(files[[2L]])) "xpt" else encoding_from_extension(files[[2L]])) %||%
      cli_usage_error(sprintf("cannot tell the encoding from '%s'; give --encoding", files[[2L]]))
  } else {
    if (!length(files)) cli_usage_error("convert takes one or more inputs with --to=FOLDER")
    if (is.null(encoding)) cli_usage_error("convert with --to needs --encoding=json|ndjson|dsjc|xpt")
    if (any(is_stdin_path(files))) cli_usage_error("standard input has no name to write under; use: convert - OUT")
    jobs <- lapply(cli_expand(files, c(dataset_extensions, "xpt")), function(input) {
      list(input = input, output = folder_path(to, paste0(sub("\\.[^.]*$", "", basename(input)), ".", encoding)))
    })
  }
  cli_check_combination(encoding, options)
  if (!is.null(to)) cli_make_folder(to)
  outputs <- vapply(jobs, function(j) {
    if (is_stdout_path(j$output)) "<stdout>" else normalizePath(j$output, mustWork = FALSE)
  }, "")
  failed <- 0L
  for (k in seq_along(jobs)) {
    job <- jobs[[k]]
    ok <- cli_try(job$input, {
      if (k > 1L && outputs[[k]] %in% outputs[seq_len(k - 1L)]) {
        stop(sprintf("'%s' is already the output of an earlier input; not overwritten", job$output),
             call. = FALSE)
      }
      if (!is_stdin_path(job$input) && !(path_kind(job$input)$kind %in% c("missing", "loop of links")) &&
          normalizePath(job$input) == outputs[[k]]) {
        stop("the output would be the input itself", call. = FALSE)
      }
      cli_convert_one(job$input, job$output, encoding, options)
      TRUE
    })
    if (!ok) failed <- failed + 1L
  }
  cli_finish(failed, length(jobs))
}

# Options that only some outputs take are refused elsewhere rather than ignored.
cli_check_combination <- function(encoding, options) {
  only <- list(level = "dsjc", compression = "dsjc", pretty = "json",
               define = c("json", "ndjson", "dsjc"), threads = c("json", "ndjson", "dsjc"))
  for (key in intersect(names(only), names(options))) {
    if (!(encoding %in% only[[key]]) && !identical(options[[key]], FALSE)) {
      cli_usage_error(sprintf("--%s goes with %s output, not %s", key, paste(only[[key]], collapse = ", "),
                              encoding))
    }
  }
  unknown <- setdiff(intersect(cli_writer_options, names(options)), names(formals(write_dataset_json)))
  if (length(unknown)) {
    cli_usage_error(sprintf("this version of brenvolt has no %s", paste0("--", unknown, collapse = " or ")))
  }
}

# The writers' arguments from convert's options.
cli_write_args <- function(encoding, options) {
  args <- c(list(encoding = encoding, pretty = isTRUE(options$pretty), level = as.integer(options$level %||% 9L)),
            options[intersect(cli_writer_options, names(options))])
  if (!is.null(args$threads)) args$threads <- as.integer(args$threads)
  args
}

cli_convert_one <- function(input, output, encoding, options) {
  if (encoding != "xpt" && !is_stdin_path(input) && !is_xpt(input) && !is_stdout_path(output)) {
    # file to file: in chunks, so a file larger than memory converts too
    check_not_empty_folder(input)
    write_args <- cli_write_args(encoding, options)
    view <- list(decimals = options$decimals %||% "double", col_types = check_col_types(options$`col-types`),
                 dates = FALSE)
    done <- do.call(stream_conversion, c(list(input, output), write_args,
                                         list(col_select = options$`col-select`, view = view)))
    cli_say(sprintf("%s -> %s: %d rows, %d columns", cli_label(input), output, as.integer(done$rows), done$columns))
    return(invisible())
  }
  dates <- !identical(options$dates, FALSE)
  # Dataset-JSON output keeps each decimal's text; a transport file takes numbers
  src <- cli_read(input, dates = dates, options = options,
                  decimals = if (encoding == "xpt") options$decimals %||% "double" else "character")
  x <- src$data
  to_stdout <- is_stdout_path(output)
  # standard output is written as a stream by the writers themselves
  if (encoding == "xpt") {
    write_xpt_frame(x, output)
  } else {
    write_args <- cli_write_args(encoding, options)
    if (!is.null(src$xpt) && !is.null(options$define)) {
      do.call(xpt_to_dataset_json, c(list(src$xpt, output), write_args))
    } else {
      do.call(write_dataset_json, c(list(x, output), write_args))
    }
  }
  cli_say(sprintf("%s -> %s: %d rows, %d columns", cli_label(input), if (to_stdout) "<stdout>" else output,
                  nrow(x), ncol(x)))
}

cli_summary <- function(files, options) {
  if (!length(files)) cli_usage_error("summary takes one or more files")
  failed <- 0L
  for (path in files) {
    ok <- cli_try(path, {
      print_summary(path, cli_read(path, dates = !identical(options$dates, FALSE), threads = cli_threads(options),
                                   options = options)$data)
      TRUE
    })
    if (!ok) failed <- failed + 1L
  }
  cli_finish(failed, length(files))
}

print_summary <- function(path, x) {
  meta <- dataset_metadata(x)
  cli_out(sprintf("%s: %s", cli_label(path), meta$name %||% ""))
  cli_out(dataset_metadata_lines(meta))
  cli_out(sprintf("  %-28s %d rows x %d columns", "data", nrow(x), ncol(x)))
  cli_out(column_metadata_lines(column_metadata(x), list(R = vapply(x, function(v) class(v)[[1L]], ""),
                                                          missing = vapply(x, function(v) sum(is.na(v)), 0L))))
}

# The --threads of a command, or NULL for the default.
cli_threads <- function(options) if (is.null(options$threads)) NULL else as.integer(options$threads)

cli_validate <- function(files, options = list()) {
  if (!length(files)) cli_usage_error("validate takes one or more files or folders")
  paths <- cli_expand(files, dataset_extensions)
  failed <- 0L
  progress <- if (length(paths) > 1L) progress_bar(sprintf("Validating %d files", length(paths)))
  on.exit(close_progress(progress))
  for (k in seq_along(paths)) {
    path <- paths[[k]]
    if (!is.null(progress)) progress(k - 1L, length(paths))
    ok <- cli_try(path, {
      check_not_empty_folder(path)
      # a file that is not there is a failure of the command, not a finding about a dataset
      if (!is_stdin_path(path) && path_kind(path)$kind == "missing") abort_read(sprintf("'%s' does not exist.", path), path)
      threads <- cli_threads(options)
      v <- if (is_stdin_path(path)) validate_dataset_json(read_stdin_bytes(), threads = threads)
           else validate_dataset_json(path, threads = threads)
      n_err <- sum(v$severity == "error")
      cli_out(sprintf("%s: %d error(s), %d warning(s)", cli_label(path), n_err, sum(v$severity == "warning")))
      cli_out(sprintf("  %-7s %s: %s", v$severity, v$where, v$message))
      n_err == 0L
    })
    if (!isTRUE(ok)) failed <- failed + 1L
  }
  if (!is.null(progress)) progress(length(paths), length(paths))
  cli_finish(failed, length(paths), "failed or have errors")
}

# Serves one folder until interrupted: 0 when it stopped, 1 when it could not start.
cli_serve <- function(files, options) {
  if (length(files) != 1L) cli_usage_error("serve takes one folder")
  tryCatch({
    serve_dataset_json(files[[1L]], host = options$host %||% "127.0.0.1", port = as.integer(options$port %||% 8000L),
                       api_key_file = options$`api-key-file`, read_write = isTRUE(options$`read-write`))
    0L
  }, error = function(e) {
    cli_say(cli_words(conditionMessage(e)))
    1L
  })
}

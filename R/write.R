#' Write a data frame as Dataset-JSON
#'
#' Writes a data frame in one of the three Dataset-JSON 1.1 encodings. Column descriptions come
#' from what [read_dataset_json()] kept with each column (or with the data frame, for columns whose
#' attributes were dropped by subsetting rows), where it still fits the column's R type, and are
#' otherwise derived:
#'
#' * `name` from the column name; `label` from the `label` attribute, else the name;
#'   `itemOID` from the `itemOID` attribute, else `IT.<dataset>.<column>`.
#' * `dataType` from the R type: character and factor `string`; integer and bit64's `integer64`
#'   `integer` (64-bit values written exactly); logical `boolean`; double `double`, or `decimal`
#'   with `targetDataType` `"decimal"` for the columns named in `decimal` and those described as
#'   decimal (written as decimal strings); `Date`, `POSIXct` and time of day (`hms`, or the
#'   package's own time class) `date`, `datetime` and `time` with `targetDataType` `"integer"`,
#'   written as ISO 8601 text. A `POSIXct` column is written in one form, so that it reads back
#'   as `POSIXct`: in the layout it was read with; else in UTC without a zone; in another zone,
#'   as that zone's clock time and offset when all its values share one offset (`+09:00`), and
#'   in UTC with `Z` when they do not (summer and winter time). The zone's name is not written
#'   (the file holds instants); a column read back is in UTC. Nothing is cut: seconds are written
#'   with every digit they hold, to the nanosecond (a date-time of today holds microseconds); a
#'   `Date` with a time of day (the mean of two dates) and a time of day outside 00:00:00 to
#'   23:59:59 are refused, naming the column and rows. A duration (any other `difftime`, such as `TRTEDT - TRTSDT + 1`)
#'   is written as the numbers of its unit (days, minutes, ...), `integer` when they are whole,
#'   with a message naming the unit.
#' * A double column described as `integer` stays `integer` when its values are whole, and when
#'   the file it was read from gave it fractions or values beyond R's integer range (CDISC's
#'   ADADAS sample; [problems()] records them): its whole values are written as integers and the
#'   others as the numbers they are. Fractions that an edit gave (`adsl$AGE + 0.5`) make it
#'   `double`, with a message naming the column.
#' * A number column described as `string` or `URI` (by `metadata =`, `column_metadata<-`, or
#'   its own attributes) is written as text, each number with the digits (15 to 17) that give it
#'   back; described as `decimal`, as decimal strings.
#' * `length` of a new character column: the longest value in characters; kept `length`,
#'   `displayFormat` and `keySequence` attributes are written as they are. A SAS format kept by
#'   haven (`format.sas`) becomes the `displayFormat`.
#'
#' What does not fit the R type otherwise (a `Date` column described as `integer`, text described
#' as a number) is written as the R type says, with a warning. A column holds one value per row: a
#' matrix, array, list or data-frame column is refused, naming it (make each of its columns a
#' column of the frame first).
#'
#' A column that carries the metadata of another column (a copy such as
#' `adsl$AGE2 <- adsl$AGE * 2L`, or a renamed column) is described afresh, with a message: see
#' [column_metadata()].
#'
#' `define` takes the metadata from a Define-XML file (see [read_define()] for how its data
#' types map): the `ItemGroupDef` whose name is the dataset's name gives the `itemGroupOID`,
#' `label`, `studyOID`, `metaDataVersionOID` and `metaDataRef`, and the `ItemDef` of each column
#' (matched by name) its complete description. `metadata` is a table of column descriptions, one
#' row per column (a metadata spreadsheet, or [column_metadata()] edited): the columns it has
#' replace what the data frame holds, as `column_metadata<-` does. Both apply to this file only.
#' A column the define does not describe, and a description (of either) with no column, are named
#' in a warning.
#'
#' Metadata that would make a file the standard does not allow is refused before anything is
#' written, every problem at once, each with what to do: duplicated or empty column names,
#' `decimal` naming a column that holds no numbers, duplicated itemOIDs or `keySequence`
#' values, lengths or key positions below 1 (or beyond 2147483647), empty OIDs or names,
#' date-times that are not ISO 8601, and decimal text that is no number. The error has class
#' `brenvolt_metadata_error`. Text in a `date`, `datetime` or `time` column with `targetDataType`
#' `"integer"` that is no full ISO 8601 value is written as it is, with a warning naming the
#' column and the first such values (a file read may have held it). A kept `length` shorter than
#' the longest value is raised to it, with a warning.
#'
#' The top level holds `datasetJSONCreationDateTime` (now), `datasetJSONVersion` `"1.1.0"`,
#' `records` (the number of rows), `name`, `label`, `itemGroupOID` and the optional attributes,
#' in the order the standard recommends. Arguments win over `define`, which wins over
#' [dataset_metadata()], which wins over the defaults: `name` from the file name (upper case) or
#' the name of `x`, `label` from the data frame's `label` attribute or the name, `itemGroupOID`
#' `IG.<name>`. A data frame whose columns carry the metadata of a read but which lost its
#' dataset-level metadata (`adsl[, 1:5]` keeps the columns' attributes, not the data frame's) is
#' written with these defaults and a message saying which; `records` is always the number of rows.
#'
#' Attributes that a read found beyond the standard's (the 1.1 extension model: `isReferenceData`,
#' `sourceSystem.systemExtensions`, a vendor's own, at the top level or in a column's description,
#' and a `length` or `keySequence` beyond R's integer range) are kept with the data frame and
#' written back as they were read (a number in the shortest spelling that gives its value: `2.50`
#' as `2.5`). A column described afresh (a copy, a renamed column) does not take them.
#'
#' A long write shows a progress bar (cli) of the rows written once it has taken about two
#' seconds: in interactive sessions, or
#' wherever `options(brenvolt.progress = TRUE)` asks for it (a script, a log), on standard error
#' (the console in an interactive session); `options(brenvolt.progress = FALSE)` turns it off. The bar changes nothing that is written.
#'
#' @param x A data frame.
#' @param file A path to write, `"-"` or `"/dev/stdout"` for standard output (written as a stream;
#'   `"json"` unless `encoding` says otherwise), or `NULL` to return the output.
#' @param encoding `NULL` to take it from the extension of `file` (`.json`, `.ndjson`, `.dsjc`;
#'   `"json"` when `file` is `NULL`), or one of `"json"`, `"ndjson"`, `"dsjc"`.
#' @param name,label,itemGroupOID The dataset's name, label and item group OID.
#' @param ... Further top-level attributes: `fileOID`, `dbLastModifiedDateTime`, `originator`,
#'   `sourceSystem` (a list or named character vector of `name` and `version`), `studyOID`,
#'   `metaDataVersionOID`, `metaDataRef`, and `datasetJSONCreationDateTime` to set the creation
#'   time instead of now. `NULL` leaves an attribute out.
#' @param decimal Names of numeric columns to write as `decimal`.
#' @param define Path of a Define-XML 2.0 or 2.1 file (needs the xml2 package), or what
#'   [read_define()] returns, to describe the dataset and its columns with.
#' @param metadata A data frame of column descriptions with a `name` column and any of
#'   `itemOID`, `label`, `dataType`, `targetDataType`, `length`, `displayFormat`, `keySequence`,
#'   as [column_metadata()] returns; applied after `define`.
#' @param pretty Indent Dataset-JSON output (four spaces per level)?
#' @param level Compression level of `.dsjc` output, 0 to 9. The default 9 is the level the
#'   standard recommends.
#' @param compression Framing of `.dsjc` output: `"gzip"` (the default: the framing of the files
#'   CDISC publishes, which `gzip -dc`, Python's gzip module and other languages' gzip readers
#'   open) or `"zlib"` (a bare zlib stream, as the standard's text words it). Both are one deflate
#'   stream of the same NDJSON text, and brenvolt reads either.
#' @param threads How many threads format the rows (and deflate them for `.dsjc`): `NULL` for
#'   option `brenvolt.threads`, else every core the process may use (at most 2 under
#'   `R CMD check`, and no more than `OMP_THREAD_LIMIT`; a number above that is capped at it, with a
#'   message). `.json` and `.ndjson` output is the same
#'   byte for byte whatever the number, and so is `.dsjc` output: its rows are deflated in blocks
#'   of rows, each flushed to a byte boundary, into one stream that inflates to the same text (its
#'   bytes differ a little from those of a stream deflated in one go).
#'
#' @section A failed write:
#' The output goes to a temporary file in the same directory, which replaces `file` only once it is
#' complete. When anything fails (a full disk, a file-size limit, a string that is not valid in its
#' encoding, an interrupt), the temporary file is removed and an existing `file` is left exactly as
#' it was; the error names the file and the system's reason. Strings are checked before anything is
#' written. A `file` that is a directory or a special file (a FIFO, a device) is refused at once.
#'
#' The temporary file is created exclusively, synced to disk, given the owner, group and mode of the
#' file it replaces (the owner where the process may set it), and renamed over it; the folder is then
#' synced. A symbolic link is followed (a dangling one gets its target created) and stays a link.
#' Standard output is written as a stream, never replaced; other names of open descriptors
#' (`/dev/stderr`, `/dev/fd/3`) are refused.
#' @return With a `file`, `x` invisibly. Without, the JSON or NDJSON text (a string) or the
#'   compressed bytes (a raw vector).
#' @examples
#' path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
#' adlb <- read_dataset_json(path)
#' out <- tempfile(fileext = ".dsjc")
#' write_dataset_json(adlb, out)
#' back <- read_dataset_json(out)
#' # the same columns, values and column metadata ...
#' identical(lapply(back, identity), lapply(adlb, identity))
#' # ... and dataset metadata, but for the time the file was made
#' same <- setdiff(names(dataset_metadata(adlb)), "datasetJSONCreationDateTime")
#' identical(dataset_metadata(back)[same], dataset_metadata(adlb)[same])
#'
#' # a plain data frame: metadata is derived
#' vs <- data.frame(USUBJID = c("01-001", "01-002"), VSSTRESN = c(120.5, 118),
#'                  VSDT = as.Date(c("2024-01-02", "2024-01-03")))
#' attr(vs$VSSTRESN, "label") <- "Numeric Result"
#' cat(write_dataset_json(vs, name = "VS", label = "Vital Signs", studyOID = "S1",
#'                        pretty = TRUE))
#'
#' # column metadata from a spreadsheet-like table
#' sheet <- data.frame(name = c("USUBJID", "VSSTRESN"),
#'                     label = c("Unique Subject Identifier", "Numeric Result/Finding"),
#'                     length = c(11L, NA), keySequence = c(1L, NA))
#' cat(write_dataset_json(vs, name = "VS", metadata = sheet, pretty = TRUE))
#'
#' # everyday edits keep the metadata true
#' vs$DAYS <- vs$VSDT - as.Date("2024-01-01")   # a difftime: numbers of days, "integer"
#' vs$HALF <- vs$VSSTRESN / 2                    # derived: "double"
#' back <- read_dataset_json(text = write_dataset_json(vs, name = "VS"))
#' column_metadata(back)[, c("name", "dataType")]
#' @export
write_dataset_json <- function(x, file = NULL, encoding = NULL, name = NULL, label = NULL,
                               itemGroupOID = NULL, ..., decimal = NULL, define = NULL,
                               metadata = NULL, pretty = FALSE, level = 9L,
                               compression = c("gzip", "zlib"), threads = NULL) {
  if (!is.data.frame(x)) abort_usage("`x` must be a data frame.")
  symbol <- substitute(x)
  if (!is.null(file) && (!is.character(file) || length(file) != 1L || is.na(file))) {
    abort_usage("`file` must be NULL or a single path.")
  }
  # standard output ('-', /dev/stdout) is written as a stream, and names no dataset
  stream <- !is.null(file) && is_stdout_path(file)
  encoding <- check_encoding(encoding) %||%
    (if (is.null(file) || stream) "json" else encoding_from_extension(file)) %||%
    abort_usage(sprintf("Cannot tell the encoding from '%s'; give `encoding`.", file))
  level <- check_level(level)
  compression <- check_compression(compression)
  threads <- thread_count(threads)
  inputs <- write_inputs(x, file = if (!stream) file, name = name, label = label, itemGroupOID = itemGroupOID,
                       extra = list(...), decimal = decimal,
                       symbol = if (is.name(symbol)) as.character(symbol) else NULL,
                       define = define, metadata = metadata, check = TRUE)
  progress <- progress_bar(sprintf("Writing %s", if (is.null(file)) "<output>" else basename(file)))
  on.exit(close_progress(progress))
  out <- write_output(inputs, file, encoding, pretty = isTRUE(pretty), level = level,
                    compression = compression, threads = threads, progress = progress)
  if (is.null(file)) out else invisible(x)
}

# Everything the streaming writer takes: meta, columns, data and the kind of each column. The metadata comes from the
# data frame, then the define, then the metadata table; with `check`, metadata that would make an
# invalid file is refused here, before anything is written.
write_inputs <- function(x, file = NULL, name = NULL, label = NULL, itemGroupOID = NULL,
                         extra = list(), decimal = NULL, symbol = NULL, quiet = FALSE,
                         define = NULL, metadata = NULL, check = FALSE, derive_length = TRUE, cells = NULL) {
  given <- c(names(extra), if (!is.null(name)) "name", if (!is.null(label)) "label",
             if (!is.null(itemGroupOID)) "itemGroupOID")
  name <- dataset_name(x, name, file, symbol)
  overrides <- list()
  from_define <- NULL
  if (!is.null(define)) {
    d <- define_for_dataset(define, name)
    rows <- metadata_rows(d$columns, d$dataset, "the define")
    warn_unmatched(rows, names(x), "define", d$dataset)
    overrides <- list(define_overrides(x, rows, d$dataset))
    from_define <- d$meta
  }
  if (!is.null(metadata)) {
    rows <- metadata_rows(metadata, name)
    warn_unmatched(rows, names(x), "metadata")
    overrides <- c(overrides, list(rows))
  }
  # the validator checks a data frame as it is (check = FALSE) and locates values too long for their
  # length; writing raises such a length instead
  cols <- describe_columns(x, name, decimal, quiet = quiet, overrides = overrides, raise_length = check,
                           derive_length = derive_length, cells = cells)
  inputs <- list(meta = dataset_meta(x, name, label, itemGroupOID, extra, from_define),
               columns = cols$columns, data = cols$data, kinds = cols$kinds)
  # extension attributes a read kept, written back as they were (the writer adds them)
  attr(inputs$meta, "extensions") <- attr(x, "dataset_json", exact = TRUE)$extensions
  attr(inputs$columns, "extensions") <- cols$extensions
  if (!quiet && check) note_defaults(x, inputs$meta, c(given, names(from_define)))
  if (check) refuse_invalid_metadata(inputs, x)
  inputs
}

# Writes through the streaming writer: to `file` through a temporary file (see with_atomic_file()),
# or, without a file, returns the text or the compressed bytes. `progress` from progress_bar().
write_output <- function(inputs, file, encoding, pretty = FALSE, level = 9L, compression = "gzip",
                         threads = 1L, progress = NULL) {
  write_to <- function(path) {
    native_write_dataset(inputs$meta, inputs$columns, inputs$data, inputs$kinds, encoding, pretty,
                         compression, level, path, threads, progress)
  }
  fail <- function(message) abort_write(message, file)
  if (is.null(file)) {
    return(tryCatch(write_to(NULL), error = function(e) {
      fail(sprintf("Failed to write '<output>': %s", conditionMessage(e)))
    }))
  }
  with_atomic_file(file, write_to, fail = fail)
  invisible(NULL)
}

dataset_name <- function(x, name, file, symbol = NULL) {
  if (!is.null(name)) return(check_string(name, "name"))
  kept <- attr(x, "dataset_json", exact = TRUE)$name
  if (is.character(kept) && length(kept) == 1L && !is.na(kept)) return(kept)
  if (!is.null(file)) return(toupper(sub("\\.[^.]*$", "", basename(file))))
  if (!is.null(symbol)) return(toupper(symbol))
  abort_usage("Cannot tell the dataset's name; give `name`.")
}

now_iso8601 <- function() {
  now <- Sys.time()
  off <- format(now, "%z")
  paste0(format(now, "%Y-%m-%dT%H:%M:%S"), substr(off, 1L, 3L), ":", substr(off, 4L, 5L))
}

dataset_meta <- function(x, name, label, itemGroupOID, extra, from_define = NULL) {
  allowed <- setdiff(meta_order, c("records", "name", "label", "itemGroupOID"))
  unknown <- setdiff(names(extra), allowed)
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra))) || length(unknown))) {
    abort_usage(sprintf("Unknown dataset attribute(s) in `...`: %s. Known: %s.",
                        paste(setdiff(unknown, ""), collapse = ", "), paste(allowed, collapse = ", ")))
  }
  meta <- dataset_metadata(x)
  for (k in names(from_define)) meta[k] <- list(from_define[[k]])
  for (k in names(extra)) meta[k] <- list(extra[[k]])
  version <- meta$datasetJSONVersion
  if (!(is.character(version) && length(version) == 1L &&
        grepl(version_pattern, version))) {
    meta$datasetJSONVersion <- "1.1.0"
  }
  if (is.null(extra$datasetJSONCreationDateTime)) meta$datasetJSONCreationDateTime <- now_iso8601()
  meta$name <- name
  meta$label <- label %||% meta$label %||% attr(x, "label", exact = TRUE) %||% name
  meta$itemGroupOID <- itemGroupOID %||% meta$itemGroupOID %||% paste0("IG.", name)
  meta$records <- row_count(x)
  meta <- check_dataset_attrs(meta)
  meta <- meta[!vapply(meta, is.null, NA)]
  meta[intersect(meta_order, names(meta))]
}

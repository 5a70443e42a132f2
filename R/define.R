#' Read the dataset and column metadata of a Define-XML file
#'
#' Reads a Define-XML 2.0 or 2.1 document (an ODM 1.3 file, usually `define.xml`) with the xml2
#' package and returns its description of each dataset and each column in the form Dataset-JSON
#' uses, as two data frames to inspect, edit, and hand to [write_dataset_json()] (`define =` or
#' `metadata =`) or [`column_metadata<-`].
#'
#' Each `ItemGroupDef` gives one dataset: `OID` is the `itemGroupOID`, `Name` the name,
#' `Description/TranslatedText` the label; `Study/@OID` and `MetaDataVersion/@OID` give the
#' `studyOID` and `metaDataVersionOID`, and the file's name the `metaDataRef`. Each of its
#' `ItemRef`s (in `OrderNumber` order) points at the `ItemDef` of one column: `OID` is the
#' `itemOID`, `Name` the name, `Description/TranslatedText` the label, `def:DisplayFormat` the
#' `displayFormat`, and `KeySequence` of the `ItemRef` the `keySequence`. A description given in
#' several languages is taken in English, or else in the first language given.
#'
#' The Define-XML `DataType` becomes the Dataset-JSON `dataType` (and `targetDataType`) so:
#'
#' | Define-XML `DataType` | `dataType` | `targetDataType` |
#' |---|---|---|
#' | `text` | `string` | |
#' | `integer`, `float` | `integer`, `float` | |
#' | `integer`, `float` with a SAS date format (`DATE9.`, `E8601DA.`, `YYMMDD10.`, ...) | `date` | `integer` |
#' | `integer`, `float` with a SAS datetime format (`DATETIME20.`, `E8601DT.`, ...) | `datetime` | `integer` |
#' | `integer`, `float` with a SAS time format (`TIME8.`, `E8601TM.`, ...) | `time` | `integer` |
#' | `date`, `datetime`, `time` (ISO 8601 text) | the same | |
#' | `partialDate`, `partialTime`, `partialDatetime`, `incompleteDatetime`, `durationDatetime`, `intervalDatetime` | `string` | |
#' | `boolean`, `double`, `URI`, `string` (ODM types) | the same | |
#' | any other | `string` | |
#'
#' The numeric dates are those of ADaM: SAS date numbers that R holds as `Date`, `POSIXct` or a
#' time of day (as haven reads them from transport files), written as ISO 8601 text. A column
#' whose R values are plain numbers is written as the numbers it holds (`integer` or `double`),
#' with a warning, whatever the define says. The `length` is kept for `string` columns only, as
#' Dataset-JSON files do; the define's lengths of numeric variables are SAS storage bytes.
#'
#' @param path Path of the Define-XML file.
#' @return A list of two data frames:
#'   * `datasets`: one row per dataset, with the columns `itemGroupOID`, `name`, `label`,
#'     `studyOID`, `metaDataVersionOID`, `metaDataRef`;
#'   * `columns`: one row per column of each dataset, in each dataset's order, with the columns
#'     `dataset` (the dataset's name) and those of [column_metadata()]: `itemOID`, `name`,
#'     `label`, `dataType`, `targetDataType`, `length`, `displayFormat`, `keySequence`.
#'
#'   Errors have class `brenvolt_read_error` and name the file. The file is read as it stands:
#'   a path that is not a regular file (a FIFO, a device) is refused at once, a document that
#'   declares XML entities (`<!DOCTYPE ... [<!ENTITY ...>]>`; a Define-XML has no use for them) is
#'   refused before it is parsed, nothing is fetched from the network, and a name, OID, label or
#'   format longer than 4000 characters is an error naming the element it belongs to.
#' @seealso [write_dataset_json()] and [xpt_to_dataset_json()], whose `define` argument applies
#'   it to a data frame.
#' @examplesIf requireNamespace("xml2", quietly = TRUE)
#' define <- file.path(tempdir(), "define.xml")
#' writeLines(c(
#'   '<ODM xmlns="http://www.cdisc.org/ns/odm/v1.3" xmlns:def="http://www.cdisc.org/ns/def/v2.1">',
#'   ' <Study OID="S1"><MetaDataVersion OID="MDV.1">',
#'   '  <ItemGroupDef OID="IG.ADSL" Name="ADSL">',
#'   '   <Description><TranslatedText>Subject-Level Analysis</TranslatedText></Description>',
#'   '   <ItemRef ItemOID="IT.ADSL.USUBJID" OrderNumber="1" KeySequence="1"/>',
#'   '   <ItemRef ItemOID="IT.ADSL.TRTSDT" OrderNumber="2"/>',
#'   '  </ItemGroupDef>',
#'   '  <ItemDef OID="IT.ADSL.USUBJID" Name="USUBJID" DataType="text" Length="11">',
#'   '   <Description><TranslatedText>Unique Subject Identifier</TranslatedText></Description>',
#'   '  </ItemDef>',
#'   '  <ItemDef OID="IT.ADSL.TRTSDT" Name="TRTSDT" DataType="integer" def:DisplayFormat="DATE9.">',
#'   '   <Description><TranslatedText>Date of First Exposure</TranslatedText></Description>',
#'   '  </ItemDef>',
#'   ' </MetaDataVersion></Study>',
#'   '</ODM>'), define)
#' meta <- read_define(define)
#' meta$datasets
#' meta$columns
#'
#' adsl <- data.frame(USUBJID = c("01-701-1015", "01-701-1023"),
#'                    TRTSDT = as.Date(c("2014-01-02", "2012-08-05")))
#' cat(write_dataset_json(adsl, define = define, pretty = TRUE))
#' @export
read_define <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    abort_usage("`path` must be the path of a Define-XML file.")
  }
  if (!requireNamespace("xml2", quietly = TRUE)) {
    abort_usage("Reading Define-XML needs the xml2 package: install.packages(\"xml2\").")
  }
  file <- check_regular_file(path)
  bytes <- readBin(file, "raw", file.size(file))
  refuse_entities(bytes, path)
  # entities are neither substituted (no NOENT) nor fetched (NONET), nor any DTD loaded
  doc <- tryCatch(xml2::read_xml(bytes, options = c("NOBLANKS", "NONET")),
                  error = function(e) abort_read(paste("not XML:", conditionMessage(e)), path))
  tryCatch(define_tables(doc, basename(path)), error = function(e) {
    if (inherits(e, "brenvolt_error")) stop(e)
    abort_read(conditionMessage(e), path)
  })
}

odm_namespace <- "http://www.cdisc.org/ns/odm/v1.3"

# A Define-XML declares no entities. One that does is refused before it is parsed: an entity
# referenced many times can grow a small file into gigabytes of text. The bytes are looked at
# without their NULs, so that UTF-16 and UTF-32 documents are seen as well.
refuse_entities <- function(bytes, path) {
  ascii <- bytes[bytes != as.raw(0L)]
  if (length(grepRaw("<!DOCTYPE", ascii, fixed = TRUE)) && length(grepRaw("<!ENTITY", ascii, fixed = TRUE))) {
    abort_read("it declares XML entities (<!ENTITY ...>), which a Define-XML has no use for", path)
  }
}

# The longest text taken from a Define-XML (a name, an OID, a label, a format); longer is an error
# naming it, not a value carried into every file written with it.
define_text_limit <- 4000L

check_text_sizes <- function(table, element, ids) {
  for (k in names(table)) {
    n <- if (is.character(table[[k]])) nchar(table[[k]], "chars", allowNA = TRUE, keepNA = FALSE) else 0L
    long <- which(n > define_text_limit)
    if (length(long)) {
      id <- ids[[long[[1L]]]]
      if (is.na(id) || nchar(id) > 80L) id <- sprintf("number %d", long[[1L]])
      stop(sprintf("the %s of %s %s is %d characters long; at most %d are taken", k, element, id,
                   n[[long[[1L]]]], define_text_limit), call. = FALSE)
    }
  }
}

# Prefixes of our own for the two namespaces, whatever prefixes the file declares: ODM elements,
# and the def: extensions of Define-XML 2.0 or 2.1.
define_namespaces <- function(doc) {
  declared <- unique(unname(as.character(xml2::xml_ns(doc))))
  if (!(odm_namespace %in% declared)) {
    stop("not a Define-XML file: no ODM 1.3 namespace (", odm_namespace, ")", call. = FALSE)
  }
  def <- grep("^http://www\\.cdisc\\.org/ns/def/v2\\.[01]$", declared, value = TRUE)
  c(odm = odm_namespace, def = if (length(def)) def[[1L]] else "http://www.cdisc.org/ns/def/v2.1")
}

define_tables <- function(doc, file_name) {
  ns <- define_namespaces(doc)
  study <- xml2::xml_find_first(doc, "/odm:ODM/odm:Study", ns)
  if (inherits(study, "xml_missing")) stop("not a Define-XML file: no Study element", call. = FALSE)
  versions <- xml2::xml_find_all(study, "odm:MetaDataVersion", ns)
  # the version that describes datasets; a define holds one
  mdv <- NULL
  for (v in versions) {
    if (length(xml2::xml_find_all(v, "odm:ItemGroupDef", ns))) { mdv <- v; break }
  }
  if (is.null(mdv)) stop("the Define-XML file describes no datasets (no ItemGroupDef)", call. = FALSE)
  groups <- xml2::xml_find_all(mdv, "odm:ItemGroupDef", ns)
  items <- xml2::xml_find_all(mdv, "odm:ItemDef", ns)
  item_oid <- xml2::xml_attr(items, "OID")

  datasets <- data.frame(
    itemGroupOID = xml2::xml_attr(groups, "OID"),
    name = xml2::xml_attr(groups, "Name"),
    label = vapply(groups, function(g) translated_text(g, ns), ""),
    studyOID = xml2::xml_attr(study, "OID"),
    metaDataVersionOID = xml2::xml_attr(mdv, "OID"),
    metaDataRef = file_name,
    stringsAsFactors = FALSE)
  if (anyNA(datasets$name)) stop("an ItemGroupDef has no Name", call. = FALSE)

  columns <- lapply(seq_along(groups), function(i) {
    refs <- xml2::xml_find_all(groups[[i]], "odm:ItemRef", ns)
    order <- suppressWarnings(as.integer(xml2::xml_attr(refs, "OrderNumber")))
    refs <- refs[order(is.na(order), order)]
    oids <- xml2::xml_attr(refs, "ItemOID")
    at <- match(oids, item_oid)
    if (anyNA(at)) {
      stop(sprintf("ItemGroupDef %s refers to ItemDef(s) the file does not hold: %s",
                   datasets$name[[i]], paste(oids[is.na(at)], collapse = ", ")), call. = FALSE)
    }
    defs <- items[at]
    format <- xml2::xml_attr(defs, "def:DisplayFormat", ns = ns)
    type <- define_data_type(xml2::xml_attr(defs, "DataType"), format)
    len <- suppressWarnings(as.integer(xml2::xml_attr(defs, "Length")))
    data.frame(
      dataset = rep(datasets$name[[i]], length(defs)),
      itemOID = oids,
      name = xml2::xml_attr(defs, "Name"),
      label = vapply(defs, function(d) translated_text(d, ns), ""),
      dataType = type$dataType,
      targetDataType = type$targetDataType,
      length = ifelse(type$dataType == "string", len, NA_integer_),
      displayFormat = format,
      keySequence = suppressWarnings(as.integer(xml2::xml_attr(refs, "KeySequence"))),
      stringsAsFactors = FALSE)
  })
  columns <- do.call(rbind, c(list(empty_define_columns()), columns))
  rownames(columns) <- NULL
  check_text_sizes(datasets, "ItemGroupDef", datasets$itemGroupOID)
  check_text_sizes(columns, "ItemDef", columns$itemOID)
  list(datasets = datasets, columns = columns)
}

empty_define_columns <- function() {
  data.frame(dataset = character(), itemOID = character(), name = character(), label = character(),
             dataType = character(), targetDataType = character(), length = integer(),
             displayFormat = character(), keySequence = integer(), stringsAsFactors = FALSE)
}

# The English description, else the one without a language, else the first.
translated_text <- function(node, ns) {
  texts <- xml2::xml_find_all(node, "odm:Description/odm:TranslatedText", ns)
  if (!length(texts)) return(NA_character_)
  lang <- xml2::xml_attr(texts, "xml:lang", ns = c(xml = "http://www.w3.org/XML/1998/namespace"))
  pick <- which(!is.na(lang) & tolower(substr(lang, 1L, 2L)) == "en")
  if (!length(pick)) pick <- which(is.na(lang))
  if (!length(pick)) pick <- 1L
  trimws(xml2::xml_text(texts[[pick[[1L]]]]))
}

# SAS formats by what the number they show counts: days, seconds since 1960, seconds of a day.
# A format is a name, a width and a period (and decimals): DATE9. E8601DT19. TIME8.
sas_date_formats <- c("DATE", "DAY", "DDMMYY[BCDNPS]?", "MMDDYY[BCDNPS]?", "YYMMDD[BCDNPS]?",
                      "E8601DA", "B8601DA", "IS8601DA", "JULDAY", "JULIAN", "MMYY[CDNPS]?",
                      "YYMM[CDNPS]?", "MONNAME", "MONTH", "MONYY", "QTR", "WEEKDATE", "WEEKDATX",
                      "WEEKDAY", "WORDDATE", "WORDDATX", "YEAR", "YYMON", "YYQ[CDNPS]?", "DOWNAME",
                      "NENGO", "MINGUO", "EURDF[A-Z]+", "NLDATE[A-Z]*")
sas_datetime_formats <- c("DATETIME", "DATEAMPM", "DTDATE", "DTMONYY", "DTWKDATX", "DTYEAR",
                          "DTYYQC", "E8601DT", "E8601DN", "E8601DZ", "E8601DX", "B8601DT",
                          "B8601DN", "B8601DZ", "IS8601DT", "IS8601DN", "MDYAMPM", "NLDATM[A-Z]*")
sas_time_formats <- c("TIME", "TIMEAMPM", "TOD", "HHMM", "HOUR", "MMSS", "E8601TM", "E8601TZ",
                      "E8601TX", "E8601LZ", "B8601TM", "B8601TZ", "B8601LZ", "IS8601TM",
                      "IS8601TZ", "NLTIME[A-Z]*")

sas_format_kind <- function(format) {
  format <- toupper(format)
  kind <- rep(NA_character_, length(format))
  for (k in c("date", "datetime", "time")) {
    names <- switch(k, date = sas_date_formats, datetime = sas_datetime_formats, time = sas_time_formats)
    re <- paste0("^(", paste(names, collapse = "|"), ")[0-9]*\\.[0-9]*$")
    kind[is.na(kind) & !is.na(format) & grepl(re, format)] <- k
  }
  kind
}

define_data_type <- function(type, format) {
  kind <- sas_format_kind(format)
  numeric_date <- type %in% c("integer", "float") & !is.na(kind)
  data_type <- ifelse(type %in% c("integer", "float", "date", "datetime", "time", "boolean",
                                  "double", "URI", "string"), type, "string")
  data_type[type %in% "text"] <- "string"
  data_type[numeric_date] <- kind[numeric_date]
  list(dataType = data_type, targetDataType = ifelse(numeric_date, "integer", NA_character_))
}

# The define as given to write_dataset_json(): a path, or what read_define() returned (perhaps
# edited).
as_define <- function(define) {
  if (is.character(define)) return(read_define(define))
  if (is.list(define) && is.data.frame(define$datasets) && is.data.frame(define$columns)) {
    return(define)
  }
  abort_usage("`define` must be the path of a Define-XML file or what read_define() returns.")
}

# The define's description of one dataset: its top-level attributes and its columns.
define_for_dataset <- function(define, name) {
  def <- as_define(define)
  at <- which(toupper(def$datasets$name) == toupper(name))
  if (length(at) != 1L) {
    abort_usage(sprintf("The define describes no dataset named %s (it has %s); give `name`.",
                        name, paste(def$datasets$name, collapse = ", ")))
  }
  row <- def$datasets[at, , drop = FALSE]
  meta <- lapply(intersect(c("itemGroupOID", "label", "studyOID", "metaDataVersionOID", "metaDataRef"),
                           names(row)), function(k) row[[k]][[1L]])
  names(meta) <- intersect(c("itemGroupOID", "label", "studyOID", "metaDataVersionOID", "metaDataRef"),
                           names(row))
  meta <- meta[!vapply(meta, function(v) is.null(v) || is.na(v), NA)]
  cols <- def$columns[toupper(def$columns$dataset) == toupper(row$name[[1L]]), , drop = FALSE]
  list(meta = meta, columns = cols, dataset = row$name[[1L]])
}

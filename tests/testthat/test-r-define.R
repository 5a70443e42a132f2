# A small Define-XML file: one dataset whose ItemRefs are out of order, every DataType mapping,
# a description in two languages. `version` picks the def: namespace of Define-XML 2.0 or 2.1.
define_fixture <- function(version = "2.1", extra_items = "", extra_refs = "") {
  item <- function(oid, name, type, label, more = "") {
    sprintf('<ItemDef OID="%s" Name="%s" DataType="%s"%s><Description><TranslatedText xml:lang="en">%s</TranslatedText></Description></ItemDef>',
            oid, name, type, more, label)
  }
  lines <- c(
    '<?xml version="1.0" encoding="UTF-8"?>',
    sprintf('<ODM xmlns="http://www.cdisc.org/ns/odm/v1.3" xmlns:d="http://www.cdisc.org/ns/def/v%s" ODMVersion="1.3.2">', version),
    '<Study OID="STUDY.X"><MetaDataVersion OID="MDV.X" Name="x">',
    '<ItemGroupDef OID="IG.ADX" Name="ADX" Repeating="Yes">',
    '<Description><TranslatedText xml:lang="de">Analyse</TranslatedText><TranslatedText xml:lang="en">Analysis X</TranslatedText></Description>',
    '<ItemRef ItemOID="IT.ADX.AVAL" OrderNumber="3"/>',
    '<ItemRef ItemOID="IT.ADX.USUBJID" OrderNumber="1" KeySequence="1"/>',
    '<ItemRef ItemOID="IT.ADX.ADT" OrderNumber="2" KeySequence="2"/>',
    '<ItemRef ItemOID="IT.ADX.ADTM" OrderNumber="4"/>',
    '<ItemRef ItemOID="IT.ADX.ATM" OrderNumber="5"/>',
    '<ItemRef ItemOID="IT.ADX.AGE" OrderNumber="6"/>',
    '<ItemRef ItemOID="IT.ADX.ADTC" OrderNumber="7"/>',
    '<ItemRef ItemOID="IT.ADX.BRTHDTC" OrderNumber="8"/>',
    '<ItemRef ItemOID="IT.ADX.ISODT" OrderNumber="9"/>',
    '<ItemRef ItemOID="IT.ADX.ADY" OrderNumber="10"/>',
    extra_refs,
    '</ItemGroupDef>',
    '<ItemGroupDef OID="IG.ADY" Name="ADY"><ItemRef ItemOID="IT.ADY.STUDYID" OrderNumber="1"/></ItemGroupDef>',
    item("IT.ADX.USUBJID", "USUBJID", "text", "Unique Subject Identifier", ' Length="11"'),
    item("IT.ADX.ADT", "ADT", "integer", "Analysis Date", ' Length="8" d:DisplayFormat="DATE9."'),
    item("IT.ADX.AVAL", "AVAL", "float", "Analysis Value", ' Length="8" d:DisplayFormat="8.2"'),
    item("IT.ADX.ADTM", "ADTM", "float", "Analysis Datetime", ' Length="8" d:DisplayFormat="E8601DT19."'),
    item("IT.ADX.ATM", "ATM", "integer", "Analysis Time", ' Length="8" d:DisplayFormat="time8."'),
    item("IT.ADX.AGE", "AGE", "integer", "Age", ' Length="8"'),
    item("IT.ADX.ADTC", "ADTC", "partialDate", "Analysis Date (text)", ' Length="10"'),
    item("IT.ADX.BRTHDTC", "BRTHDTC", "datetime", "Birth Date/Time"),
    item("IT.ADX.ISODT", "ISODT", "date", "ISO Date"),
    item("IT.ADX.ADY", "ADY", "integer", "Analysis Day", ' Length="8" d:DisplayFormat="8."'),
    item("IT.ADY.STUDYID", "STUDYID", "text", "Study Identifier", ' Length="12"'),
    extra_items,
    '</MetaDataVersion></Study></ODM>')
  path <- tempfile(fileext = ".xml")
  writeLines(lines, path)
  path
}

# Data as haven reads an ADaM transport file: dates as Date, datetimes as POSIXct, times as hms.
adx_frame <- function() {
  data.frame(USUBJID = c("01-701-1015", "01-701-1023"), ADT = as.Date(c("2014-01-02", NA)),
             AVAL = c(1.5, 2.25),
             ADTM = as.POSIXct(c("2014-01-02 10:11:12", "2014-01-03 00:00:00"), tz = "UTC"),
             ATM = structure(c(3600, 45296), units = "secs", class = c("hms", "difftime")),
             AGE = c(61, 70), ADTC = c("2014-01", ""), BRTHDTC = c("1950", "1948-03-02T10:00"),
             ISODT = c("2014-01-02", ""), ADY = c(1, NA), stringsAsFactors = FALSE)
}

test_that("read_define() gives the datasets and their columns, with the data types mapped", {
  skip_if_not_installed("xml2")
  for (version in c("2.0", "2.1")) {
    path <- define_fixture(version)
    def <- read_define(path)
    expect_identical(def$datasets, data.frame(
      itemGroupOID = c("IG.ADX", "IG.ADY"), name = c("ADX", "ADY"), label = c("Analysis X", NA),
      studyOID = "STUDY.X", metaDataVersionOID = "MDV.X", metaDataRef = basename(path),
      stringsAsFactors = FALSE))
    cols <- def$columns[def$columns$dataset == "ADX", ]
    want <- data.frame(
      name = c("USUBJID", "ADT", "AVAL", "ADTM", "ATM", "AGE", "ADTC", "BRTHDTC", "ISODT", "ADY"),
      dataType = c("string", "date", "float", "datetime", "time", "integer", "string", "datetime", "date", "integer"),
      targetDataType = c(NA, "integer", NA, "integer", "integer", NA, NA, NA, NA, NA),
      length = c(11L, NA, NA, NA, NA, NA, 10L, NA, NA, NA),
      displayFormat = c(NA, "DATE9.", "8.2", "E8601DT19.", "time8.", NA, NA, NA, NA, "8."),
      keySequence = c(1L, 2L, NA, NA, NA, NA, NA, NA, NA, NA), stringsAsFactors = FALSE)
    expect_identical(cols[names(want)], `rownames<-`(want, NULL), info = version)
    expect_identical(cols$itemOID, paste0("IT.ADX.", want$name))
    expect_identical(cols$label[1:2], c("Unique Subject Identifier", "Analysis Date"))
    expect_identical(names(def$columns), c("dataset", "itemOID", "name", "label", "dataType", "targetDataType",
                                           "length", "displayFormat", "keySequence"))
    expect_identical(def$columns$dataset, c(rep("ADX", 10), "ADY"))
  }
})

test_that("the SAS format families decide numeric dates, datetimes and times", {
  cases <- list(c("DATE9.", "date"), c("E8601DA.", "date"), c("yymmdd10.", "date"), c("MMDDYY8.", "date"),
                c("DATETIME20.", "datetime"), c("E8601DT19.3", "datetime"), c("DATEAMPM.", "datetime"),
                c("TIME8.", "time"), c("E8601TM.", "time"), c("TOD8.", "time"),
                c("8.2", NA), c("BEST12.", NA), c("$20.", NA), c("DATETIMEX.", NA), c(NA_character_, NA_character_))
  for (case in cases) {
    expect_identical(brenvolt:::sas_format_kind(case[[1]]), case[[2]], info = case[[1]])
  }
})

test_that("write_dataset_json(define =) writes the define's metadata, the values from the data", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  path <- define_fixture()
  text <- write_dataset_json(adx_frame(), name = "ADX", define = path)
  doc <- jsonlite::parse_json(text)
  expect_identical(doc[c("studyOID", "metaDataVersionOID", "metaDataRef", "itemGroupOID", "name", "label")],
                   list(studyOID = "STUDY.X", metaDataVersionOID = "MDV.X", metaDataRef = basename(path),
                        itemGroupOID = "IG.ADX", name = "ADX", label = "Analysis X"))
  expect_identical(doc$columns[[1]], list(itemOID = "IT.ADX.USUBJID", name = "USUBJID",
                                          label = "Unique Subject Identifier", dataType = "string",
                                          length = 11L, keySequence = 1L))
  expect_identical(doc$columns[[2]], list(itemOID = "IT.ADX.ADT", name = "ADT", label = "Analysis Date",
                                          dataType = "date", targetDataType = "integer",
                                          displayFormat = "DATE9.", keySequence = 2L))
  types <- vapply(doc$columns, function(c) paste(c$dataType, if (is.null(c$targetDataType)) "" else c$targetDataType), "")
  expect_identical(types, c("string ", "date integer", "float ", "datetime integer", "time integer",
                            "integer ", "string ", "datetime ", "date ", "integer "))
  expect_identical(doc$rows[[1]], list("01-701-1015", "2014-01-02", 1.5, "2014-01-02T10:11:12", "01:00:00",
                                       61L, "2014-01", "1950", "2014-01-02", 1L))
  expect_identical(nrow(validate_dataset_json(text = text)), 0L)
  # arguments win over the define, the define over what the data frame kept
  x <- adx_frame()
  dataset_metadata(x) <- list(name = "ADX", label = "Kept label", studyOID = "KEPT")
  doc <- jsonlite::parse_json(write_dataset_json(x, define = path, label = "Given label"))
  expect_identical(c(doc$label, doc$studyOID), c("Given label", "STUDY.X"))
  # what read_define() returns serves as well, edited or not
  def <- read_define(path)
  def$columns$label[def$columns$name == "AGE"] <- "Age at Baseline"
  doc <- jsonlite::parse_json(write_dataset_json(adx_frame(), name = "adx", define = def))
  expect_identical(doc$columns[[6]]$label, "Age at Baseline")
})

test_that("columns the define does not describe, and items with no column, are named in warnings", {
  skip_if_not_installed("xml2")
  x <- adx_frame()
  x$ADY <- NULL
  x$EXTRA <- "e"
  got <- capture_warnings(text <- write_dataset_json(x, name = "ADX", define = define_fixture()))
  expect_identical(got$warnings, c(
    "The define does not describe column(s) of ADX: EXTRA; their metadata comes from the data frame",
    "The define describes column(s) of ADX that the data frame does not have: ADY"))
  cols <- column_metadata(read_dataset_json(text = text))
  expect_identical(as.data.frame(cols[cols$name == "EXTRA", c("itemOID", "label", "dataType", "length")]),
                   data.frame(itemOID = "IT.ADX.EXTRA", label = "EXTRA", dataType = "string", length = 1L,
                              row.names = 10L))
})

test_that("a define's numeric date over plain numbers is written as the numbers, with a warning", {
  skip_if_not_installed("xml2")
  x <- adx_frame()
  x$ADT <- c(19724, NA)
  got <- capture_warnings(text <- write_dataset_json(x, name = "ADX", define = define_fixture()))
  expect_identical(got$warnings,
                   "Column ADT: dataType \"date\" does not fit its R type (numeric); written as \"integer\"")
  back <- read_dataset_json(text = text)
  expect_identical(as.vector(back$ADT), c(19724L, NA))
  expect_identical(attr(back$ADT, "displayFormat"), "DATE9.")
})

test_that("define problems are errors that say what is wrong", {
  skip_if_not_installed("xml2")
  bad_xml <- r_write_file("<ODM><unclosed></ODM>", ".xml")
  expect_error(read_define(bad_xml), "not XML", class = "brenvolt_read_error")
  other <- r_write_file('<root xmlns="urn:x"><Study/></root>', ".xml")
  expect_error(read_define(other), "not a Define-XML file: no ODM 1.3 namespace", class = "brenvolt_read_error")
  expect_error(read_define(file.path(tempdir(), "no-such-define.xml")), "does not exist",
               class = "brenvolt_read_error")
  dangling <- define_fixture(extra_refs = '<ItemRef ItemOID="IT.ADX.GONE" OrderNumber="11"/>')
  expect_error(read_define(dangling), "ItemGroupDef ADX refers to ItemDef(s) the file does not hold: IT.ADX.GONE",
               fixed = TRUE, class = "brenvolt_read_error")
  expect_error(write_dataset_json(adx_frame(), name = "ADQ", define = define_fixture()),
               "The define describes no dataset named ADQ (it has ADX, ADY); give `name`.", fixed = TRUE,
               class = "brenvolt_usage_error")
  expect_error(write_dataset_json(adx_frame(), name = "ADX", define = list(1)), "`define` must be the path",
               class = "brenvolt_usage_error")
})

test_that("a define longer than sane in a name, OID, label or format is an error naming it", {
  skip_if_not_installed("xml2")
  long <- strrep("y", 4001L)
  cases <- list(
    list(items = sprintf('<ItemDef OID="IT.ADX.LONG" Name="LONG" DataType="text"><Description><TranslatedText>%s</TranslatedText></Description></ItemDef>', long),
         message = "the label of ItemDef IT.ADX.LONG is 4001 characters long; at most 4000 are taken"),
    list(items = sprintf('<ItemDef OID="IT.ADX.LONG" Name="%s" DataType="text"/>', long),
         message = "the name of ItemDef IT.ADX.LONG is 4001 characters long; at most 4000 are taken"),
    list(items = sprintf('<ItemDef OID="IT.ADX.LONG" Name="LONG" DataType="float" d:DisplayFormat="%s"/>', long),
         message = "the displayFormat of ItemDef IT.ADX.LONG is 4001 characters long; at most 4000 are taken")
  )
  for (case in cases) {
    path <- define_fixture(extra_items = case$items, extra_refs = '<ItemRef ItemOID="IT.ADX.LONG" OrderNumber="11"/>')
    expect_error(read_define(path), sprintf("Failed to read '%s': %s", path, case$message), fixed = TRUE,
                 class = "brenvolt_read_error")
  }
  # at the limit it is taken
  path <- define_fixture(extra_items = sprintf('<ItemDef OID="IT.ADX.LONG" Name="LONG" DataType="text"><Description><TranslatedText>%s</TranslatedText></Description></ItemDef>', strrep("y", 4000L)),
                         extra_refs = '<ItemRef ItemOID="IT.ADX.LONG" OrderNumber="11"/>')
  expect_identical(nchar(read_define(path)$columns$label[[11]]), 4000L)
  # a dataset's own OID too long to name it by is named by its place
  path <- r_write_file(sprintf('<ODM xmlns="http://www.cdisc.org/ns/odm/v1.3"><Study OID="S"><MetaDataVersion OID="M"><ItemGroupDef OID="%s" Name="A"/></MetaDataVersion></Study></ODM>', long), ".xml")
  expect_error(read_define(path), "the itemGroupOID of ItemGroupDef number 1 is 4001 characters long", fixed = TRUE,
               class = "brenvolt_read_error")
})

test_that("a define that declares entities, or is not a regular file, is refused at once", {
  skip_if_not_installed("xml2")
  dir <- withr::local_tempdir()
  doc <- function(doctype, text) {
    paste0('<?xml version="1.0" encoding="UTF-8"?>', doctype,
           '<ODM xmlns="http://www.cdisc.org/ns/odm/v1.3"><Study OID="S"><MetaDataVersion OID="M">',
           '<ItemGroupDef OID="IG.A" Name="A"><Description><TranslatedText>', text,
           '</TranslatedText></Description></ItemGroupDef></MetaDataVersion></Study></ODM>')
  }
  # one 100 KB entity referenced 20,000 times: a 2e9-character label if it were expanded
  laughs <- file.path(dir, "laughs.xml")
  writeLines(doc(sprintf('<!DOCTYPE ODM [<!ENTITY e "%s">]>', strrep("x", 100000L)),
                 strrep("&e;", 20000L)), laughs)
  parameter <- file.path(dir, "parameter.xml")
  writeLines(doc('<!DOCTYPE ODM [<!ENTITY % p "<!ENTITY q \'x\'>"> %p;]>', "&q;"), parameter)
  external <- file.path(dir, "external.xml")
  writeLines(doc('<!DOCTYPE ODM [<!ENTITY ext SYSTEM "file:///etc/hostname">]>', "&ext;"), external)
  wide <- file.path(dir, "utf16.xml")
  writeBin(iconv(sub("UTF-8", "UTF-16", doc('<!DOCTYPE ODM [<!ENTITY e "abc">]>', "&e;&e;")), "UTF-8", "UTF-16",
                 toRaw = TRUE)[[1]], wide)
  plain_doctype <- file.path(dir, "doctype.xml")
  writeLines(doc("<!DOCTYPE ODM>", "Plain &amp; simple"), plain_doctype)
  fifo <- file.path(dir, "define.xml")
  skip_if(system2("mkfifo", shQuote(fifo)) != 0, "no mkfifo")
  paths <- c(laughs, parameter, external, wide, fifo, plain_doctype)
  # in a child with bounded time and memory: expanding the entities would run out of both
  r <- run_limited_child(c(
    sprintf("paths <- c(%s)", paste(deparse(paths), collapse = "")),
    "for (p in paths) cat('outcome:', tryCatch(read_define(p)$datasets$label, error = conditionMessage), '\\n')"),
    prefix = "ulimit -v 2000000;", seconds = 60)
  refused <- "it declares XML entities (<!ENTITY ...>), which a Define-XML has no use for"
  expect_identical(r$output, c(
    sprintf("outcome: Failed to read '%s': %s ", paths[1:4], refused),
    sprintf("outcome: Failed to read '%s': '%s' is not a regular file (it is a fifo); copy it to a file first. ", fifo, fifo),
    "outcome: Plain & simple "))
  expect_identical(r$status, 0L)
})

# CDISC's ADaM transport files and define.xml against CDISC's own Dataset-JSON of the same data. The
# numbers agree to the digits CDISC's files carry (some ratios are rounded to 12 significant digits
# there, while the transport file holds the full value).
test_that("CDISC's ADaM transport files with their define give CDISC's Dataset-JSON", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("haven")
  define <- testdata_path("cdisc", "v1.1", "adam", "define.xml")
  def <- read_define(define)
  for (ds in c("adsl", "adae", "adtte", "adlbhy", "adcibc")) {
    xpt <- testdata_path("cdisc", "v1.1", "adam", paste0(ds, ".xpt"))
    out <- tempfile(fileext = ".json")
    # where the two disagree, one message says so (CDISC's ADAE and ADTTE labels, say)
    got <- capture_warnings(capture_messages(xpt_to_dataset_json(xpt, out, define = define)))
    expect_identical(got$warnings, character(), info = ds)
    expect_lte(length(got$value$messages), 1L)
    ours <- read_dataset_json(out)
    expect_identical(nrow(validate_dataset_json(out)), 0L, info = ds)
    described <- def$columns[def$columns$dataset == toupper(ds), -1L]
    rownames(described) <- NULL
    # where the define gives no display format or length, the transport file's are kept
    from_xpt <- column_metadata(brenvolt:::read_xpt_frame(xpt))
    from_xpt <- from_xpt[match(column_metadata(ours)$name, from_xpt$name), ]
    keep_xpt <- function(meta) {
      for (f in c("displayFormat", "length")) {
        absent <- is.na(meta[[f]])
        meta[[f]][absent] <- from_xpt[[f]][absent]
      }
      meta
    }
    if (ds == "adcibc") {
      # no Dataset-JSON of ADCIBC is published: the define and the transport file are the reference
      expect_identical(as.data.frame(column_metadata(ours))[c("itemOID", "name", "label", "displayFormat", "keySequence")],
                       keep_xpt(described)[c("itemOID", "name", "label", "displayFormat", "keySequence")])
      expect_equal(lapply(ours, function(v) as.vector(unclass(v))),
                   lapply(brenvolt:::read_xpt_frame(xpt), function(v) as.vector(unclass(v))),
                   ignore_attr = TRUE)
      next
    }
    theirs <- read_dataset_json(testdata_path("cdisc", "v1.1", "adam", paste0(ds, ".json")))
    expect_identical(column_metadata(ours), keep_xpt(column_metadata(theirs)), info = ds)
    keys <- c("studyOID", "metaDataVersionOID", "metaDataRef", "itemGroupOID", "records", "name", "label")
    expect_identical(dataset_metadata(ours)[keys], dataset_metadata(theirs)[keys], info = ds)
    for (k in names(theirs)) {
      a <- as.vector(unclass(ours[[k]]))
      b <- as.vector(unclass(theirs[[k]]))
      if (is.double(b)) expect_equal(a, b, tolerance = 1e-11, info = paste(ds, k))
      else expect_identical(a, b, info = paste(ds, k))
    }
  }
})

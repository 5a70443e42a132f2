# Deterministic benchmark data: an analysis lab dataset (ADLB-like) of any number of rows, or a wide
# one, written through brenvolt in the three encodings, as CSV (data.table::fwrite) for the baselines,
# and as .rds (the R objects the write cases start from).
#
#   Rscript bench/generate.R SIZE      (SIZE: 10k, 200k, 1M, ... or wide)
#
# The same SIZE always gives the same bytes: one seed, one RNG kind, no clock.

params <- data.frame(
  PARAMCD = c("ALB", "ALP", "ALT", "AST", "BILI", "BUN", "CA", "CHOL", "CK", "CL", "CREAT", "GGT",
              "GLUC", "K", "PHOS", "PROT", "SODIUM", "URATE", "BASO", "EOS", "HCT", "HGB", "LYM",
              "MCH", "MCHC", "MCV", "MONO", "PLAT", "RBC", "WBC", "NEUT", "SPGRAV", "PH", "TSH",
              "TRIG", "HDL", "LDL", "MG", "BICARB", "INR"),
  PARAM = c("Albumin (g/L)", "Alkaline Phosphatase (U/L)", "Alanine Aminotransferase (U/L)",
            "Aspartate Aminotransferase (U/L)", "Bilirubin (umol/L)", "Blood Urea Nitrogen (mmol/L)",
            "Calcium (mmol/L)", "Cholesterol (mmol/L)", "Creatine Kinase (U/L)", "Chloride (mmol/L)",
            "Creatinine (umol/L)", "Gamma Glutamyl Transferase (U/L)", "Glucose (mmol/L)",
            "Potassium (mmol/L)", "Phosphate (mmol/L)", "Protein (g/L)", "Sodium (mmol/L)",
            "Urate (umol/L)", "Basophils (10^9/L)", "Eosinophils (10^9/L)", "Hematocrit",
            "Hemoglobin (mmol/L)", "Lymphocytes (10^9/L)", "Ery. Mean Corpuscular Hemoglobin (fmol(Fe))",
            "Ery. Mean Corpuscular HGB Concentration (mmol/L)", "Ery. Mean Corpuscular Volume (fL)",
            "Monocytes (10^9/L)", "Platelet (10^9/L)", "Erythrocytes (TI/L)", "Leukocytes (10^9/L)",
            "Neutrophils (10^9/L)", "Specific Gravity", "pH", "Thyrotropin (mU/L)",
            "Triglycerides (mmol/L)", "HDL Cholesterol (mmol/L)", "LDL Cholesterol (mmol/L)",
            "Magnesium (mmol/L)", "Bicarbonate (mmol/L)", "Prothrombin Intl. Normalized Ratio"),
  mean = c(40, 70, 22, 25, 9, 5.4, 2.35, 5.6, 110, 103, 90, 28, 5.5, 4.3, 1.1, 70, 140, 300, 0.04,
           0.2, 0.42, 8.7, 1.9, 1.9, 20.5, 92, 0.45, 250, 4.6, 6.5, 4, 1.018, 6, 2.1, 1.5, 1.4, 3.1,
           0.85, 25, 1.05),
  sd = c(3, 20, 10, 8, 4, 1.5, 0.1, 1, 60, 3, 20, 15, 1.2, 0.4, 0.2, 5, 3, 70, 0.02, 0.1, 0.04, 0.8,
         0.6, 0.15, 0.8, 5, 0.15, 60, 0.5, 1.8, 1.5, 0.007, 0.8, 1, 0.7, 0.4, 0.8, 0.1, 3, 0.15),
  digits = c(0L, 0L, 0L, 0L, 1L, 2L, 2L, 2L, 0L, 0L, 0L, 0L, 2L, 1L, 2L, 0L, 0L, 0L, 3L, 2L, 3L, 1L,
             2L, 2L, 1L, 1L, 2L, 0L, 2L, 2L, 2L, 3L, 1L, 2L, 2L, 2L, 2L, 2L, 0L, 2L),
  stringsAsFactors = FALSE)
params$PARCAT1 <- ifelse(seq_len(nrow(params)) %in% 19:31, "HEMATOLOGY",
                         ifelse(params$PARAMCD %in% c("SPGRAV", "PH"), "URINALYSIS", "CHEMISTRY"))

visits <- data.frame(AVISIT = c("Baseline", "Week 2", "Week 4", "Week 6", "Week 8", "Week 12",
                                "Week 16", "Week 20", "Week 24", "Week 26", "End of Treatment"),
                     AVISITN = c(0L, 2L, 4L, 6L, 8L, 12L, 16L, 20L, 24L, 26L, 99L),
                     day = c(1L, 15L, 29L, 43L, 57L, 85L, 113L, 141L, 169L, 183L, 190L),
                     stringsAsFactors = FALSE)

# Site names carry the dataset's non-ASCII text (written as escapes so this file stays ASCII).
sites <- data.frame(
  SITEID = sprintf("%03d", c(701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712, 713, 714)),
  SITENAME = c("Mercy Clinical Research", "H\u00f4pital Saint-\u00c9loi",
               "Universit\u00e4tsklinikum K\u00f6ln", "Cl\u00ednica Universidad de Navarra",
               "Hospital S\u00e3o Jo\u00e3o", "Szpital Uniwersytecki w Krakowie",
               "\u6771\u4eac\u5927\u5b66\u533b\u5b66\u90e8\u9644\u5c5e\u75c5\u9662",
               "Riverside Medical Center", "Sk\u00e5nes universitetssjukhus",
               "\u0413\u043e\u0440\u043e\u0434\u0441\u043a\u0430\u044f \u0431\u043e\u043b\u044c\u043d\u0438\u0446\u0430 \u2116 1",
               "Lakeside Research Institute", "Ospedale San Raffaele", "Summit Health Partners",
               "\uc11c\uc6b8\ub300\ud559\uad50\ubcd1\uc6d0"),
  stringsAsFactors = FALSE)

comments <- c("Sample hemolyzed", "H\u00e4molytische Probe", "\u00c9chantillon h\u00e9molys\u00e9",
              "\u6eb6\u8840\u691c\u4f53", "Repeat test requested", "Non-fasting sample")

treatments <- data.frame(TRTA = c("Placebo", "Xanomeline Low Dose", "Xanomeline High Dose"),
                         TRTAN = c(0L, 54L, 81L), stringsAsFactors = FALSE)

# Sets about `rate` of the values to NA.
with_nulls <- function(x, rate = 0.05) {
  x[stats::runif(length(x)) < rate] <- NA
  x
}

# An ADLB-like dataset of n rows: subjects x visits x parameters in key order.
make_adlb <- function(n) {
  set.seed(20240611L, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  per_subject <- nrow(params) * nrow(visits)
  i <- seq_len(n) - 1L
  subj <- i %/% per_subject
  within <- i %% per_subject
  v <- within %/% nrow(params) + 1L
  p <- within %% nrow(params) + 1L
  nsubj <- max(subj) + 1L

  s_site <- sample(nrow(sites), nsubj, replace = TRUE)
  s_trt <- sample(nrow(treatments), nsubj, replace = TRUE)
  s_age <- sample(51:89, nsubj, replace = TRUE)
  s_sex <- sample(c("F", "M"), nsubj, replace = TRUE)
  s_start <- as.Date("2013-01-01") + sample(0:700, nsubj, replace = TRUE)
  site <- s_site[subj + 1L]
  trt <- s_trt[subj + 1L]

  # one subject-level effect per parameter, so that visits vary around a baseline
  level <- params$mean[p] + params$sd[p] * stats::rnorm(n, sd = 0.3)
  aval <- round(pmax(level + params$sd[p] * stats::rnorm(n, sd = 0.5), params$mean[p] / 20),
                params$digits[p])
  base_idx <- subj * per_subject + (p - 1L)  # the Baseline row of the same subject and parameter
  base <- aval[base_idx + 1L]
  lo <- round(params$mean[p] - 2 * params$sd[p], params$digits[p])
  hi <- round(params$mean[p] + 2 * params$sd[p], params$digits[p])
  # one blood draw per subject and visit: every parameter of a visit shares its date and time
  visit_key <- subj * nrow(visits) + (v - 1L) + 1L
  n_visits <- nsubj * nrow(visits)
  adt <- (s_start[subj + 1L] + visits$day[v] - 1L + sample(-2:2, n_visits, replace = TRUE)[visit_key])
  ady <- as.integer(adt - s_start[subj + 1L]) + 1L
  minutes <- sample((7L * 60L):(11L * 60L), n_visits, replace = TRUE)[visit_key]

  aval <- with_nulls(aval)
  chg <- aval - base
  data <- data.frame(
    STUDYID = "CDISCPILOT01",
    USUBJID = sprintf("01-%s-%04d", sites$SITEID[site], 1000L + subj),
    SITEID = sites$SITEID[site],
    SITENAME = sites$SITENAME[site],
    TRTA = treatments$TRTA[trt],
    TRTAN = treatments$TRTAN[trt],
    AGE = s_age[subj + 1L],
    SEX = s_sex[subj + 1L],
    PARAMCD = params$PARAMCD[p],
    PARAM = params$PARAM[p],
    PARAMN = p,
    PARCAT1 = params$PARCAT1[p],
    AVISIT = visits$AVISIT[v],
    AVISITN = visits$AVISITN[v],
    ADT = with_nulls(format(adt, "%Y-%m-%d")),
    ADTM = with_nulls(sprintf("%sT%02d:%02d:00", format(adt, "%Y-%m-%d"), minutes %/% 60L, minutes %% 60L)),
    ADY = with_nulls(ady),
    AVAL = aval,
    BASE = with_nulls(base),
    CHG = chg,
    PCHG = with_nulls(100 * chg / base),
    A1HI = hi,
    ANRIND = with_nulls(ifelse(is.na(aval), NA, ifelse(aval < lo, "LOW", ifelse(aval > hi, "HIGH", "NORMAL")))),
    ANL01FL = with_nulls(stats::runif(n) < 0.9),
    ASEQ = within + 1L,
    LBCOMM = ifelse(stats::runif(n) < 0.02, sample(comments, n, replace = TRUE), NA),
    stringsAsFactors = FALSE)
  Encoding(data$SITENAME) <- "UTF-8"
  Encoding(data$LBCOMM) <- "UTF-8"
  data
}

labels <- c(STUDYID = "Study Identifier", USUBJID = "Unique Subject Identifier",
            SITEID = "Study Site Identifier", SITENAME = "Study Site Name",
            TRTA = "Actual Treatment", TRTAN = "Actual Treatment (N)", AGE = "Age", SEX = "Sex",
            PARAMCD = "Parameter Code", PARAM = "Parameter", PARAMN = "Parameter (N)",
            PARCAT1 = "Parameter Category 1", AVISIT = "Analysis Visit",
            AVISITN = "Analysis Visit (N)", ADT = "Analysis Date", ADTM = "Analysis Datetime",
            ADY = "Analysis Relative Day", AVAL = "Analysis Value", BASE = "Baseline Value",
            CHG = "Change from Baseline", PCHG = "Percent Change from Baseline",
            A1HI = "Analysis Range 1 Upper Limit", ANRIND = "Analysis Reference Range Indicator",
            ANL01FL = "Analysis Flag 01", ASEQ = "Analysis Sequence Number",
            LBCOMM = "Comment")
data_types <- c(ADT = "date", ADTM = "datetime", AVAL = "decimal", BASE = "decimal", CHG = "float",
                PCHG = "double", A1HI = "float")
key_sequence <- c(STUDYID = 1L, USUBJID = 2L, PARAMCD = 3L, AVISITN = 4L)

# Widens the lab dataset to `ncol` columns: the extra ones are shuffled copies of the non-key columns.
make_wide <- function(n, ncol) {
  base <- make_adlb(n)
  pool <- setdiff(names(base), names(key_sequence))
  extra <- ncol - length(base)
  out <- as.list(base)
  for (k in seq_len(extra)) {
    template <- pool[(k - 1L) %% length(pool) + 1L]
    out[[sprintf("%s_%03d", template, k)]] <- base[[template]][sample.int(n)]
  }
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

# The column descriptions, top-level metadata and decimal flags that go with a data frame.
describe <- function(data) {
  template <- sub("_[0-9]{3}$", "", names(data))
  dtype <- ifelse(template %in% names(data_types), data_types[template],
                  vapply(data, function(x) switch(typeof(x), integer = "integer", logical = "boolean",
                                                   double = "double", "string"), ""))
  columns <- lapply(seq_along(data), function(j) {
    col <- list(itemOID = paste0("IT.ADLB.", names(data)[j]), name = names(data)[j],
                label = unname(labels[template[j]]), dataType = unname(dtype[j]))
    if (dtype[j] == "decimal") col$targetDataType <- "decimal"
    if (is.character(data[[j]])) {
      col$length <- max(1L, nchar(data[[j]], type = "chars"), na.rm = TRUE)
    }
    if (dtype[j] == "date") col$displayFormat <- "E8601DA."
    if (dtype[j] == "datetime") col$displayFormat <- "E8601DT."
    if (names(data)[j] %in% names(key_sequence)) col$keySequence <- key_sequence[[names(data)[j]]]
    col
  })
  meta <- list(datasetJSONCreationDateTime = "2024-06-11T09:30:00",
               datasetJSONVersion = "1.1.0",
               fileOID = "www.example.org/bench/adlb",
               dbLastModifiedDateTime = "2024-06-10T18:00:00",
               originator = "brenvolt benchmarks",
               sourceSystem = list(name = "brenvolt bench", version = "1"),
               studyOID = "CDISCPILOT01",
               metaDataVersionOID = "MDV.CDISCPILOT01.ADaM",
               itemGroupOID = "IG.ADLB",
               records = nrow(data),
               name = "ADLB",
               label = "Analysis Dataset Lab")
  list(meta = meta, columns = columns, data = data, decimal = unname(dtype == "decimal"))
}

generate <- function(size) {
  spec <- parse_size(size)
  files <- data_files(size)
  dir.create(dirname(files$json), recursive = TRUE, showWarnings = FALSE)
  dir.create(files$out, showWarnings = FALSE)
  data <- if (spec$wide) make_wide(spec$rows, 300L) else make_adlb(spec$rows)
  ds <- describe(data)
  saveRDS(ds, files$rds, compress = FALSE)
  for (enc in c("json", "ndjson", "dsjc")) bv_write(enc, ds, files[[enc]])
  data.table::fwrite(data, files$csv)
  invisible(files)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  size <- if (length(args)) args[[1]] else "200k"
  source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                   "common.R"))
  suppressPackageStartupMessages(library(brenvolt))
  files <- generate(size)
  for (f in files[c("json", "ndjson", "dsjc", "csv")]) {
    cat(sprintf("%-40s %10.1f MB\n", f, file.size(f) / 1e6))
  }
}

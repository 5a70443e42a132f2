# Column descriptions: from a column's attributes, from the table kept with a data frame, from a
# user's table or a define, and all of them together for a data frame.

describe_columns <- function(x, dataset, decimal = NULL, quiet = FALSE, overrides = list(),
                             raise_length = TRUE, derive_length = TRUE, cells = NULL) {
  nms <- names(x)
  if (!is.null(decimal)) {
    if (!is.character(decimal)) abort_usage("`decimal` must be a character vector of column names.")
    missing_cols <- setdiff(decimal, nms)
    if (length(missing_cols)) {
      abort_usage(sprintf("`decimal` names column(s) not in `x`: %s.", paste(missing_cols, collapse = ", ")))
    }
    numbers <- vapply(x[nms %in% decimal], function(v) {
      # integer64 is a number, refused as decimal by describe_column() with its own reason
      (is.integer(v) || is.double(v)) && !inherits(v, c("Date", "POSIXt", "difftime"))
    }, NA)
    if (!all(numbers)) {
      bad <- nms[nms %in% decimal][!numbers]
      abort_usage(sprintf(paste0("`decimal` names column(s) that are not numbers: %s. Decimal columns are ",
                                 "written from numbers; convert them first, e.g. x$%s <- as.numeric(x$%s), ",
                                 "or leave them out of `decimal`."),
                          paste(bad, collapse = ", "), bad[[1L]], bad[[1L]]))
    }
  }
  resolved <- resolve_column_attrs(x, overrides)
  if (!quiet) note_renamed(resolved, dataset)
  n <- length(x)
  columns <- vector("list", n)
  data <- vector("list", n)
  kinds <- character(n)
  # integer columns whose fractions came from the file read (recorded as its problems), not an edit
  found <- attr(x, "problems", exact = TRUE)
  read_fractions <- if (is.null(found)) logical(n) else nms %in% found$column[found$kind == "int_fraction"]
  for (j in seq_len(n)) {
    d <- describe_column(x[[j]], nms[[j]], dataset, nms[[j]] %in% decimal, quiet,
                         resolved$attrs[[j]], raise_length, resolved$restored[[j]], read_fractions[[j]],
                         derive_length, nms[[j]] %in% cells)
    columns[[j]] <- d$column
    data[[j]] <- d$data
    kinds[[j]] <- d$kind
  }
  list(columns = columns, data = data, kinds = kinds, extensions = column_extensions(x, resolved))
}

# The extension attributes a read kept for each column (the text of a JSON object, NA for none), by
# name; none for a column described afresh as a copy of another. NULL when no column has any.
column_extensions <- function(x, resolved) {
  kept <- attr(x, "dataset_json", exact = TRUE)$columns
  if (!is.list(kept) || is.null(kept$extensions)) return(NULL)
  out <- kept$extensions[match(names(x), kept$name)]
  out[!is.na(resolved$renamed)] <- NA_character_
  if (all(is.na(out))) NULL else out
}

# A column's own metadata attributes, as a named list without the absent ones. A SAS format kept by
# haven (format.sas, "DATE9") stands in for a missing displayFormat.
column_attrs <- function(v) {
  a <- lapply(metadata_fields, function(f) single_attr(v, f))
  names(a) <- metadata_fields
  if (is.null(a$displayFormat)) a$displayFormat <- sas_display_format(single_attr(v, "format.sas"))
  a[!vapply(a, is.null, NA)]
}

single_attr <- function(v, which) {
  val <- attr(v, which, exact = TRUE)
  if (is.null(val) || length(val) != 1L || is.na(val)) NULL else val
}

# SAS formats as haven keeps them ("DATE9", "8.2") end with a period in Dataset-JSON ("DATE9.").
sas_display_format <- function(fmt) {
  if (is.null(fmt) || !is.character(fmt) || !nzchar(fmt)) return(NULL)
  if (grepl("\\.", fmt)) fmt else paste0(fmt, ".")
}

# Row k of a table of column descriptions (the form the readers keep), as column_attrs() gives it.
table_attrs <- function(table, k) {
  a <- lapply(intersect(metadata_fields, names(table)), function(f) table[[f]][[k]])
  names(a) <- intersect(metadata_fields, names(table))
  a[!vapply(a, function(v) is.null(v) || is.na(v), NA)]
}

# A table of column descriptions, one vector per attribute and NA for absent ones: the form the
# readers keep with a data frame and the validator checks.
attrs_table <- function(attrs, names) {
  pick <- function(a) {
    if (a == "name") return(as.character(names))
    na <- if (a %in% column_integers) NA_integer_ else NA_character_
    vapply(attrs, function(x) if (is.null(x[[a]])) na else as.vector(x[[a]], typeof(na)), na)
  }
  stats::setNames(lapply(column_table_order, pick), column_table_order)
}

column_table <- function(columns) {
  attrs_table(columns, vapply(columns, function(col) col$name, ""))
}

# The metadata each column is described with: its own attributes, completed from those kept with the
# data frame under its name (subsetting rows drops a column's attributes); none when its itemOID is
# kept for a column of another name (a copy or a renamed column); then the rows of each table in
# `overrides` that name it. `restored` marks columns described from the kept metadata alone.
resolve_column_attrs <- function(x, overrides = list()) {
  nms <- names(x)
  n <- length(x)
  kept <- attr(x, "dataset_json", exact = TRUE)$columns
  if (!is.list(kept) || is.null(kept$name)) kept <- NULL
  attrs <- vector("list", n)
  restored <- logical(n)
  own <- lapply(x, column_attrs)
  renamed <- copied_columns(own, nms, kept$itemOID)
  for (j in seq_len(n)) {
    a <- if (is.na(renamed[[j]])) own[[j]] else list()
    if (is.null(a$dataType) && !is.null(kept)) {
      k <- which(kept$name == nms[[j]])
      if (length(k) == 1L) {
        from <- table_attrs(kept, k)
        a <- c(a, from[setdiff(names(from), names(a))])
        restored[[j]] <- !is.null(a$dataType)
      }
    }
    if (!is.null(a$itemOID) && !is.null(kept$itemOID)) {
      k <- match(a$itemOID, kept$itemOID)
      if (!is.na(k) && !identical(kept$name[[k]], nms[[j]])) {
        renamed[[j]] <- kept$name[[k]]
        a <- list()
        restored[[j]] <- FALSE
      }
    }
    for (o in overrides) {
      r <- match(nms[[j]], o$name)
      if (is.na(r)) next
      for (f in intersect(metadata_fields, names(o))) {
        value <- o[[f]][[r]]
        if (is.na(value) && f %in% attr(o, "keep_absent")) next
        a[f] <- if (is.na(value)) list(NULL) else list(value)
      }
      renamed[[j]] <- NA_character_
      restored[[j]] <- FALSE
    }
    attrs[[j]] <- a
  }
  list(attrs = attrs, names = nms, restored = restored, renamed = renamed)
}

note_renamed <- function(resolved, dataset) {
  at <- which(!is.na(resolved$renamed) & !is.na(resolved$names) & nzchar(resolved$names))
  if (!length(at)) return(invisible())
  message(sprintf(paste0(
    "Described afresh, as they carry the metadata of another column: %s. ",
    "Describe them with `column_metadata(x) <-` or `metadata =`."),
    paste0(resolved$names[at], " (metadata of ", resolved$renamed[at], ", now itemOID IT.", dataset, ".",
           resolved$names[at], ")", collapse = ", ")))
}

# Columns that carry, attribute for attribute, the description of another column whose itemOID the
# kept metadata does not know (data.frame(), cbind() and a plain frame's transform() drop the frame's
# metadata): the column the itemOID names (IT.DM.AGE names AGE) keeps it, a copy gets the name of
# its source, NA elsewhere. Columns given one itemOID by hand, without a whole description, are no
# copies: the write refuses them.
copied_columns <- function(own, nms, known = NULL) {
  out <- rep(NA_character_, length(own))
  oids <- vapply(own, function(a) a$itemOID %||% NA_character_, NA_character_)
  shared <- unique(oids[!is.na(oids) & duplicated(oids) & !(oids %in% known)])
  for (oid in shared) {
    at <- which(oids == oid)
    source <- at[nms[at] %in% sub("^.*\\.", "", oid)]
    if (length(source) != 1L || is.null(own[[source]]$dataType)) next
    copies <- at[at != source & vapply(own[at], identical, NA, own[[source]])]
    out[copies] <- nms[[source]]
  }
  out
}

# The rows of a define as the overrides of a write: where the define gives no display format or
# length (none for 22 of ADTTE's variables, say) the data frame's are kept, and where the define and
# the data frame's own metadata disagree one message lists each column with both values (the define's
# are written).
define_overrides <- function(x, rows, dataset) {
  own <- resolve_column_attrs(x)$attrs
  differ <- character()
  for (j in seq_along(x)) {
    r <- match(names(x)[[j]], rows$name)
    if (is.na(r)) next
    for (f in intersect(c("label", "displayFormat", "length"), names(rows))) {
      mine <- own[[j]][[f]]
      theirs <- rows[[f]][[r]]
      if (is.null(mine) || is.na(theirs) || identical(as.character(mine), as.character(theirs))) next
      quote <- if (f == "length") identity else function(v) paste0("\"", v, "\"")
      differ <- c(differ, sprintf("%s %s %s (define: %s)", names(x)[[j]], f, quote(mine), quote(theirs)))
    }
  }
  if (length(differ)) {
    message(sprintf("The define describes %s otherwise than the data frame; the define's metadata is written: %s.",
                    dataset, paste(differ, collapse = "; ")))
  }
  attr(rows, "keep_absent") <- c("displayFormat", "length")
  rows
}

# A metadata table given by the user, checked and in the form resolve_column_attrs() applies: a list
# of a `name` vector and one vector per metadata field it holds. Rows of other datasets are dropped.
metadata_rows <- function(value, dataset = NULL, what = "`metadata`") {
  fail <- function(...) abort_usage(sprintf(...))
  if (!is.data.frame(value)) {
    fail("%s must be a data frame with one row per column, as column_metadata() returns.", what)
  }
  unknown <- setdiff(names(value), c("dataset", "name", metadata_fields))
  if (length(unknown)) {
    fail("%s has column(s) that are no column metadata: %s. Keep only name, %s (and dataset).",
         what, paste(unknown, collapse = ", "), paste(metadata_fields, collapse = ", "))
  }
  if (!("name" %in% names(value))) fail("%s needs a `name` column naming the columns it describes.", what)
  if ("dataset" %in% names(value)) {
    sets <- unique(as.character(value$dataset))
    if (length(sets) > 1L) {
      if (is.null(dataset)) {
        fail("%s describes several datasets (%s); keep the rows of one, e.g. value[value$dataset == \"%s\", ].",
             what, paste(sets, collapse = ", "), sets[[1L]])
      }
      value <- value[toupper(as.character(value$dataset)) %in% toupper(dataset), , drop = FALSE]
      if (!nrow(value)) fail("%s has no rows for the dataset %s (it has %s).", what, dataset,
                             paste(sets, collapse = ", "))
    }
  }
  text <- function(v, f) {
    if (is.factor(v)) v <- as.character(v)
    if (is.logical(v) && all(is.na(v))) v <- as.character(v)
    if (!is.character(v)) fail("%s: `%s` must hold text, not %s.", what, f, class(v)[[1L]])
    v[!is.na(v) & !nzchar(trimws(v))] <- NA_character_
    v
  }
  out <- list(name = text(value$name, "name"))
  if (anyNA(out$name)) {
    fail("%s: `name` is missing in row(s) %s; every row must name a column.", what,
         paste(which(is.na(out$name)), collapse = ", "))
  }
  if (anyDuplicated(out$name)) {
    fail("%s names column(s) more than once: %s; keep one row per column.", what,
         paste(unique(out$name[duplicated(out$name)]), collapse = ", "))
  }
  for (f in intersect(metadata_fields, names(value))) {
    v <- value[[f]]
    if (f %in% column_integers) {
      if (is.logical(v) && all(is.na(v))) v <- as.integer(v)
      if (is.character(v)) v <- suppressWarnings(as.numeric(ifelse(nzchar(trimws(v)), v, NA)))
      wrong <- if (is.numeric(v)) !is.na(v) & (v != round(v) | v < 1 | v > .Machine$integer.max) else TRUE
      if (any(wrong)) {
        fail("%s: `%s` must hold whole numbers from 1 to %d (or NA), not as in row(s) %s.", what, f,
             .Machine$integer.max, if (is.numeric(v)) paste(which(wrong), collapse = ", ") else "all")
      }
      v <- as.integer(v)
    } else {
      v <- text(v, f)
      if (f == "dataType" && any(bad <- !is.na(v) & !(v %in% data_types))) {
        fail("%s: dataType %s of %s is not one of %s.", what, paste0("\"", v[bad], "\"", collapse = ", "),
             paste(out$name[bad], collapse = ", "), paste(data_types, collapse = ", "))
      }
      if (f == "targetDataType" && any(bad <- !is.na(v) & !(v %in% c("integer", "decimal")))) {
        fail("%s: targetDataType %s of %s is not \"integer\" or \"decimal\".", what,
             paste0("\"", v[bad], "\"", collapse = ", "), paste(out$name[bad], collapse = ", "))
      }
    }
    out[[f]] <- v
  }
  out
}

warn_unmatched <- function(rows, names, source, dataset = NULL) {
  of <- if (is.null(dataset)) "" else paste0(" of ", dataset)
  undescribed <- setdiff(names, rows$name)
  unused <- setdiff(rows$name, names)
  if (source == "define") {
    if (length(undescribed)) warning(sprintf(
      "The define does not describe column(s)%s: %s; their metadata comes from the data frame",
      of, paste(undescribed, collapse = ", ")), call. = FALSE)
    if (length(unused)) warning(sprintf(
      "The define describes column(s)%s that the data frame does not have: %s",
      of, paste(unused, collapse = ", ")), call. = FALSE)
  } else {
    # a table may describe a few columns on purpose; a row that matches none is a mistake
    if (length(unused)) warning(sprintf(
      "The metadata describes column(s) that the data frame does not have: %s",
      paste(unused, collapse = ", ")), call. = FALSE)
  }
  invisible()
}

# One small document in every framing, cut short and with a byte flipped at the edges (nothing, the
# first bytes, each line end, the compressed headers and trailers, the last byte) and at a fixed-seed
# sample of other points. Every reader must fail with an error of its own form or give exactly the
# rows it was given whole (a cut at a line end of NDJSON: exactly the complete rows); never crash and
# never read short in silence. The fuzz targets cut and flip at every byte.

cut_rows <- sprintf('["r%d",%d,%s]', 1:6, 1:6, (1:6) / 8)
cut_extra <- '"sourceSystem":{"name":"S","version":"1"},'
cut_ndjson <- test_doc("ndjson", rows = cut_rows, extra = cut_extra)

# Prefix lengths to cut at and positions to flip.
cut_points <- function(bytes, size = 32L, seed = 19L) {
  len <- length(bytes)
  ends <- which(bytes == as.raw(0x0a))
  # gzip's header is 10 bytes, its trailer 8; zlib's header 2, its trailer 4
  edges <- c(0:3, 9:11, ends - 1L, ends, ends + 1L, len - c(8L, 5L, 4L, 1L, 0L))
  picked <- withr::with_seed(seed, sample.int(len + 1L, min(size, len + 1L)) - 1L)
  points <- sort(unique(c(edges, picked)))
  points[points >= 0L & points <= len]
}

attempt <- function(expr) tryCatch(expr, error = function(e) e)

# "error" for an error matching `pattern` (and of `class`, when given), the unexpected error's text
# otherwise; for a value, what `rows` makes of it.
outcome <- function(x, pattern, rows, class = NULL) {
  if (!inherits(x, "error")) return(rows(x))
  ok <- grepl(pattern, conditionMessage(x)) && (is.null(class) || inherits(x, class))
  if (ok) "error" else paste("error:", conditionMessage(x))
}

# "rows:k" when `data` is the first k rows of `full`, "different" otherwise.
leading_rows <- function(data, full) {
  k <- length(data[[1]])
  if (identical(data, lapply(full, head, k))) paste0("rows:", k) else "different"
}

frame_rows <- function(x) {
  rownames(x) <- NULL
  lapply(x, as.vector)
}
engine_full <- frame_rows(read_dataset_json(text = cut_ndjson))
specified_full <- call_entry("C_read_dsndjson_str", cut_ndjson)$data
tree_known <- "^(Failed to parse|Dataset NDJSON file is empty|the (compressed )?content|a string in the metadata|the number)"
tree_outcome <- function(bytes, what) {
  outcome(attempt(json_tree_call(bytes, "raw", what, TRUE, 4L)), tree_known,
          function(x) if (is.null(attr(x, "json_type"))) "not a tree" else "tree")
}
dsjc_error <- paste0("^Could not read Dataset JSON Compressed content: ",
                     "(compressed stream ended before it was complete|invalid or corrupt compressed data)$")

# Each reader gives one outcome per way it reads.
cut_readers <- list(
  json = function(bytes, ...) {
    c(text = outcome(attempt(call_entry("C_read_dsjson_str", rawToChar(bytes))),
                     "^Failed to parse JSON: .+ \\(at byte [0-9]+\\)$", function(x) leading_rows(x$data, specified_full)))
  },
  ndjson = function(bytes, ...) {
    c(text = outcome(attempt(call_entry("C_read_dsndjson_str", rawToChar(bytes))),
                     "^(Failed to parse (the metadata line|data line [0-9]+): .+|Dataset NDJSON file is empty)",
                     function(x) leading_rows(x$data, specified_full)))
  },
  dsjc = function(bytes, ...) {
    path <- r_write_file(bytes, ".dsjc")
    on.exit(unlink(path))
    rows <- function(x) leading_rows(x$data, specified_full)
    c(raw = outcome(attempt(call_entry("C_read_dsjc_raw", bytes)), dsjc_error, rows),
      file = outcome(attempt(call_entry("C_read_dsjc_file", path)), dsjc_error, rows))
  },
  tree = function(bytes, ...) c(document = tree_outcome(bytes, "document"), ndjson = tree_outcome(bytes, "ndjson")),
  tree_dsjc = function(bytes, ...) c(dsjc = tree_outcome(bytes, "dsjc")),
  # read whole from a file and, cut past the header, from a raw vector, and in chunks; a chunked
  # read that fails has handed no chunk to the callback
  engine = function(bytes, flipped = FALSE) {
    path <- r_write_file(bytes, ".dsjc")
    on.exit(unlink(path))
    rows <- function(x) leading_rows(frame_rows(x), engine_full)
    pattern <- "^Failed to read '"
    chunks <- list()
    chunked <- attempt(read_dataset_json_chunked(path, function(x, pos) chunks[[length(chunks) + 1L]] <<- x,
                                                 chunk_size = 4))
    if (!inherits(chunked, "error")) chunked <- do.call(rbind, chunks)
    c(file = outcome(attempt(read_dataset_json(path)), pattern, rows, "brenvolt_read_error"),
      raw = outcome(attempt(read_dataset_json(bytes)), pattern, rows, "brenvolt_read_error"),
      chunked = outcome(chunked, pattern, rows, "brenvolt_read_error"),
      chunks_before_error = if (inherits(chunked, "error")) length(chunks) else 0L)
  },
  validate = function(bytes, ...) {
    v <- validate_dataset_json(bytes, encoding = "dsjc")
    c(validate = if (any(v$severity == "error")) "error" else paste(c("findings:", v$message), collapse = " "))
  }
)

# What reading the whole content gives: every row; findings but no error; a tree (or, for NDJSON read
# as one document, an error).
whole_allowed <- c("rows:6", "0")
whole_ok <- function(got) {
  tree <- names(got) %in% c("document", "ndjson", "dsjc")
  all(got[!tree] %in% whole_allowed | startsWith(got[!tree], "findings:")) && all(got[tree] %in% c("tree", "error"))
}

# What a cut at `n` may give: an error; a tree reader may also give a tree (the metadata can be whole);
# a cut of NDJSON at a line end gives the complete rows.
cut_allowed <- function(reader, bytes, n) {
  allowed <- c("error", chunks_before_error = "0")
  if (reader %in% c("tree", "tree_dsjc")) allowed <- c(allowed, "tree")
  if (reader == "ndjson") {
    ends <- which(bytes == as.raw(0x0a))
    complete <- sum(ends <= n + 1L) - 1L  # whole data lines in the prefix (a missing last feed is fine)
    if (complete >= 0L && n %in% c(ends, ends - 1L)) allowed <- paste0("rows:", complete)
  }
  allowed
}

# A flip may also leave the content as it was (a flip in a gzip header's time or system byte changes
# nothing that is read); a tree reader may give a tree of other values.
flip_allowed <- function(whole) c("error", "tree", whole)

cut_framings <- list(
  json = list(bytes = charToRaw(test_doc("json", rows = cut_rows, extra = cut_extra)), cut = c("json", "tree"),
              flip = "tree"),
  ndjson = list(bytes = charToRaw(cut_ndjson), cut = c("ndjson", "tree"), flip = "tree"),
  zlib = list(bytes = frame_text(cut_ndjson), cut = c("dsjc", "tree_dsjc", "engine", "validate"),
              flip = c("engine", "validate")),
  gzip = list(bytes = frame_text(cut_ndjson, "gzip"), cut = c("engine", "validate"), flip = c("engine", "validate")),
  prefix = list(bytes = frame_text(cut_ndjson, "prefix"), cut = c("engine", "validate"),
                flip = c("engine", "validate")),
  gzip_members = list(bytes = frame_text(cut_ndjson, "gzip_members"), cut = "engine", flip = "engine")
)

open_fds <- function() if (dir.exists("/proc/self/fd")) length(list.files("/proc/self/fd")) else NA_integer_

for (framing in names(cut_framings)) {
  test_that(paste(framing, "content cut short or with a byte flipped is refused, never read short"), {
    bytes <- cut_framings[[framing]]$bytes
    points <- cut_points(bytes)
    masks <- as.raw(c(0xff, 0x01, 0x5a))
    fds <- open_fds()
    wrong <- character()
    check <- function(reader, got, allowed, what) {
      bad <- !(got %in% allowed)
      if (any(bad)) wrong <<- c(wrong, paste0(reader, " ", what, ": ", paste(names(got)[bad], got[bad], collapse = ", ")))
    }
    for (reader in union(cut_framings[[framing]]$cut, cut_framings[[framing]]$flip)) {
      read <- cut_readers[[reader]]
      whole <- read(bytes)
      expect_true(whole_ok(whole), label = paste(framing, reader, "whole:", paste(whole, collapse = ", ")))
      if (reader %in% cut_framings[[framing]]$cut) {
        for (n in points[points < length(bytes)]) {
          check(reader, read(bytes[seq_len(n)]), cut_allowed(reader, bytes, n), paste("cut at", n))
        }
      }
      if (!reader %in% cut_framings[[framing]]$flip) next
      for (k in seq_along(points[points >= 1L])) {
        i <- points[points >= 1L][k]
        flipped <- bytes
        flipped[i] <- xor(flipped[i], masks[(k - 1L) %% length(masks) + 1L])
        check(reader, read(flipped, flipped = TRUE), flip_allowed(whole), paste("flipped at", i))
      }
    }
    expect_identical(wrong, character())
    expect_identical(open_fds(), fds)
  })
}

/* The raw limit: what yyjson and zlib alone take for the work each brenvolt case does, on the same bytes.
 *
 *   rawlimit FILE.json FILE.ndjson FILE.dsjc LEVEL REPS
 *
 * Prints one CSV line per measurement: name,median seconds,bytes. Files are loaded before timing;
 * nothing is written to disk, so the figures are CPU work only.
 *   parse_json          yyjson parse of the whole .json
 *   parse_ndjson        line split + per-line parse of the .ndjson in one reused pool
 *   inflate_dsjc        zlib inflate of the .dsjc into a buffer of its final size
 *   inflate_parse_dsjc  the two above on the .dsjc: inflate, then per-line parse of the inflated text
 *   serialize_json      yyjson serialisation of the whole document (mutable copy of the .json)
 *   serialize_ndjson    the same document as NDJSON: the root, then each row on its own line
 *   deflate_ndjson      zlib deflate of the NDJSON text at LEVEL, output drained in 64 KiB pieces
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yyjson.h>
#include <zlib.h>

static void die(const char *what) {
  fprintf(stderr, "rawlimit: %s\n", what);
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static char *load(const char *path, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) die(path);
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  rewind(f);
  char *buf = malloc((size_t)n + 1);
  if (!buf || fread(buf, 1, (size_t)n, f) != (size_t)n) die(path);
  fclose(f);
  buf[n] = 0;
  *len = (size_t)n;
  return buf;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *t, int n) {
  qsort(t, (size_t)n, sizeof *t, cmp_double);
  return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
}

/* Sums row sizes so that the parse results are used. */
static volatile size_t sink;

static void parse_json(const char *text, size_t len) {
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts((char *)text, len, 0, NULL, &err);
  if (!doc) die(err.msg);
  sink += yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "rows"));
  yyjson_doc_free(doc);
}

static int blank(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] != ' ' && s[i] != '\t') return 0;
  return 1;
}

/* The reader's shape of work: cut lines, parse the first with the default allocator, every other
 * line in one pool sized from the longest line. */
static void parse_ndjson(const char *text, size_t len) {
  size_t cap = 1024, n = 0;
  const char **start = malloc(cap * sizeof *start);
  size_t *length = malloc(cap * sizeof *length);
  size_t pos = 0, longest = 0;
  while (pos < len) {
    const char *nl = memchr(text + pos, '\n', len - pos);
    size_t end = nl ? (size_t)(nl - text) : len;
    size_t l = end - pos;
    if (l > 0 && text[pos + l - 1] == '\r') l--;
    if (!blank(text + pos, l)) {
      if (n == cap) {
        cap *= 2;
        start = realloc(start, cap * sizeof *start);
        length = realloc(length, cap * sizeof *length);
      }
      start[n] = text + pos;
      length[n] = l;
      if (n > 0 && l > longest) longest = l;
      n++;
    }
    pos = end + 1;
  }
  if (n == 0) die("empty NDJSON");
  yyjson_read_err err;
  yyjson_doc *meta = yyjson_read_opts((char *)start[0], length[0], 0, NULL, &err);
  if (!meta) die(err.msg);
  size_t pool_size = 8 * longest + 4096;
  void *pool = malloc(pool_size);
  yyjson_alc alc;
  for (size_t i = 1; i < n; i++) {
    yyjson_alc_pool_init(&alc, pool, pool_size);
    yyjson_doc *doc = yyjson_read_opts((char *)start[i], length[i], 0, &alc, &err);
    if (!doc) die(err.msg);
    sink += yyjson_arr_size(yyjson_doc_get_root(doc));
  }
  free(pool);
  yyjson_doc_free(meta);
  free(start);
  free(length);
}

static void inflate_all(const char *in, size_t in_len, char *out, size_t out_cap, size_t *out_len) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) die("inflateInit");
  z.next_in = (Bytef *)in;
  z.avail_in = (uInt)in_len;
  z.next_out = (Bytef *)out;
  z.avail_out = (uInt)out_cap;
  int rc = inflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) die(z.msg ? z.msg : "inflate");
  *out_len = out_cap - z.avail_out;
  inflateEnd(&z);
}

static unsigned char chunk[0x10000];

static size_t deflate_all(const char *in, size_t len, int level) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (deflateInit(&z, level) != Z_OK) die("deflateInit");
  z.next_in = (Bytef *)in;
  z.avail_in = (uInt)len;
  size_t total = 0;
  int rc;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = deflate(&z, Z_FINISH);
    total += sizeof chunk - z.avail_out;
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) die("deflate");
  deflateEnd(&z);
  return total;
}

/* A byte buffer handed on (here: dropped) every 8 MiB, as a writer flushes to its file. */
struct out_buf {
  char *data;
  size_t len, cap;
  size_t total;
};

static void out_append(struct out_buf *b, const char *s, size_t n) {
  if (b->len + n > b->cap) {
    while (b->len + n > b->cap) b->cap *= 2;
    b->data = realloc(b->data, b->cap);
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
  if (b->len >= (8u << 20)) {
    b->total += b->len;
    b->len = 0;
  }
}

static size_t serialize_ndjson(yyjson_mut_val *root, yyjson_mut_val *rows) {
  struct out_buf b = {malloc(1 << 20), 0, 1 << 20, 0};
  size_t n;
  yyjson_write_err err;
  char *line = yyjson_mut_val_write_opts(root, 0, NULL, &n, &err);
  if (!line) die(err.msg);
  out_append(&b, line, n);
  free(line);
  size_t idx, max;
  yyjson_mut_val *row;
  yyjson_mut_arr_foreach(rows, idx, max, row) {
    out_append(&b, "\n", 1);
    line = yyjson_mut_val_write_opts(row, 0, NULL, &n, &err);
    if (!line) die(err.msg);
    out_append(&b, line, n);
    free(line);
  }
  out_append(&b, "\n", 1);
  size_t total = b.total + b.len;
  free(b.data);
  return total;
}

#define MAX_REPS 64

int main(int argc, char **argv) {
  if (argc != 6) die("usage: rawlimit FILE.json FILE.ndjson FILE.dsjc LEVEL REPS");
  int level = atoi(argv[4]);
  int reps = atoi(argv[5]);
  if (reps < 1 || reps > MAX_REPS) die("REPS must be 1..64");
  size_t json_len, nd_len, dsjc_len;
  char *json = load(argv[1], &json_len);
  char *nd = load(argv[2], &nd_len);
  char *dsjc = load(argv[3], &dsjc_len);
  char *inflated = malloc(nd_len + 1);
  double t[MAX_REPS], t0;
  size_t out_len = 0;

  for (int r = 0; r < reps; r++) {
    t0 = now();
    parse_json(json, json_len);
    t[r] = now() - t0;
  }
  printf("parse_json,%.6f,%zu\n", median(t, reps), json_len);

  for (int r = 0; r < reps; r++) {
    t0 = now();
    parse_ndjson(nd, nd_len);
    t[r] = now() - t0;
  }
  printf("parse_ndjson,%.6f,%zu\n", median(t, reps), nd_len);

  for (int r = 0; r < reps; r++) {
    t0 = now();
    inflate_all(dsjc, dsjc_len, inflated, nd_len + 1, &out_len);
    t[r] = now() - t0;
  }
  printf("inflate_dsjc,%.6f,%zu\n", median(t, reps), dsjc_len);

  for (int r = 0; r < reps; r++) {
    t0 = now();
    inflate_all(dsjc, dsjc_len, inflated, nd_len + 1, &out_len);
    parse_ndjson(inflated, out_len);
    t[r] = now() - t0;
  }
  printf("inflate_parse_dsjc,%.6f,%zu\n", median(t, reps), dsjc_len);

  yyjson_read_err rerr;
  yyjson_doc *idoc = yyjson_read_opts(json, json_len, 0, NULL, &rerr);
  if (!idoc) die(rerr.msg);
  yyjson_mut_doc *doc = yyjson_doc_mut_copy(idoc, NULL);
  yyjson_doc_free(idoc);
  if (!doc) die("copy");
  for (int r = 0; r < reps; r++) {
    size_t n;
    yyjson_write_err err;
    t0 = now();
    char *text = yyjson_mut_write_opts(doc, 0, NULL, &n, &err);
    if (!text) die(err.msg);
    free(text);
    t[r] = now() - t0;
    out_len = n;
  }
  printf("serialize_json,%.6f,%zu\n", median(t, reps), out_len);

  yyjson_mut_val *root = yyjson_mut_doc_get_root(doc);
  yyjson_mut_val *rows = yyjson_mut_obj_remove_key(root, "rows");
  if (!rows) die("no rows");
  for (int r = 0; r < reps; r++) {
    t0 = now();
    out_len = serialize_ndjson(root, rows);
    t[r] = now() - t0;
  }
  printf("serialize_ndjson,%.6f,%zu\n", median(t, reps), out_len);
  yyjson_mut_doc_free(doc);

  for (int r = 0; r < reps; r++) {
    t0 = now();
    out_len = deflate_all(nd, nd_len, level);
    t[r] = now() - t0;
  }
  printf("deflate_ndjson,%.6f,%zu\n", median(t, reps), out_len);

  free(json);
  free(nd);
  free(dsjc);
  free(inflated);
  return (int)(sink & 0);
}

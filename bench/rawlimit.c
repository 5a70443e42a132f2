/* The raw limit: what yyjson and zlib alone take for the work each brenvolt case does, on the same bytes.
 *
 *   rawlimit FILE.json FILE.ndjson FILE.dsjc LEVEL REPS
 *
 * Prints one CSV line per measurement: name,median CPU seconds,bytes. Files are loaded before timing;
 * nothing is written to disk, so the figures are CPU work only. Large blocks are mappings advised for
 * transparent huge pages, as brenvolt's are: on virtual machines 4 KiB page faults otherwise dominate.
 *   parse_json          yyjson parse of the whole .json
 *   parse_ndjson        line split + per-line parse of the .ndjson in one reused pool
 *   inflate_dsjc        zlib inflate of the .dsjc into a buffer of its final size
 *   inflate_parse_dsjc  the two above on the .dsjc: inflate, then per-line parse of the inflated text
 *   serialize_json      yyjson serialisation of the whole document (mutable copy of the .json)
 *   serialize_ndjson    the same document as NDJSON: the root, then each row on its own line
 *   deflate_ndjson      zlib deflate of the NDJSON text at LEVEL, output drained in 64 KiB pieces
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sys/mman.h>

#include <yyjson.h>
#include <zlib.h>

static void die(const char *what) {
  fprintf(stderr, "rawlimit: %s\n", what);
  exit(1);
}

/* CPU time of this process: on a shared machine it is disturbed less than elapsed time, and the
 * runner compares CPU times. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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

/* Blocks of 4 MiB or more: mappings of their own with huge-page advice, grown by mremap. A 16-byte
 * header keeps the size. */
#define BIG (4u << 20)
struct head {
  size_t size, mapped;
};

static void *big_malloc(void *ctx, size_t size) {
  (void)ctx;
  struct head *h;
  if (size >= BIG) {
    void *m = mmap(NULL, size + sizeof *h, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return NULL;
    madvise(m, size + sizeof *h, MADV_HUGEPAGE);
    h = m;
    h->mapped = 1;
  } else {
    h = malloc(size + sizeof *h);
    if (!h) return NULL;
    h->mapped = 0;
  }
  h->size = size;
  return h + 1;
}

static void big_free(void *ctx, void *p) {
  (void)ctx;
  if (!p) return;
  struct head *h = (struct head *)p - 1;
  if (h->mapped)
    munmap(h, h->size + sizeof *h);
  else
    free(h);
}

static void *big_realloc(void *ctx, void *p, size_t old, size_t size) {
  (void)old;
  if (!p) return big_malloc(ctx, size);
  struct head *h = (struct head *)p - 1;
  if (h->mapped && size >= BIG) {
    void *m = mremap(h, h->size + sizeof *h, size + sizeof *h, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) return NULL;
    h = m;
    h->size = size;
    return h + 1;
  }
  void *q = big_malloc(ctx, size);
  if (!q) return NULL;
  memcpy(q, p, h->size < size ? h->size : size);
  big_free(ctx, p);
  return q;
}

static const yyjson_alc big_alc = {big_malloc, big_realloc, big_free, NULL};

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
  yyjson_doc *doc = yyjson_read_opts((char *)text, len, 0, &big_alc, &err);
  if (!doc) die(err.msg);
  sink += yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "rows"));
  yyjson_doc_free(doc);
}

static int blank(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] != ' ' && s[i] != '\t') return 0;
  return 1;
}

/* The next non-blank line at or after *pos; 0 at the end. */
static int next_line(const char *text, size_t len, size_t *pos, const char **line, size_t *n) {
  while (*pos < len) {
    size_t start = *pos;
    const char *nl = memchr(text + start, '\n', len - start);
    size_t end = nl ? (size_t)(nl - text) : len;
    *pos = end + 1;
    size_t l = end - start;
    if (l > 0 && text[start + l - 1] == '\r') l--;
    if (!blank(text + start, l)) {
      *line = text + start;
      *n = l;
      return 1;
    }
  }
  return 0;
}

/* The reader's shape of work: one pass to count the lines and find the longest, then the first line
 * parsed with the default allocator and every other line in one pool sized from the longest. */
static void parse_ndjson(const char *text, size_t len) {
  size_t pos = 0, n, longest = 0, rows = 0;
  const char *line;
  if (!next_line(text, len, &pos, &line, &n)) die("empty NDJSON");
  const char *first = line;
  size_t first_len = n, data = pos;
  while (next_line(text, len, &pos, &line, &n)) {
    rows++;
    if (n > longest) longest = n;
  }
  yyjson_read_err err;
  yyjson_doc *meta = yyjson_read_opts((char *)first, first_len, 0, NULL, &err);
  if (!meta) die(err.msg);
  size_t pool_size = 8 * longest + 4096;
  void *pool = malloc(pool_size);
  yyjson_alc alc;
  pos = data;
  while (next_line(text, len, &pos, &line, &n)) {
    yyjson_alc_pool_init(&alc, pool, pool_size);
    yyjson_doc *doc = yyjson_read_opts((char *)line, n, 0, &alc, &err);
    if (!doc) die(err.msg);
    sink += yyjson_arr_size(yyjson_doc_get_root(doc));
  }
  sink += rows;
  free(pool);
  yyjson_doc_free(meta);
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
  char *inflated = big_malloc(NULL, nd_len + 1);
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
  yyjson_doc *idoc = yyjson_read_opts(json, json_len, 0, &big_alc, &rerr);
  if (!idoc) die(rerr.msg);
  yyjson_mut_doc *doc = yyjson_doc_mut_copy(idoc, &big_alc);
  yyjson_doc_free(idoc);
  if (!doc) die("copy");
  for (int r = 0; r < reps; r++) {
    size_t n;
    yyjson_write_err err;
    t0 = now();
    char *text = yyjson_mut_write_opts(doc, 0, &big_alc, &n, &err);
    if (!text) die(err.msg);
    big_free(NULL, text);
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
  big_free(NULL, inflated);
  return (int)(sink & 0);
}

// The reading engine's cursor: one .json document, NDJSON text or compressed content in any framing,
// opened with its metadata read, then handing out rows one at a time with every data problem recorded
// (row, physical line, column of the file, kind, the text as in the file). Plain C++ with no call into
// R: the R glue (engine_r.cpp) makes the vectors, stores the rows into them and turns the records into
// R objects.
#ifndef BRENVOLT_ENGINE_CURSOR_H
#define BRENVOLT_ENGINE_CURSOR_H

#include "base_boundary.h"
#include "engine_source.h"
#include "model_columns.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bv {

// Whether a line holds only spaces and tabs.
bool is_blank(const char* bytes, std::size_t length);

// Fails with "<what> at line N: <<text>>".
[[noreturn]] void fail_at_line(const char* what, std::uint64_t number, const char* text, std::size_t length);

// What a source holds.
enum engine_encoding { ENC_JSON, ENC_NDJSON, ENC_DSJC };

// How a cursor reads, as bits of engine_options::flags.
enum engine_flag : unsigned {
  ENGINE_INT64 = 1u,       // integer columns beyond R's integer become bit64's integer64
  ENGINE_KEEP_GOING = 2u,  // lines that are no row are recorded and passed over, and decimal cells
                           // spelled as the standard does not allow are recorded (validation)
  ENGINE_ROW_LINES = 4u,   // the physical line of every row read is kept
  ENGINE_DECIMAL_TEXT = 8u, // decimal columns keep every cell's text (character) instead of doubles
  ENGINE_WHOLE_JSON = 16u,  // a .json document parsed whole before its rows are read, as a document
                            // whose `rows` come before its `columns` is (the tests' reference)
  ENGINE_BARE = 32u         // column vectors without attributes, and calls after the first give
                            // them alone, unnamed: a wide file read in small chunks (validation)
                            // would otherwise describe every column again for every few rows
};

struct engine_options {
  engine_encoding encoding = ENC_NDJSON;
  unsigned flags = 0;
  double skip = 0;  // data rows to pass over first
  std::size_t line_limit = line_reader::default_limit;  // the longest line of streamed content
  int threads = 1;  // more than one: lines of NDJSON are parsed by worker threads (engine_batch.h)
  std::size_t batch_bytes = std::size_t(1) << 20;  // the text of lines those threads take at a time
};

// What the first MiB of some content holds: compressed content in any framing is ENC_DSJC; else
// ENC_JSON when it starts with an object still open where its first line ends (first_line_scan);
// else ENC_NDJSON when the line after the first non-blank one starts a row array (or when the only
// line is a complete object without "rows", which a Dataset-JSON document cannot be), ENC_JSON otherwise.
engine_encoding detect_encoding(const unsigned char* head, std::size_t length);

// The same for a file (`path` in the session's encoding) from its first MiB; a path that names no
// regular file is ENC_NDJSON (opening it fails later with the reason).
engine_encoding detect_file_encoding(const char* path);

// Parses the text of one row. A row of up to a MiB is parsed as it stands with `alc` (null: yyjson's
// own). A longer one is scanned first, calling `poll` (when not null) every few MiB, so that its tree
// stays within a small multiple of its text whatever it holds: a row with far more values than its
// ncols columns is parsed as its first ncols + 1 values (so that the extra values are still seen),
// the rest checked for syntax piece by piece with the same messages; a nested value too large for
// that is refused ("unexpected end of data" when the text ends inside it, as a whole parse says).
// A document not made with `alc` (or made with yyjson's own) is handed to `owned`. Null when the row
// does not parse (`err`).
yyjson_doc* parse_row(const char* text, std::size_t length, R_xlen_t ncols, yyjson_alc* alc, doc_ptr* owned,
                      yyjson_read_err* err, void (*poll)());

// The message of a long row refused by parse_row() for its nested values (its yyjson_read_err::msg).
extern const char* const nested_too_large;

// "json", "ndjson" or "dsjc".
const char* encoding_name(engine_encoding encoding);

// The names problem kinds have in R, by problem_kind.
extern const char* const problem_names[P_KINDS];

// Problems kept per call; their counts stay exact beyond it.
const std::size_t problem_cap = 10000;

struct problem_record {
  double row;       // 1-based; 0 when the problem is the file's
  double line;      // physical line, 1-based; 0 when unknown (a .json document parsed whole)
  R_xlen_t column;  // of the file; -1 when the problem is the row's or the file's
  problem_kind kind;
  char text[display_size];
};

struct cursor {
  engine_options options;
  byte_source source;
  std::unique_ptr<line_reader> lines;     // NDJSON
  std::unique_ptr<json_rows> doc_rows;    // a .json document read row by row
  span_reader* spans = nullptr;           // whichever of the two the rows come from
  std::string path;                       // the file, when there is one
  std::string members;                    // a .json document's members before its rows, as an object
  doc_ptr meta;  // the metadata line's document, or the .json document's members (or the whole document)
  doc_ptr first_meta;  // the members before the rows, once those after them are read into `meta`
  yyjson_val* root = nullptr;
  yyjson_val* columns = nullptr;
  yyjson_val* rows = nullptr;  // a .json document parsed whole
  yyjson_arr_iter row_iter{};
  R_xlen_t nfile = 0;
  std::vector<R_xlen_t> targets;   // per column of the file: its column vector, or -1
  std::vector<R_xlen_t> selected;  // per column vector: its column of the file
  std::vector<column_kind> kinds;  // per column vector; integer columns may widen on the way
  std::vector<char> check_only;    // per column vector, or empty: cells checked, not kept (row_hooks)
  std::vector<const char*> names;  // per column of the file: its name (UTF-8), looked up once
  double skip_left = 0;
  double rows_seen = 0;  // data rows met so far, skipped and broken ones included
  double records = -1;   // -1 when the metadata has none
  bool done = false;
  bool described = false;  // a call has given the dataset's description (ENGINE_BARE)
  text_ptr pool;
  std::size_t pool_size = 0;
  doc_ptr row_doc;

  // the row being read
  const char* line_text = nullptr;
  std::size_t line_length = 0;
  double line_number = 0;
  double row_number = 0;

  // what the call in progress found
  long long counts[P_KINDS] = {};
  std::vector<problem_record> found;
  std::vector<long long> fractions, overflows;  // per column of the file
  std::vector<double> row_lines;
  // blank lines of NDJSON met so far (the readers pass over them): their count, and the first ones
  double blank_count = 0;
  std::vector<double> blank_lines;

  void blank_line(std::uint64_t number) {
    blank_count += 1;
    if (blank_lines.size() < 100) blank_lines.push_back(static_cast<double>(number));
  }

  bool has(engine_flag flag) const { return (options.flags & flag) != 0; }

  // Opens the source and reads its metadata. `path` (in the session's encoding) names a regular
  // file, or is null and `bytes` (not copied: they must outlive the cursor) is the content.
  // Compressed content that holds a whole document (and compressed content given as ENC_JSON) is
  // read as that document: options.encoding becomes ENC_JSON. A .json document is read row by row:
  // its members before `rows` are parsed here, those after it when the rows end. Text that is not
  // UTF-8 (UTF-16, UTF-32) and NDJSON metadata with `rows` are refused.
  void open(const char* path, const unsigned char* bytes, std::uint64_t length, const engine_options& how);
  // The columns to read: all (`names` null) or those named, in that order (UTF-8, no repeats).
  void choose_columns(const std::vector<const char*>* names);
  // Rows to allocate for a call asking for n (may be infinite) that has `kept` rows in a full
  // allocation and the row just read still to store (0 at its start, before any row). Sized from what the bytes can hold: the rows read so far projected
  // over the rest of the input, and never more at the start than the bytes in hand could make.
  // `records` is a hint, taken only when those agree with it.
  R_xlen_t capacity(double n, R_xlen_t kept) const;
  // Clears what the previous call found.
  void start_call();
  // The next row array with its text and line set, or nullptr at the end. Lines that are no row are
  // recorded and passed over with ENGINE_KEEP_GOING, and fail the read otherwise.
  yyjson_val* next_row();
  // The next line that holds a data row to read: blank lines and rows to skip are passed over (and
  // counted) on the way; false at the end of the content. NDJSON and compressed content only.
  bool next_line(const char** text, std::size_t* length, std::uint64_t* number);
  // The row array of a line that `doc` holds (null: the line did not parse, as `err` tells), made the
  // current row with its physical line `number` and data row `row`; nullptr when the line holds no
  // row, after recording it (ENGINE_KEEP_GOING); the read fails at it otherwise.
  yyjson_val* take_line(yyjson_doc* doc, const yyjson_read_err& err, const char* text, std::size_t length,
                        double number, double row);
  // After the last row of a call: records a `records` count the rows did not match.
  void end_call();
  // A problem at column `file_column` of the file (-1: the row as a whole) of the current row.
  void problem(problem_kind kind, R_xlen_t file_column, yyjson_val* value);
  void record(problem_kind kind, R_xlen_t file_column, const char* text, std::size_t length);
  // The bytes of cell `file_column` of the current row as the content holds them; false for a .json
  // document parsed whole, whose rows keep no text.
  bool cell_text(R_xlen_t file_column, const char** text, std::size_t* length) const;
  // The name of a column of the file (UTF-8), or nullptr.
  const char* column_name(R_xlen_t file_column) const;
};

}  // namespace bv

#endif

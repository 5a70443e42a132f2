// Rows of NDJSON and compressed content parsed by worker threads, for a cursor reading with more than
// one thread. The main thread cuts the lines (inflating compressed content) into batches bounded in
// bytes; while it stores the rows of one batch, the workers parse the next one (what they have not
// begun when the main thread reaches it, the main thread parses itself); what a reader gets is
// what cursor::next_row() gives, row for row: the same rows, problems, blank lines and failures, met
// in the same order. Plain C++: no call into R, and the workers touch only their batch.
#ifndef BRENVOLT_ENGINE_BATCH_H
#define BRENVOLT_ENGINE_BATCH_H

#include "engine_cursor.h"

#include <exception>
#include <memory>
#include <thread>

namespace bv {

class row_batches {
 public:
  // For a cursor whose options ask for more than one thread; `c` outlives this.
  explicit row_batches(cursor* c);
  // Waits for the workers.
  ~row_batches();
  row_batches(const row_batches&) = delete;
  row_batches& operator=(const row_batches&) = delete;

  // Whether the cursor's rows are read in batches (NDJSON and compressed content, more than one thread).
  static bool wanted(const cursor& c);

  // As cursor::next_row() for a call that takes at most `need` more rows (may be infinite): lines
  // beyond those are never read, so that the next call starts where this one stops.
  yyjson_val* next_row(double need);

  struct batch;

 private:
  void gather(batch* b, double want);
  void plan(batch* b, int threads);
  void parse_pieces(batch* b);
  void parse(batch* b, int threads);
  void wait();
  cursor* c_;
  std::unique_ptr<batch> current_, ahead_;
  std::thread worker_;  // parses `ahead_` while the rows of `current_` are taken
  std::exception_ptr worker_failure_;
  bool ahead_ready_ = false;
};

}  // namespace bv

#endif

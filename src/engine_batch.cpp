// Rows parsed by worker threads (see engine_batch.h).
#include "engine_batch.h"
#include "base_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

namespace bv {

namespace {

// A bump allocator for the documents of one piece of a batch: a document is never freed alone, the
// whole arena is emptied when its batch is read again. No lock: one task owns it at a time.
struct arena {
  struct chunk_free {
    void operator()(char* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<char, chunk_free>> chunks;
  std::vector<std::size_t> sizes;
  std::size_t current = 0, used = 0;
  yyjson_alc alc{take, grow, drop, this};

  static void* take(void* ctx, size_t n) {
    auto* a = static_cast<arena*>(ctx);
    n = (n + 15) & ~static_cast<size_t>(15);
    for (; a->current < a->chunks.size(); ++a->current, a->used = 0) {
      if (a->sizes[a->current] - a->used >= n) {
        char* p = a->chunks[a->current].get() + a->used;
        a->used += n;
        return p;
      }
    }
    // chunks grow from small: a piece of a few rows holds little, and a batch has many pieces
    std::size_t last = a->sizes.empty() ? 0 : a->sizes.back();
    std::size_t size = std::max<std::size_t>(n, std::min<std::size_t>(std::max<std::size_t>(2 * last, 16384), std::size_t(1) << 20));
    char* made = static_cast<char*>(std::malloc(size));
    if (made == nullptr) return nullptr;
    a->chunks.emplace_back(made);
    a->sizes.push_back(size);
    a->current = a->chunks.size() - 1;
    a->used = n;
    return made;
  }
  static void* grow(void* ctx, void* ptr, size_t old_size, size_t size) {
    void* p = take(ctx, size);
    if (p != nullptr && ptr != nullptr) std::memcpy(p, ptr, std::min(old_size, size));
    return p;
  }
  static void drop(void*, void*) {}
  void empty() { current = used = 0; }
};

struct parsed_line {
  std::size_t offset, length;  // in the batch's text
  double line, row;
  yyjson_doc* doc;  // null when the line did not parse (`err`)
  yyjson_read_err err;
  doc_ptr owned;    // `doc` when a long line's was made outside the piece's arena
};

// A batch bounded in bytes, and at most this many lines: a line's record costs more than its text
// when lines are short.
const std::size_t most_lines = 65536;

}  // namespace

struct row_batches::batch {
  std::vector<char> text;
  std::vector<parsed_line> lines;
  std::vector<std::unique_ptr<arena>> arenas;  // one per piece, parsed by whichever thread claims it
  std::size_t pieces = 0;
  std::atomic<std::size_t> next_piece{0};
  std::size_t taken = 0;
  bool ended = false;             // the content ends after its last line
  std::exception_ptr failure;     // reading the line after its last one failed so
};

row_batches::row_batches(cursor* c) : c_(c), current_(new batch()), ahead_(new batch()) {}

row_batches::~row_batches() {
  if (worker_.joinable()) worker_.join();
}

bool row_batches::wanted(const cursor& c) {
  return c.options.threads > 1 && c.options.encoding != ENC_JSON && c.lines != nullptr;
}

void row_batches::wait() {
  if (worker_.joinable()) worker_.join();
  if (worker_failure_) {
    std::exception_ptr failed = worker_failure_;
    worker_failure_ = nullptr;
    std::rethrow_exception(failed);
  }
}

// Reads up to `want` data lines (bounded in bytes) on the calling thread, which is R's: the source's
// interrupt checks and the cursor's counts of blank and skipped lines run as when rows are read one
// at a time. A failure of the library is kept to be raised where the rows reach it.
void row_batches::gather(batch* b, double want) {
  b->text.clear();
  b->lines.clear();
  b->taken = 0;
  b->ended = false;
  b->failure = nullptr;
  std::size_t budget = std::max<std::size_t>(c_->options.batch_bytes, 1);
  try {
    while (static_cast<double>(b->lines.size()) < want && b->lines.size() < most_lines && b->text.size() < budget) {
      const char* text = nullptr;
      std::size_t length = 0;
      std::uint64_t number = 0;
      if (!c_->next_line(&text, &length, &number)) {
        b->ended = true;
        break;
      }
      parsed_line l{};
      l.offset = b->text.size();
      l.length = length;
      l.line = static_cast<double>(number);
      l.row = c_->rows_seen;
      b->text.insert(b->text.end(), text, text + length);
      b->lines.push_back(std::move(l));
    }
  } catch (const failure&) {
    b->failure = std::current_exception();
  }
}

// Cuts a batch into pieces for up to `threads` threads: a few a thread, so that a thread that
// falls behind (or is not scheduled) holds up little, and R's thread can take the rest of the
// pieces when it needs the batch; never so many that their arenas cost more than the rows.
void row_batches::plan(batch* b, int threads) {
  std::size_t n = b->lines.size();
  b->pieces = std::min<std::size_t>({n, std::max<std::size_t>(static_cast<std::size_t>(threads) * 4, 16), 256});
  while (b->arenas.size() < b->pieces) b->arenas.emplace_back(new arena());
  b->next_piece.store(0);
}

// Parses the pieces of a batch no thread has claimed yet, each into its own arena.
void row_batches::parse_pieces(batch* b) {
  std::size_t n = b->lines.size();
  const char* text = b->text.data();
  for (std::size_t k; (k = b->next_piece.fetch_add(1)) < b->pieces;) {
    arena& a = *b->arenas[k];
    a.empty();
    std::size_t from = n * k / b->pieces, to = n * (k + 1) / b->pieces;
    for (std::size_t i = from; i < to; ++i) {
      parsed_line& l = b->lines[i];
      l.doc = parse_row(text + l.offset, l.length, c_->nfile, &a.alc, &l.owned, &l.err, nullptr);
    }
  }
}

// Parses a batch on up to `threads` threads, the calling one among them.
void row_batches::parse(batch* b, int threads) {
  // a small batch (a small file, or the few rows n_max asks for) costs less than a thread's start
  if (b->text.size() < std::min<std::size_t>(65536, c_->options.batch_bytes)) threads = 1;
  plan(b, threads);
  // no more threads than pieces: a thread with no piece to take costs its start and nothing else
  threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(b->pieces, 1)));
  parallel_for(static_cast<std::size_t>(threads), threads, [&](std::size_t) { parse_pieces(b); });
}

yyjson_val* row_batches::next_row(double need) {
  for (;;) {
    batch* b = current_.get();
    while (b->taken < b->lines.size()) {
      parsed_line& l = b->lines[b->taken++];
      yyjson_val* row = c_->take_line(l.doc, l.err, b->text.data() + l.offset, l.length, l.line, l.row);
      if (row != nullptr) return row;
    }
    if (b->failure) {
      wait();
      std::exception_ptr failed = b->failure;
      b->failure = nullptr;
      std::rethrow_exception(failed);
    }
    if (b->ended) return nullptr;
    // the next batch: the one parsed ahead (its pieces no worker took yet parsed here), or one read
    // and parsed now
    if (ahead_ready_) parse_pieces(ahead_.get());
    wait();
    if (ahead_ready_) {
      std::swap(current_, ahead_);
      ahead_ready_ = false;
    } else {
      gather(b, need);
      parse(b, c_->options.threads);
    }
    b = current_.get();
    // and the one after it, parsed while this one's rows are stored
    double left = need - static_cast<double>(b->lines.size());
    if (!b->ended && !b->failure && left > 0) {
      gather(ahead_.get(), left);
      ahead_ready_ = true;
      batch* next = ahead_.get();
      plan(next, c_->options.threads);
      int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, c_->options.threads - 1)),
                                                           std::max<std::size_t>(next->pieces, 1)));
      if (!next->lines.empty()) {
        try {
          worker_ = std::thread([this, next, workers] {
            try {
              parallel_for(static_cast<std::size_t>(workers), workers, [&](std::size_t) { parse_pieces(next); });
            } catch (...) {
              worker_failure_ = std::current_exception();
            }
          });
        } catch (const std::system_error&) {
          // no thread to be had: the pieces are parsed here when the batch is reached
        }
      }
    }
  }
}

}  // namespace bv

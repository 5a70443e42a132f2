// Large blocks that are filled right after they are allocated (a whole file, the column vectors of a
// read, a parsed or built JSON document, serialised text) fault in one 4 KiB page at a time, and on
// virtual machines each fault is costly: filling fresh memory ran at about 150 MB/s on the machine the
// benchmarks ran on. Asking Linux for transparent huge pages on such blocks (the system setting
// "madvise", the usual default) makes that one fault per 2 MiB. It is only a hint: where it is refused
// or unknown nothing changes.
#ifndef BRENVOLT_HUGE_PAGES_H
#define BRENVOLT_HUGE_PAGES_H

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace bv {

// Blocks below this size are left alone: they gain little and often share pages with other data.
const std::size_t huge_page_threshold = std::size_t{4} << 20;

// Advises huge pages for the whole 4 KiB pages inside [block, block + size).
inline void advise_huge_pages(void* block, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (block == nullptr || size < huge_page_threshold) return;
  const std::uintptr_t page = 4096;
  std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

namespace detail {

inline void* huge_malloc(void*, std::size_t size) {
  void* block = std::malloc(size);
  advise_huge_pages(block, size);
  return block;
}

inline void* huge_realloc(void*, void* block, std::size_t, std::size_t size) {
  void* grown = std::realloc(block, size);
  advise_huge_pages(grown, size);
  return grown;
}

inline void huge_free(void*, void* block) { std::free(block); }

}  // namespace detail

// yyjson's default allocator (malloc, realloc, free) with the advice on large blocks. Documents made
// with it are freed as usual with yyjson_doc_free / yyjson_mut_doc_free, and text it serialised with
// free().
inline const yyjson_alc* huge_page_alc() {
  static const yyjson_alc alc = {detail::huge_malloc, detail::huge_realloc, detail::huge_free, nullptr};
  return &alc;
}

}  // namespace bv

#endif

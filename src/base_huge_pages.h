// Large blocks that are filled right after they are allocated (a whole file, the column vectors of a
// read, a parsed or built JSON document, inflated or serialised text) fault in one 4 KiB page at a
// time, and on virtual machines each fault is costly: filling fresh memory ran at about 150 MB/s on
// the machine the benchmarks ran on. Asking Linux for transparent huge pages on such blocks (the system
// setting "madvise", the usual default) makes that one fault per 2 MiB. It is only a hint: where it is
// refused or unknown nothing changes.
#ifndef BRENVOLT_BASE_HUGE_PAGES_H
#define BRENVOLT_BASE_HUGE_PAGES_H

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace bv {

// Blocks below this size are left alone: they gain little and often share pages with other data.
const std::size_t huge_page_threshold = std::size_t{4} << 20;

// Advises huge pages for the whole 4 KiB pages inside [block, block + size), for memory that someone
// else allocated (R's vectors) and that is never resized.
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

// Heap blocks of our own: large ones are mappings of their own, advised whole (advising part of a
// malloc mapping would split it, and realloc could then no longer move it without copying) and grown
// by mremap, which moves no bytes; small ones come from malloc. A 16-byte header keeps the size.
struct big_block_header {
  std::size_t size;    // usable bytes after the header
  std::size_t mapped;  // 1 for a mapping of its own
};

inline void* big_malloc(std::size_t size) {
  const std::size_t head = sizeof(big_block_header);
  if (size > SIZE_MAX - head) return nullptr;
  void* base = nullptr;
  std::size_t mapped = 0;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= huge_page_threshold) {
    base = mmap(nullptr, size + head, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    madvise(base, size + head, MADV_HUGEPAGE);
    mapped = 1;
  }
#endif
  if (base == nullptr) base = std::malloc(size + head);
  if (base == nullptr) return nullptr;
  auto* header = static_cast<big_block_header*>(base);
  header->size = size;
  header->mapped = mapped;
  return header + 1;
}

inline void big_free(void* block) {
  if (block == nullptr) return;
  auto* header = static_cast<big_block_header*>(block) - 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (header->mapped) {
    munmap(header, header->size + sizeof(big_block_header));
    return;
  }
#endif
  std::free(header);
}

// Like realloc: the first min(old, new) bytes are kept; on failure the block is left as it was and
// nullptr is returned.
inline void* big_realloc(void* block, std::size_t size) {
  if (block == nullptr) return big_malloc(size);
  auto* header = static_cast<big_block_header*>(block) - 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
  const std::size_t head = sizeof(big_block_header);
  if (header->mapped && size >= huge_page_threshold && size <= SIZE_MAX - head) {
    void* base = mremap(header, header->size + head, size + head, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) return nullptr;
    auto* moved = static_cast<big_block_header*>(base);
    moved->size = size;
    return moved + 1;
  }
#endif
  void* grown = big_malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, header->size < size ? header->size : size);
  big_free(block);
  return grown;
}

// Owns text serialised with huge_page_alc().
struct big_deleter {
  void operator()(void* block) const noexcept { big_free(block); }
};
using big_text_ptr = std::unique_ptr<char, big_deleter>;

namespace detail {

inline void* alc_malloc(void*, std::size_t size) { return big_malloc(size); }
inline void* alc_realloc(void*, void* block, std::size_t, std::size_t size) { return big_realloc(block, size); }
inline void alc_free(void*, void* block) { big_free(block); }

}  // namespace detail

// A yyjson allocator on big_malloc. Documents made with it are freed as usual with yyjson_doc_free or
// yyjson_mut_doc_free (they keep their allocator); text serialised with it must be freed with
// big_free, not free().
inline const yyjson_alc* huge_page_alc() {
  static const yyjson_alc alc = {detail::alc_malloc, detail::alc_realloc, detail::alc_free, nullptr};
  return &alc;
}

}  // namespace bv

#endif

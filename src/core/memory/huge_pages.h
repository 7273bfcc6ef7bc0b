// Large blocks backed by huge pages where the system offers them on request.
// A table of many megabytes written once costs one page fault per 4 KB on
// first touch, which on a virtual machine can outweigh the writes themselves;
// with huge pages one fault maps 2 MB. Only the whole 2 MB pages inside the
// block are marked, so no memory outside it is affected. The request is a
// hint: where it is not available or refused, nothing changes but the time.
#ifndef CORVATH_CORE_HUGE_PAGES_H
#define CORVATH_CORE_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvathlib {
namespace core {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// The whole huge pages inside [data, data + bytes): their first byte and
// their length, zero when there are none.
struct HugePageSpan {
  std::uintptr_t first;
  std::size_t bytes;
};

inline HugePageSpan huge_page_span(const void* data, std::size_t bytes) {
  const std::uintptr_t mask = kHugePageBytes - 1;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + mask) & ~mask;
  const std::uintptr_t end = (begin + bytes) & ~mask;
  if (bytes < kHugePageBytes || end <= first) return HugePageSpan{first, 0};
  return HugePageSpan{first, static_cast<std::size_t>(end - first)};
}

// Asks for huge pages in a block not yet touched, for the whole huge pages
// that lie inside it.
inline void advise_huge_pages(void* data, std::size_t bytes) {
  if (bytes < kHugePageBytes) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const HugePageSpan span = huge_page_span(data, bytes);
  if (span.bytes > 0) {
    (void)madvise(reinterpret_cast<void*>(span.first), span.bytes, MADV_HUGEPAGE);
  }
#endif
}

}  // namespace core
}  // namespace corvathlib

#endif

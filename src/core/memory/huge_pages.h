// Large blocks backed by huge pages where the system offers them on request.
// A table of many megabytes written once costs one page fault per 4 KB on
// first touch, which on a virtual machine can outweigh the writes themselves;
// with huge pages one fault maps 2 MB. Only the whole 2 MB pages inside the
// block are marked, so no memory outside it is affected. The request is a
// hint: where it is not available or refused, nothing changes but the time.
#ifndef CORVATH_CORE_HUGE_PAGES_H
#define CORVATH_CORE_HUGE_PAGES_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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

// The stretch of a block that prefault_for_writing maps in at each step:
// long enough that the steps cost nothing beside the mapping, short enough
// that the caller's poll runs every few tenths of a second at worst.
constexpr std::size_t kPrefaultStepBytes = std::size_t{64} << 20;

// A step while huge pages are timed: short, so that where they start to
// come slowly the block finds out after a few of them.
constexpr std::size_t kPrefaultHugeStepBytes = std::size_t{8} << 20;

// A huge page provided slower than this (ns a byte) is being backed anew by
// a virtual machine's host, which on the machines measured costs several
// times what ordinary pages cost (2 ns a byte against 0.3); memory the
// system has just freed comes at 0.06, and ordinary pages at 0.1 to 0.35.
constexpr double kSlowHugePageNsPerByte = 0.5;

// Maps in the whole pages of a block that is about to be written in full
// (new memory, its huge pages already asked for), before the writes begin,
// in a few long steps rather than one fault at a time while a sweep waits
// on each. Mapping early also takes the memory the system freed a moment
// ago (a previous call's tables) before a virtual machine's host takes it
// back. Where huge pages come slowly (the host backs each anew), the rest of
// the block goes on ordinary pages, and so does all of it, untimed, when
// the caller says they came slowly for the block before or the block is on
// ordinary pages anyway (`huge_pages_quick` false). Returns whether they
// still came quickly, for the next block. `poll()` runs between steps and
// may throw to stop. A hint: where the system lacks it, the writes fault the
// pages in as before.
template <typename Poll>
bool prefault_for_writing(void* data, std::size_t bytes, Poll& poll,
                          bool huge_pages_quick = true) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return huge_pages_quick;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t at = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + bytes) & ~(page - 1);
  const HugePageSpan span = huge_page_span(data, bytes);
  // Ordinary pages from `from` (a huge-page boundary) to the block's last
  // whole huge page, so that no huge page already mapped is split.
  const auto ordinary_from = [&](std::uintptr_t from) {
#if defined(MADV_NOHUGEPAGE)
    const std::uintptr_t last = span.first + span.bytes;
    if (from < last) {
      (void)madvise(reinterpret_cast<void*>(from), static_cast<std::size_t>(last - from),
                    MADV_NOHUGEPAGE);
    }
#else
    (void)from;
#endif
  };
  bool huge = span.bytes > 0;
  if (huge && !huge_pages_quick) {
    ordinary_from(span.first);
    huge = false;
  }
  while (at < end) {
    const std::size_t left = static_cast<std::size_t>(end - at);
    const std::size_t most = huge ? kPrefaultHugeStepBytes : kPrefaultStepBytes;
    const std::size_t step = left < most ? left : most;
    const auto started = std::chrono::steady_clock::now();
    if (madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) {
      return huge_pages_quick;
    }
    if (huge) {
      const double ns = std::chrono::duration<double, std::nano>(
                            std::chrono::steady_clock::now() - started).count();
      if (ns > kSlowHugePageNsPerByte * static_cast<double>(step)) {
        huge = false;
        huge_pages_quick = false;
        const std::uintptr_t mask = kHugePageBytes - 1;
        ordinary_from((at + step + mask) & ~mask);
      }
    }
    at += step;
    if (at < end) poll();
  }
  return huge_pages_quick;
#else
  (void)data;
  (void)bytes;
  (void)poll;
  return huge_pages_quick;
#endif
}

}  // namespace core
}  // namespace corvathlib

#endif

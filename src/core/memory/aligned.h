// Storage of doubles that starts on a cache line, so that the wide loads and
// stores of the visit's kernels never straddle two lines. Large blocks get
// pages of their own and, on Linux, are offered transparent huge pages: a
// block of several megabytes is then touched in a few page faults rather
// than thousands. The storage is not zeroed.
#ifndef CORVATH_CORE_ALIGNED_H
#define CORVATH_CORE_ALIGNED_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/memory/huge_pages.h"

namespace corvathlib {
namespace core {

constexpr std::size_t kCacheLine = 64;

class AlignedDoubles {
 public:
  AlignedDoubles() = default;
  explicit AlignedDoubles(std::size_t n) { reset(n); }
  AlignedDoubles(const AlignedDoubles&) = delete;
  AlignedDoubles& operator=(const AlignedDoubles&) = delete;
  ~AlignedDoubles() { release(); }

  // Room for n doubles, whose values are not set; what was held is freed.
  void reset(std::size_t n) {
    release();
    if (n == 0) return;
    if (n > max_size()) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugePage) {
      map_huge(bytes);
      if (data_) return;
    }
#endif
    std::size_t room = bytes + kCacheLine;
    block_.reset(new char[room]);
    void* start = block_.get();
    data_ = static_cast<double*>(std::align(kCacheLine, bytes, start, room));
  }

  double* data() { return data_; }
  const double* data() const { return data_; }

 private:
  static constexpr std::size_t kHugePage = kHugePageBytes;

  static std::size_t max_size() { return (SIZE_MAX - 2 * kHugePage) / sizeof(double); }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // A mapping of its own, its start on a huge-page boundary: one huge page
  // more is reserved and the part before the boundary and after the block
  // unmapped. Without huge pages (or where the kernel declines the advice)
  // the mapping still serves, in ordinary pages.
  void map_huge(std::size_t bytes) {
    const std::size_t length = round_up(bytes, kHugePage);
    const std::size_t reserved = length + kHugePage;
    void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = round_up(at, kHugePage);
    const std::size_t head = start - at;
    if (head > 0) munmap(raw, head);
    const std::size_t tail = reserved - head - length;
    if (tail > 0) munmap(reinterpret_cast<void*>(start + length), tail);
    advise_huge_pages(reinterpret_cast<void*>(start), length);
    mapped_ = length;
    data_ = reinterpret_cast<double*>(start);
  }

  template <typename T>
  static T round_up(T x, std::size_t to) {
    return static_cast<T>((x + to - 1) / to * to);
  }
#endif

  void release() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (mapped_ > 0) munmap(data_, mapped_);
    mapped_ = 0;
#endif
    block_.reset();
    data_ = nullptr;
  }

  std::unique_ptr<char[]> block_;
  double* data_ = nullptr;
  std::size_t mapped_ = 0;  // the length of a mapping of its own, or 0
};

}  // namespace core
}  // namespace corvathlib

#endif

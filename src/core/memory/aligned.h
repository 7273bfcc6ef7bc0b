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

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// A mapping of its own for `bytes`, its start on a huge-page boundary and
// its length rounded up to whole huge pages (huge_block_length): one huge
// page more is reserved and the part before the boundary and after the block
// unmapped. Without huge pages (or where the kernel declines the advice) the
// mapping still serves, in ordinary pages. Null when the mapping fails.
inline std::size_t huge_block_length(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

inline void* map_huge_block(std::size_t bytes) {
  const std::size_t length = huge_block_length(bytes);
  const std::size_t reserved = length + kHugePageBytes;
  void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::size_t head = start - at;
  if (head > 0) munmap(raw, head);
  const std::size_t tail = reserved - head - length;
  if (tail > 0) munmap(reinterpret_cast<void*>(start + length), tail);
  advise_huge_pages(reinterpret_cast<void*>(start), length);
  return reinterpret_cast<void*>(start);
}
#endif

// An allocator for std::vector whose large blocks come from map_huge_block:
// a vector of many megabytes read at random (one entry per item) then needs
// few TLB entries. Small blocks come from operator new.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugePageBytes) {
      if (void* p = map_huge_block(bytes)) return static_cast<T*>(p);
      throw std::bad_alloc();
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugePageBytes) {
      munmap(p, huge_block_length(bytes));
      return;
    }
#endif
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const HugePageAllocator<U>&) const { return false; }
};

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
  void map_huge(std::size_t bytes) {
    void* start = map_huge_block(bytes);
    if (!start) return;
    mapped_ = huge_block_length(bytes);
    data_ = static_cast<double*>(start);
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

// The huge pages asked for a block: only the whole huge pages inside it,
// none for a block too small to hold one; and the prefault of a block
// about to be written.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "check.h"
#include "core/memory/huge_pages.h"

namespace core = corvathlib::core;

CORE_TEST(huge_page_span_stays_inside_the_block) {
  constexpr std::uintptr_t M = core::kHugePageBytes;
  struct Case {
    std::uintptr_t begin;
    std::size_t bytes;
    std::uintptr_t first;
    std::size_t span;
  };
  const Case cases[] = {
      // In huge pages (M): aligned both ends, all of it.
      {8 * M, 2 * M, 8 * M, 2 * M},
      // Unaligned start: from the next boundary, whole pages only.
      {8 * M + 16, 3 * M, 9 * M, 2 * M},
      {8 * M + 16, 2 * M, 9 * M, M},
      // Aligned start, ragged end; a block ending on a boundary.
      {8 * M, M + 4096, 8 * M, M},
      {8 * M - 48, M + 48, 8 * M, M},
      // Too small to hold a whole page, and empty.
      {8 * M + 4096, M - 4096, 9 * M, 0},
      {8 * M, 0, 8 * M, 0},
  };
  for (const Case& c : cases) {
    const core::HugePageSpan s =
        core::huge_page_span(reinterpret_cast<const void*>(c.begin), c.bytes);
    CHECK_EQ(s.bytes, c.span);
    if (c.span > 0) {
      CHECK_EQ(s.first, c.first);
      CHECK(s.first >= c.begin);
      CHECK(s.first + s.bytes <= c.begin + c.bytes);
      CHECK_EQ(s.first % M, std::uintptr_t{0});
    }
  }
}

CORE_TEST(huge_pages_asked_for_a_real_block) {
  // A hint only: the block must stay usable whatever the system answers.
  const std::size_t bytes = 5 * core::kHugePageBytes;
  double* block = new double[bytes / sizeof(double)];
  core::advise_huge_pages(block, bytes);
  for (std::size_t k = 0; k < bytes / sizeof(double); k += 4096) block[k] = 1.0;
  CHECK_EQ(block[0], 1.0);
  delete[] block;
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
namespace {

// A fresh mapping of ordinary pages, unmapped on leaving scope.
struct Mapping {
  std::size_t bytes;
  char* base;
  explicit Mapping(std::size_t n, bool huge = false)
      : bytes(n),
        base(static_cast<char*>(mmap(nullptr, n, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    if (base == MAP_FAILED) base = nullptr;
    if (base) (void)madvise(base, n, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
  ~Mapping() {
    if (base) munmap(base, bytes);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

bool kernel_prefaults() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Mapping probe(page);
  return probe.base && madvise(probe.base, page, MADV_POPULATE_WRITE) == 0;
}

}  // namespace

CORE_TEST(prefault_maps_in_the_whole_pages_inside_the_block_and_nothing_else) {
  if (!kernel_prefaults()) SKIP("this kernel cannot map pages in ahead");
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Three and a half steps, with a part page at each end.
  const std::size_t pages = (7 * core::kPrefaultStepBytes / 2) / page + 2;
  Mapping m(pages * page);
  CHECK(m.base != nullptr);
  if (!m.base) return;
  // A few values written first (their pages mapped) must survive.
  const std::size_t marked[] = {1, pages / 2, pages - 2};
  for (const std::size_t p : marked) m.base[p * page + 8] = static_cast<char>(p % 100 + 1);
  int polls = 0;
  auto count = [&] { ++polls; };
  // On ordinary pages: untimed, in steps of the full length.
  CHECK(!core::prefault_for_writing(m.base + 100, pages * page - 200, count, false));
  std::vector<unsigned char> resident(pages);
  CHECK_EQ(mincore(m.base, pages * page, resident.data()), 0);
  bool inner = true;
  for (std::size_t p = 1; p + 1 < pages; ++p) inner = inner && (resident[p] & 1);
  CHECK(inner);
  // The part pages at both ends are outside the block's whole pages.
  CHECK_EQ(resident[0] & 1, 0);
  CHECK_EQ(resident[pages - 1] & 1, 0);
  for (const std::size_t p : marked) {
    CHECK_EQ(static_cast<int>(m.base[p * page + 8]), static_cast<int>(p % 100 + 1));
  }
  CHECK_EQ(polls, 3);

  // Nothing to map: no poll, no fault.
  int none = 0;
  auto never = [&] { ++none; };
  core::prefault_for_writing(nullptr, 0, never);
  core::prefault_for_writing(m.base + 10, page / 2, never);
  core::prefault_for_writing(m.base + 10, page / 2, never, false);
  CHECK_EQ(none, 0);
}

CORE_TEST(prefault_of_huge_pages_maps_in_the_block_whatever_their_speed) {
  if (!kernel_prefaults()) SKIP("this kernel cannot map pages in ahead");
  // Huge pages timed: fast or slow, every page of the block ends up mapped,
  // and its values stay.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = 2 * core::kPrefaultStepBytes;
  Mapping m(bytes, true);
  CHECK(m.base != nullptr);
  if (!m.base) return;
  m.base[bytes / 2] = 7;
  auto quiet = [] {};
  core::prefault_for_writing(m.base, bytes, quiet);
  std::vector<unsigned char> resident(bytes / page);
  CHECK_EQ(mincore(m.base, bytes, resident.data()), 0);
  bool all = true;
  for (const unsigned char r : resident) all = all && (r & 1);
  CHECK(all);
  CHECK_EQ(static_cast<int>(m.base[bytes / 2]), 7);
}

CORE_TEST(prefault_stops_where_the_poll_throws) {
  if (!kernel_prefaults()) SKIP("this kernel cannot map pages in ahead");
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = 3 * core::kPrefaultStepBytes / page;
  Mapping m(pages * page);
  CHECK(m.base != nullptr);
  if (!m.base) return;
  struct Stop {};
  auto stop = [] { throw Stop{}; };
  bool stopped = false;
  try {
    core::prefault_for_writing(m.base, pages * page, stop, false);
  } catch (const Stop&) {
    stopped = true;
  }
  CHECK(stopped);
  std::vector<unsigned char> resident(pages);
  CHECK_EQ(mincore(m.base, pages * page, resident.data()), 0);
  const std::size_t step_pages = core::kPrefaultStepBytes / page;
  CHECK_EQ(resident[step_pages - 1] & 1, 1);
  CHECK_EQ(resident[step_pages] & 1, 0);
}
#endif

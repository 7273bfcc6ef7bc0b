// The huge pages asked for a block: only the whole huge pages inside it,
// none for a block too small to hold one; and the prefault of a block
// about to be written.
#include <cstddef>
#include <cstdint>
#include <vector>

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

CORE_TEST(prefault_keeps_the_values_and_polls_between_steps) {
  // Three and a half steps: the poll runs after each step but the last.
  const std::size_t bytes = 3 * core::kPrefaultStepBytes + core::kPrefaultStepBytes / 2;
  const std::size_t n = bytes / sizeof(double);
  std::vector<double> block(n);
  for (std::size_t k = 0; k < n; k += 511) block[k] = static_cast<double>(k) + 0.5;
  int polls = 0;
  auto count = [&] { ++polls; };
  core::prefault_for_writing(block.data(), bytes, count);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // A kernel without the request stops at the first step, polling never.
  CHECK(polls == 3 || polls == 0);
#endif
  bool kept = true;
  for (std::size_t k = 0; k < n; k += 511) kept = kept && block[k] == static_cast<double>(k) + 0.5;
  CHECK(kept);

  // A poll that throws ends the prefault there, and the block stays as it was.
  struct Stop {};
  auto stop = [] { throw Stop{}; };
  bool stopped = false;
  try {
    core::prefault_for_writing(block.data(), bytes, stop);
  } catch (const Stop&) {
    stopped = true;
  }
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  CHECK(stopped || polls == 0);
#endif
  (void)stopped;
  CHECK_EQ(block[511 * 7], 511.0 * 7 + 0.5);
}

// The huge pages asked for a block: only the whole huge pages inside it,
// none for a block too small to hold one.
#include <cstddef>
#include <cstdint>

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

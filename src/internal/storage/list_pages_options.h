// What a Library's list pages (ListPages, list_pages.h) are built with: the
// defaults serve; tests set them where the machine's speed or the moment a
// commit enters would otherwise decide.
#pragma once

#include <cstddef>
#include <functional>

namespace zelk::storage {

struct ListPagesOptions {
  // Whether placing `placing` items into a list's kept order is dearer than
  // reading afresh a page `rows` into the list; empty: as the times measured
  // say (ListPolicy::PlacingDearerThanPage).
  std::function<bool(std::size_t placing, std::size_t rows)> placingDearer;
  // Each runs, when set, at the point it names: where a test interleaves a
  // commit with a read.
  struct Hooks {
    std::function<void()> pageNumberTaken;   // a fresh page's version taken, its read not begun
    std::function<void()> pageReadChecked;   // its read begun and its version taken again
    std::function<void()> orderNumberTaken;  // a whole order's version taken, its read not begun
  };
  Hooks hooks;
};

}  // namespace zelk::storage

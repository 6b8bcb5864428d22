// A stable sort that stays in bounds whatever the comparison does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace gax_evolution {

// Bottom-up merge sort: an element moves ahead of an earlier one only when `before(later, earlier)`
// holds. Unlike std::stable_sort it never relies on the comparison being a strict weak order, so
// comparisons that treat NaN as equal to everything stay well defined.
template <class T, class Before>
void stable_order(std::vector<T>& items, Before before) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buf;
  buf.reserve(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    buf.clear();
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid;
      while (i < mid && j < hi) {
        if (before(items[j], items[i]))
          buf.push_back(std::move(items[j++]));
        else
          buf.push_back(std::move(items[i++]));
      }
      while (i < mid) buf.push_back(std::move(items[i++]));
      while (j < hi) buf.push_back(std::move(items[j++]));
    }
    items.swap(buf);
  }
}

}  // namespace gax_evolution

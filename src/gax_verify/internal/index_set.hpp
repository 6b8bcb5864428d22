// A set of action positions kept as a bit set over the range it covers, so that dependency closures
// of long chains merge a word at a time and sets of unrelated actions stay empty.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gax_verify {

class IndexSet {
 public:
  bool contains(std::size_t i) const {
    const std::size_t w = i / 64;
    if (w < first_ || w >= first_ + words_.size()) return false;
    return (words_[w - first_] >> (i % 64)) & 1u;
  }

  void insert(std::size_t i) {
    cover(i / 64, i / 64 + 1);
    words_[i / 64 - first_] |= std::uint64_t{1} << (i % 64);
  }

  // Adds every member of `other`.
  void merge(const IndexSet& other) {
    if (other.words_.empty()) return;
    cover(other.first_, other.first_ + other.words_.size());
    for (std::size_t k = 0; k < other.words_.size(); ++k) words_[other.first_ + k - first_] |= other.words_[k];
  }

  // Members of both sets.
  std::size_t count_common(const IndexSet& other) const {
    std::size_t n = 0;
    const std::size_t lo = first_ > other.first_ ? first_ : other.first_;
    const std::size_t hi_a = first_ + words_.size(), hi_b = other.first_ + other.words_.size();
    const std::size_t hi = hi_a < hi_b ? hi_a : hi_b;
    for (std::size_t w = lo; w < hi; ++w)
      n += static_cast<std::size_t>(std::popcount(words_[w - first_] & other.words_[w - other.first_]));
    return n;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto w : words_) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }
  bool empty() const { return size() == 0; }

  // Calls f(i) for every member in ascending order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t k = 0; k < words_.size(); ++k) {
      std::uint64_t w = words_[k];
      while (w != 0) {
        const int b = std::countr_zero(w);
        f((first_ + k) * 64 + static_cast<std::size_t>(b));
        w &= w - 1;
      }
    }
  }

  // Calls f(i) for every member of both sets in ascending order, a word at a time.
  template <class F>
  void for_each_common(const IndexSet& other, F&& f) const {
    const std::size_t lo = first_ > other.first_ ? first_ : other.first_;
    const std::size_t hi_a = first_ + words_.size(), hi_b = other.first_ + other.words_.size();
    const std::size_t hi = hi_a < hi_b ? hi_a : hi_b;
    for (std::size_t w = lo; w < hi; ++w) {
      std::uint64_t bits = words_[w - first_] & other.words_[w - other.first_];
      while (bits != 0) {
        f(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        bits &= bits - 1;
      }
    }
  }

  std::vector<std::size_t> members() const {
    std::vector<std::size_t> out;
    for_each([&](std::size_t i) { out.push_back(i); });
    return out;
  }

  friend bool operator==(const IndexSet& a, const IndexSet& b) { return a.members() == b.members(); }

 private:
  // Grows the covered word range to include [lo, hi).
  void cover(std::size_t lo, std::size_t hi) {
    if (words_.empty()) {
      first_ = lo;
      words_.assign(hi - lo, 0);
      return;
    }
    if (lo < first_) {
      words_.insert(words_.begin(), first_ - lo, 0);
      first_ = lo;
    }
    if (hi > first_ + words_.size()) words_.resize(hi - first_, 0);
  }

  std::size_t first_ = 0;  // index of the first covered word
  std::vector<std::uint64_t> words_;
};

}  // namespace gax_verify

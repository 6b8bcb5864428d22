#include "gax_testing/alloc_peak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// A block of each form of operator new, freed through its own form of delete: each is counted
// while held, and each goes back whole (a block freed through another form's header would not).
struct AllocForm {
  std::string name;
  std::function<void()> hold;  // takes a 4096-byte block and frees it
};

TEST(AllocPeakTest, EveryFormOfNewIsCountedAndFreedThroughItsOwnDelete) {
  constexpr std::size_t n = 4096;
  const std::vector<AllocForm> forms = {
      {"plain", [] { ::operator delete(::operator new(n)); }},
      {"plain, sized delete", [] { ::operator delete(::operator new(n), n); }},
      {"array", [] { delete[] new char[n]; }},
      {"nothrow", [] { ::operator delete(::operator new(n, std::nothrow), std::nothrow); }},
      {"array nothrow", [] { ::operator delete[](::operator new[](n, std::nothrow), std::nothrow); }},
      {"aligned 64",
       [] {
         void* p = ::operator new (n, std::align_val_t{64});
         EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
         ::operator delete (p, std::align_val_t{64});
       }},
      {"aligned 4096, sized delete",
       [] {
         void* p = ::operator new (n, std::align_val_t{4096});
         EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
         ::operator delete (p, n, std::align_val_t{4096});
       }},
      {"aligned array nothrow",
       [] {
         void* p = ::operator new[](n, std::align_val_t{256}, std::nothrow);
         EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
         ::operator delete[](p, std::align_val_t{256}, std::nothrow);
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const auto peak = gax_testing::peak_bytes_of(form.hold);
    EXPECT_GE(peak, n);
    EXPECT_LT(peak, 2 * n);
    // Freed whole: a second block of the same form is counted from zero again.
    EXPECT_LT(gax_testing::peak_bytes_of([] {}), n);
  }
}

// The library's own temporary buffers go through the nothrow form (a stable sort's), and a
// stable sort of a large vector holds one as big as half of it or more.
TEST(AllocPeakTest, TheLibrarysTemporaryBuffersAreCountedToo) {
  std::vector<std::uint64_t> values(1 << 16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i * 2654435761u) % 1000;
  const auto peak = gax_testing::peak_bytes_of([&] { std::stable_sort(values.begin(), values.end()); });
  EXPECT_GE(peak, values.size() * sizeof(std::uint64_t) / 2);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

}  // namespace

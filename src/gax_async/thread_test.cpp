#include "gax_async/thread.hpp"

#include <gtest/gtest.h>

namespace gax_async {
namespace {

TEST(NamedThread, SetsTheOsNameCutTo15Bytes) {
  struct Case {
    std::string given;
    std::string seen;
  };
  for (const auto& c : {Case{"gax-tools-cancel", "gax-tools-cance"}, Case{"worker", "worker"},
                        Case{"exactly15chars!", "exactly15chars!"}}) {
    std::string seen;
    auto t = start_named_thread(c.given, [&] { seen = current_thread_name(); });
    t.join();
    EXPECT_EQ(seen, c.seen) << c.given;
  }
}

}  // namespace
}  // namespace gax_async

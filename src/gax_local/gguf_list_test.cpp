#include "gax_local/gguf_list.hpp"

#include <gtest/gtest.h>

#include "gax_async/runtime.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/readiness.hpp"
#include "gax_local/safeguards.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
using testing::StubHub;

struct List {
  StubHub hub;
  gax_testing::TempDir d;
  gax_services::Services services =
      gax_services::test_services({.clock = std::make_shared<gax_testing::ManualClock>(),
                                   .home = d / "home",
                                   .env = {{"HF_HUB_CACHE", d.str("hub")}, {"HF_ENDPOINT", hub.url()}}});
  ModelRegistry list{d / "models",
                     {{"Qwen3-0.6B", "org/w", "q.gguf", "org/t", 800}, {"Other", "org/o", "o.gguf", "org/t", 5}},
                     services};
  std::expected<fs::path, InferenceError> ensure(std::string name) {
    return gax_async::block_on(list.ensure_model(std::move(name)));
  }
};

TEST(GgufList, EnsureByAnyCaseListAndReplaceEmptyTokenizer) {
  List l;
  l.hub.put("org/w", "q.gguf", "weights");
  l.hub.put("org/t", "tokenizer.json", "{}");
  l.d.write("models/Qwen3-0.6B/tokenizer.json", "");
  EXPECT_EQ(l.list.list_models()[0].downloaded, false);
  auto dir = l.ensure("qwen3-0.6b");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, l.d / "models/Qwen3-0.6B");
  EXPECT_TRUE(fs::is_symlink(*dir / "tokenizer.json"));
  EXPECT_EQ(gax_testing::read_file(*dir / "model.gguf"), "weights");
  auto listed = l.list.list_models();
  EXPECT_EQ(listed[0], (ModelInfo{"Qwen3-0.6B", "org/w", "q.gguf", "org/t", 800, true}));
  EXPECT_FALSE(listed[1].downloaded);
  EXPECT_EQ(l.ensure("nope").error().message(), "model not found: nope");
}

TEST(GgufList, PresentFilesReturnWithoutTheLockAndFailuresStopEarly) {
  List l;
  l.d.write("models/Other/model.gguf", "w");
  l.d.write("models/Other/tokenizer.json", "{}");
  auto held = gax_async::block_on(acquire_model_lock("Other"));
  EXPECT_TRUE(l.ensure("Other").has_value());  // no wait on the held lock
  held.unlock();
  auto failed = l.ensure("Qwen3-0.6B");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "model download failed: q.gguf: 404 Not Found");
  EXPECT_FALSE(fs::exists(l.d / "models/Qwen3-0.6B/tokenizer.json"));
  EXPECT_EQ(l.hub.total_gets(), 0);
}

}  // namespace
}  // namespace gax_local

// A browser session: one launched Chromium back-end, the perception pipeline that turns its page
// into a UI map, and the map of the latest observation, shared by every browse script a runtime
// object runs until it is closed. Scripts run step by step; a failing step ends the script and is
// reported as data.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gax_async/task.hpp"
#include "gax_base/clock.hpp"
#include "gax_browser/chromium.hpp"
#include "gax_browser/perception/pipeline.hpp"
#include "gax_browser/script.hpp"

namespace gax_browser::session {

// What a session needs besides its launch options. The clock (env.clock) times the steps and
// stamps the maps.
struct SessionConfig {
  chromium::LaunchTuning tuning;
  chromium::LaunchEnv env;
  std::shared_ptr<perception::OcrEngine> ocr;  // may be null
  script::SecretReader read_secret;
};

class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  // "launch chrome: " and the back-end's error text on failure.
  static gax_async::Task<std::expected<std::shared_ptr<BrowserSession>, std::string>> launch(
      chromium::LaunchOptions options, SessionConfig config);
  ~BrowserSession();

  // Parses and runs a script: the compact JSON {"steps": [...]}, or "parse script: ..." or a
  // session_ref failure.
  gax_async::Task<std::expected<std::string, std::string>> run(std::string script_text);

  struct OpOutcome {
    std::string op;
    std::expected<boost::json::object, std::string> result;
  };
  gax_async::Task<OpOutcome> run_op(script::BrowseOp op);

  // The back-end node id behind an element id of the last UI map, or the id unchanged.
  gax_async::Task<std::string> resolve_element(std::string element_id);

  // Shuts the browser down once; later calls do nothing.
  gax_async::Task<std::expected<void, std::string>> close();

  // The browser still runs and its connection is open.
  bool alive() const;
  // alive, and the browser answers.
  gax_async::Task<bool> healthy();
  const chromium::ChromiumBackend& backend() const { return *backend_; }

  struct LastMap;

 private:
  BrowserSession(std::shared_ptr<chromium::ChromiumBackend> backend, SessionConfig config);

  std::shared_ptr<chromium::ChromiumBackend> backend_;
  perception::VisionPerceptionPipeline pipeline_;
  SessionConfig config_;
  std::shared_ptr<LastMap> last_map_;
  std::atomic<bool> closed_{false};
};

}  // namespace gax_browser::session

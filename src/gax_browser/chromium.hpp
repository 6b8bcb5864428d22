// The Chromium back-end: a local Chromium started as a child process in its own process group
// on a claimed or throwaway profile, driven over one DevTools connection, with its tabs tracked in
// a tab registry. Every page operation addresses the active tab.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_base/clock.hpp"
#include "gax_browser/models.hpp"
#include "gax_browser/perception/ui_map.hpp"

namespace gax_browser::chromium {

struct LaunchOptions {
  // The browser to start; none: the first of chromium, chromium-browser, google-chrome on PATH.
  std::optional<std::filesystem::path> executable;
  std::vector<std::string> extra_args;
  std::optional<std::string> profile_dir;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool headless = true;
};

struct LaunchTuning {
  // Bounds the start until the browser announces its DevTools endpoint and accepts the connection.
  std::chrono::milliseconds startup_timeout{30000};
  // Bounds the opening of the first page after that.
  std::chrono::milliseconds first_page_timeout{30000};
  // Bounds every DevTools command.
  std::chrono::milliseconds command_timeout{30000};
  // Bounds a navigation's wait for its page to load.
  std::chrono::milliseconds navigation_timeout{30000};
  // How long a page's script may keep the page from answering before it is stopped: a page that
  // loops for ever, or shows dialogs in a loop, must not wedge the session.
  std::chrono::milliseconds script_timeout{5000};
  // A page with more nodes than this (that have a DOM node) gets its boxes from one layout
  // snapshot instead of one request per node.
  std::size_t box_requests_max = 2000;
  // What one accessibility capture keeps at most; the rest is cut, with a note.
  std::size_t max_captured_nodes = 500000;
};

// What the launch reads of the process: environment lookup (GAX_BROWSER_PROFILE_DIR, PATH) and
// where throwaway profiles go.
struct LaunchEnv {
  std::function<std::optional<std::string>(std::string_view)> env;
  std::filesystem::path temp_dir;
  // The clock of the start's deadline and of the waits; required.
  std::shared_ptr<gax_base::Clock> clock;
};

// What a page did on its own since it was last asked: dialogs it opened (each dismissed),
// pop-up windows it opened (each closed), and what was done to keep it from wedging the session.
struct PageEvents {
  struct Dialog {
    std::string type;     // "alert", "confirm", "prompt", "beforeunload"
    std::string message;  // at most a short excerpt of the page's text
  };
  static constexpr std::size_t kDialogsKept = 10;
  std::vector<Dialog> dialogs;  // the first kDialogsKept
  std::uint64_t dialogs_dismissed = 0;
  std::uint64_t popups_closed = 0;
  std::vector<std::string> notes;
  bool empty() const { return dialogs_dismissed == 0 && popups_closed == 0 && notes.empty(); }
};

template <class T>
using Result = std::expected<T, BrowserError>;

class ChromiumBackend {
 public:
  static gax_async::Task<Result<std::shared_ptr<ChromiumBackend>>> launch(LaunchOptions options, LaunchTuning tuning,
                                                                          LaunchEnv env);
  ~ChromiumBackend();

  // Closes every page (each bounded), then the browser (close, else kill, each bounded). A second
  // call does nothing. Never fails.
  gax_async::Task<Result<void>> shutdown();

  gax_async::Task<Result<void>> navigate(std::string url);
  Result<std::string> get_current_url() const;
  gax_async::Task<Result<std::string>> get_page_title();
  gax_async::Task<Result<bool>> is_page_loaded();
  gax_async::Task<Result<bool>> wait_until(WaitCondition condition, std::uint64_t timeout_ms);

  gax_async::Task<Result<std::vector<A11yNode>>> get_accessibility_tree();
  gax_async::Task<Result<bool>> element_exists_a11y(std::string name, std::optional<std::string> role);

  gax_async::Task<Result<void>> click_element(std::string element_id);
  gax_async::Task<Result<void>> type_into_element(std::string element_id, std::string text);

  gax_async::Task<Result<void>> inject_click(double x, double y);
  gax_async::Task<Result<void>> inject_text(std::string text);
  gax_async::Task<Result<void>> inject_keypress(std::string key, std::vector<Modifier> modifiers);
  gax_async::Task<Result<void>> inject_scroll(std::int32_t delta_y);

  gax_async::Task<Result<void>> set_cookies(std::vector<CookieParam> cookies);
  gax_async::Task<Result<void>> set_extra_headers(std::vector<std::pair<std::string, std::string>> headers);
  gax_async::Task<Result<void>> set_local_storage(std::string origin,
                                                  std::vector<std::pair<std::string, std::string>> entries);

  // Makes sure the active page answers before a step: a page whose script keeps it busy past the
  // script limit has its script stopped, and one that still does not answer is replaced by a
  // blank tab. What was done goes to the page events.
  gax_async::Task<void> settle_page();
  // The page events gathered since the last call, which starts a new gathering.
  PageEvents take_page_events();

  // A PNG of what the active page's viewport shows.
  gax_async::Task<Result<std::string>> capture_screenshot();

  // The active page's own viewport in CSS pixels (its innerWidth × innerHeight); the launch size
  // when the page cannot tell.
  gax_async::Task<perception::Viewport> page_viewport();

  // The launch width and height.
  perception::Viewport launch_size() const;
  // The browser's process id (its process group's id too).
  int pid() const;
  // The browser process is still running and its connection open.
  bool is_alive() const;
  // is_alive, and the browser answers a command (within ten seconds).
  gax_async::Task<bool> probe();
  // The throwaway profile directory, when one is used.
  std::optional<std::filesystem::path> throwaway_profile() const;

  struct State;

 private:
  explicit ChromiumBackend(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The command line of a launch (after the executable): headless mode, window size, the DevTools
// endpoint on a free loopback port, the profile, no sandbox when running as root (Chromium refuses
// to start otherwise), then the caller's extra arguments in order.
std::vector<std::string> chromium_arguments(const LaunchOptions& options, const std::filesystem::path& profile_dir,
                                            bool running_as_root);

}  // namespace gax_browser::chromium

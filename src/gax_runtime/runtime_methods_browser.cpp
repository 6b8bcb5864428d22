// The browser methods of GaxRuntime: browse scripts run against the runtime
// object's persistent Chromium session, and its shutdown. Both wait with the
// GIL released; Ctrl-C ends a running script.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gax_browser/perception/tesseract_ocr.hpp"
#include "gax_browser/session.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_secrets/facade.hpp"
#include "gax_secrets/lookup.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
using gax_browser::chromium::LaunchOptions;
using gax_browser::session::SessionConfig;

std::shared_ptr<BrowserSessionSlot> browser_slot(b::Call& c) { return b::self_as<RuntimeCore>(c.self()).browser(); }

SessionConfig browser_config() {
  const auto& s = services();
  SessionConfig cfg;
  std::shared_ptr<const gax_home::Env> env = s.env;
  cfg.env.env = [env](std::string_view name) -> std::optional<std::string> {
    return env ? env->get(std::string(name)) : std::nullopt;
  };
  std::optional<std::string> tmp = env ? env->get("TMPDIR") : std::nullopt;
  cfg.env.temp_dir = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
  cfg.env.clock = s.clock;
  // A script's session_ref reads the secret store through the facade (its refusals and failure
  // texts); the session calls this off the runtime's threads.
  cfg.read_secret = [](const std::optional<std::string>& service,
                       const std::string& key) -> std::expected<std::string, std::string> {
    gax_secrets::SecretLookup lookup(secret_lookup_sources());
    return gax_secrets::facade::Facade{&lookup, {}}.read_raw(service, key);
  };
  // One recogniser for the process: tesseract's availability is probed once.
  static const auto& ocr = *new auto(std::make_shared<gax_browser::perception::TesseractOcr>(s.processes));
  cfg.ocr = ocr;
  return cfg;
}

PyObject* browser_run(b::Call& c) {
  LaunchOptions options;
  if (c.present(1)) options.width = c.u32(1);
  if (c.present(2)) options.height = c.u32(2);
  options.headless = !(c.present(3) && c.flag(3));
  if (c.present(4)) options.extra_args = c.texts(4);
  // The slot and the session are shared with the task, which may outlive an interrupted wait.
  auto run = [](std::shared_ptr<BrowserSessionSlot> slot, LaunchOptions o, SessionConfig cfg,
                std::string script) -> gax_async::Task<std::expected<std::string, std::string>> {
    auto session = co_await slot->get_or_launch(std::move(o), std::move(cfg));
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await (*session)->run(std::move(script));
  };
  auto r = b::block(run(browser_slot(c), std::move(options), browser_config(), c.text(0)));
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

PyObject* browser_close(b::Call& c) {
  auto r = b::block(browser_slot(c)->close_session());
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::none();
}

const b::Entry kBrowserMethods[] = {
    {"browser_run",
     "script_json: str, width: u32 | None = None, height: u32 | None = None, headed: bool | None = None, "
     "extra_args: list[str] | None = None",
     "Run a JSON script of browser operations against the persistent Chromium\n"
     "session attached to this runtime. The first call launches Chromium; later\n"
     "calls reuse the session, so element ids from one call's observation resolve\n"
     "in the next. `headed=True` opens a visible window for interactive flows such\n"
     "as a first sign-in where a person completes a login, a second factor or a\n"
     "captcha; `headed` takes effect only on the call that launches the session,\n"
     "and switching modes needs `browser_close()` first.",
     browser_run},
    {"browser_close", "",
     "Shut down the browser session attached to this runtime. Idempotent.\n"
     "Call it rather than relying on the runtime's destruction for a clean teardown.",
     browser_close},
};

}  // namespace

PyMethodDef* with_browser_methods(PyMethodDef* base) {
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kBrowserMethods>("GaxRuntime"));
  return table;
}

}  // namespace gax_runtime

// Module functions reaching the operating system's own facilities: shortcuts, PowerShell and
// AppleScript scripts, local notifications and OCR. Linux has none of the first four: those
// functions check their arguments and then name the missing facility. OCR runs tesseract; its
// child is waited for with the GIL released, and Ctrl-C stops the wait and the child.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_vision/ocr.hpp"

namespace gax_runtime::host {

struct RunAppleScriptArgs {
  std::string script;
  std::optional<std::string> language;
  std::vector<std::string> args;
  std::optional<std::uint64_t> timeout_ms;
};
struct RunPowerShellArgs {
  std::string script;
  std::optional<std::uint64_t> timeout_ms;
};
struct ListShortcutsArgs {
  std::optional<std::string> folder;
  bool with_identifiers = false;
};
struct RunShortcutArgs {
  std::string name_or_id;
  std::optional<std::string> input;
  std::optional<std::string> output_type;
  std::optional<std::uint64_t> timeout_ms;
};
struct LocalNotificationArgs {
  std::string title;
  std::string body;
  std::optional<std::string> subtitle;
  std::optional<std::string> sound;
};
struct OcrArgs {
  std::string image_path;
  bool fast_path = false;
  std::vector<std::string> languages;
  bool language_correction = true;
  float minimum_text_height = 0.0f;
};
struct OcrResponseJson {
  bool available = false;
  std::vector<gax_vision::Observation> observations;
};

}  // namespace gax_runtime::host

namespace h = gax_runtime::host;
GAX_JSON_DECLARE(h::RunAppleScriptArgs)
GAX_JSON_DECLARE(h::RunPowerShellArgs)
GAX_JSON_DECLARE(h::ListShortcutsArgs)
GAX_JSON_DECLARE(h::RunShortcutArgs)
GAX_JSON_DECLARE(h::LocalNotificationArgs)
GAX_JSON_DECLARE(h::OcrArgs)
GAX_JSON_DECLARE(gax_vision::Observation)
GAX_JSON_DECLARE(h::OcrResponseJson)

using gax_json::field;
GAX_JSON_RECORD(h::RunAppleScriptArgs, "RunAppleScriptArgs", field("script", &h::RunAppleScriptArgs::script),
                field("language", &h::RunAppleScriptArgs::language),
                field("args", &h::RunAppleScriptArgs::args).defaulted(),
                field("timeout_ms", &h::RunAppleScriptArgs::timeout_ms))
GAX_JSON_RECORD(h::RunPowerShellArgs, "RunPowerShellArgs", field("script", &h::RunPowerShellArgs::script),
                field("timeout_ms", &h::RunPowerShellArgs::timeout_ms))
GAX_JSON_RECORD(h::ListShortcutsArgs, "ListShortcutsArgs", field("folder", &h::ListShortcutsArgs::folder),
                field("with_identifiers", &h::ListShortcutsArgs::with_identifiers).defaulted())
GAX_JSON_RECORD(h::RunShortcutArgs, "RunShortcutArgs", field("name_or_id", &h::RunShortcutArgs::name_or_id),
                field("input", &h::RunShortcutArgs::input), field("output_type", &h::RunShortcutArgs::output_type),
                field("timeout_ms", &h::RunShortcutArgs::timeout_ms))
GAX_JSON_RECORD(h::LocalNotificationArgs, "LocalNotificationArgs", field("title", &h::LocalNotificationArgs::title),
                field("body", &h::LocalNotificationArgs::body), field("subtitle", &h::LocalNotificationArgs::subtitle),
                field("sound", &h::LocalNotificationArgs::sound))
GAX_JSON_RECORD(h::OcrArgs, "OcrArgs", field("image_path", &h::OcrArgs::image_path),
                field("fast_path", &h::OcrArgs::fast_path).defaulted(),
                field("languages", &h::OcrArgs::languages).defaulted(),
                field("language_correction", &h::OcrArgs::language_correction).default_with(+[] { return true; }),
                field("minimum_text_height", &h::OcrArgs::minimum_text_height).defaulted())
GAX_JSON_RECORD(gax_vision::Observation, "Observation", field("text", &gax_vision::Observation::text),
                field("confidence", &gax_vision::Observation::confidence), field("x", &gax_vision::Observation::x),
                field("y", &gax_vision::Observation::y), field("w", &gax_vision::Observation::w),
                field("h", &gax_vision::Observation::h))
GAX_JSON_RECORD(h::OcrResponseJson, "OcrResponseJson", field("available", &h::OcrResponseJson::available),
                field("observations", &h::OcrResponseJson::observations))

namespace gax_runtime {

namespace b = binding;

namespace {

template <class T>
T parse_args(const std::string& text) {
  auto r = gax_json::from_str<T>(text);
  if (!r) throw b::runtime_error("invalid args: " + r.error().message());
  return std::move(*r);
}

[[noreturn]] void unsupported(std::string_view reason) {
  throw b::runtime_error("automation backend not supported on this platform: " + std::string(reason));
}

// The one tesseract of the process: its availability answer is worked out once and kept.
gax_vision::Tesseract& tesseract() {
  static auto* engine = new gax_vision::Tesseract(services().processes);
  return *engine;
}

gax_async::Task<std::expected<std::string, std::string>> ocr(h::OcrArgs args) {
  auto& engine = tesseract();
  const bool available = co_await engine.is_available();
  h::OcrResponseJson out;
  if (available) {
    gax_vision::OcrConfig config{std::move(args.languages), args.minimum_text_height, args.fast_path,
                                 args.language_correction};
    auto words = co_await engine.recognize(std::move(args.image_path), std::move(config));
    if (!words) co_return std::unexpected(words.error().message());
    out.available = true;
    out.observations = std::move(*words);
  }
  co_return gax_json::to_string(out);
}

}  // namespace

PyObject* py_run_shortcut(b::Call& c) {
  b::without_gil([&] { (void)parse_args<h::RunShortcutArgs>(c.text(0)); });
  unsupported("shortcuts CLI is only available on macOS");
}

PyObject* py_list_shortcuts(b::Call& c) {
  b::without_gil([&] { (void)parse_args<h::ListShortcutsArgs>(c.text(0)); });
  unsupported("shortcuts CLI is only available on macOS");
}

PyObject* py_run_powershell(b::Call& c) {
  b::without_gil([&] { (void)parse_args<h::RunPowerShellArgs>(c.text(0)); });
  unsupported("powershell.exe is only available on Windows");
}

PyObject* py_run_applescript(b::Call& c) {
  b::without_gil([&] { (void)parse_args<h::RunAppleScriptArgs>(c.text(0)); });
  unsupported("osascript is only available on macOS");
}

PyObject* py_local_notification(b::Call& c) {
  std::string failure = b::without_gil([&] {
    const auto args = parse_args<h::LocalNotificationArgs>(c.text(0));
    if (gax_base::trim_white_space(args.title).empty()) return std::string("title is required");
    if (gax_base::trim_white_space(args.body).empty()) return std::string("body is required");
    return std::string("local notifications are not supported on this platform");
  });
  throw b::runtime_error(std::move(failure));
}

PyObject* py_vision_ocr(b::Call& c) {
  auto args = b::without_gil([&] { return parse_args<h::OcrArgs>(c.text(0)); });
  auto r = b::block(ocr(std::move(args)));
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

}  // namespace gax_runtime

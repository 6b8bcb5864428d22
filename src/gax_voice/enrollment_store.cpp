#include "gax_voice/enrollment_store.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <system_error>

#include "gax_base/file_env.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_services/services.hpp"

namespace gax_voice {
namespace {

VoiceError io_error(const std::error_code& ec) { return VoiceError::io(ec.message()); }

}  // namespace

std::expected<std::filesystem::path, VoiceError> enrollment_dir(const gax_services::Services& s) {
  auto home = s.home();
  if (!home)
    return std::unexpected(VoiceError::config("no GAX_HOME/HOME/USERPROFILE set; cannot resolve enrollment dir"));
  return *home / "voiceprints";
}

std::expected<void, VoiceError> validate_label(std::string_view label) {
  const bool ok = !label.empty() && label.size() <= 64 && std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (ok) return {};
  return std::unexpected(
      VoiceError::config("invalid enrollment label '" + gax_base::excerpt(label) + "': only [a-zA-Z0-9._-] allowed"));
}

std::expected<std::filesystem::path, VoiceError> enrollment_path(const gax_services::Services& s,
                                                                 std::string_view label) {
  if (auto ok = validate_label(label); !ok) return std::unexpected(ok.error());
  auto dir = enrollment_dir(s);
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::string(label) + ".toml");
}

std::expected<void, VoiceError> save_to(const gax_services::Services& s, const Enrollment& e,
                                        const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  // A voiceprint identifies a person: the file is owner-private and replaced atomically.
  if (auto w = s.files->write_atomically(path, e.to_toml()); !w)
    return std::unexpected(VoiceError::io(w.error().message()));
  return {};
}

std::expected<Enrollment, VoiceError> load_from(const gax_services::Services& s, const std::filesystem::path& path) {
  auto text = s.files->read_file(path);
  if (!text) return std::unexpected(VoiceError::io(text.error().message()));
  if (!*text)
    return std::unexpected(VoiceError::io(std::make_error_code(std::errc::no_such_file_or_directory).message()));
  return Enrollment::from_toml(**text);
}

std::expected<std::filesystem::path, VoiceError> save_enrollment(const gax_services::Services& s, const Enrollment& e) {
  auto dir = enrollment_dir(s);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  auto path = enrollment_path(s, e.label);
  if (!path) return std::unexpected(path.error());
  if (auto ok = save_to(s, e, *path); !ok) return std::unexpected(ok.error());
  return *path;
}

std::expected<std::vector<EnrollmentInfo>, VoiceError> list_enrollments(const gax_services::Services& s) {
  auto dir = enrollment_dir(s);
  if (!dir) return std::unexpected(dir.error());
  std::vector<EnrollmentInfo> out;
  std::error_code ec;
  (void)std::filesystem::status(*dir, ec);
  if (ec || !std::filesystem::exists(*dir, ec)) return out;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    const auto& path = it->path();
    if (path.extension() != ".toml") continue;
    auto e = load_from(s, path);
    if (!e) {
      gax_base::logger(gax_base::log_target::voice_enrollment_store)
          ->warn("[enrollment] skipping malformed file {}", path.string());
      continue;
    }
    out.push_back({e->label, path, e->embedding.model});
  }
  if (ec) return std::unexpected(io_error(ec));
  std::ranges::stable_sort(out, [](const EnrollmentInfo& a, const EnrollmentInfo& b) { return a.label < b.label; });
  return out;
}

std::expected<void, VoiceError> remove_enrollment(const gax_services::Services& s, std::string_view label) {
  auto path = enrollment_path(s, label);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
  return {};
}

}  // namespace gax_voice

// The voiceprint store: one TOML file per label in "voiceprints" under the product home.
// Files are replaced whole (temporary file, sync, rename), so a reader never sees half a
// voiceprint; the store keeps no state and takes no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "gax_voice/enrollment.hpp"
#include "gax_voice/error.hpp"

namespace gax_services {
struct Services;
}

namespace gax_voice {

// The product home's "voiceprints"; creates nothing.
std::expected<std::filesystem::path, VoiceError> enrollment_dir(const gax_services::Services& s);
// Checks the label (1 to 64 of [a-zA-Z0-9._-]) before the home is resolved.
std::expected<void, VoiceError> validate_label(std::string_view label);
std::expected<std::filesystem::path, VoiceError> enrollment_path(const gax_services::Services& s,
                                                                 std::string_view label);
// Creates the directory, then writes <label>.toml; returns the path written.
std::expected<std::filesystem::path, VoiceError> save_enrollment(const gax_services::Services& s, const Enrollment& e);
// Every readable voiceprint, by label (byte order, stable); malformed files are skipped with a warning.
std::expected<std::vector<EnrollmentInfo>, VoiceError> list_enrollments(const gax_services::Services& s);
// A file that is already gone counts as removed.
std::expected<void, VoiceError> remove_enrollment(const gax_services::Services& s, std::string_view label);

// One voiceprint file at an explicit path.
std::expected<void, VoiceError> save_to(const gax_services::Services& s, const Enrollment& e,
                                        const std::filesystem::path& path);
std::expected<Enrollment, VoiceError> load_from(const gax_services::Services& s, const std::filesystem::path& path);

}  // namespace gax_voice

// The install check: a bundle's minimum host version and required capabilities against what this
// host offers; its optional capabilities the host lacks are reported, not refused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_manifest/manifest.hpp"
#include "gax_supervisor/errors.hpp"

namespace gax_supervisor {

// Semantic Versioning 2.0.0.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string text() const;      // canonical form, build metadata dropped
};
std::expected<Version, std::string> parse_version(std::string_view text);
// Semantic-version precedence (build metadata ignored).
int compare(const Version& a, const Version& b);

// Comma-separated comparators, all of which must hold; "*" alone has none.
struct Comparator {
  enum class Op : std::uint8_t { exact, greater, greater_eq, less, less_eq, tilde, caret, wildcard };
  Op op = Op::caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor, patch;
  std::vector<std::string> pre;
};
struct VersionReq {
  std::vector<Comparator> comparators;
  // A pre-release version matches only when it meets every comparator and some comparator names
  // its major.minor.patch with a pre-release of its own.
  bool matches(const Version& v) const;
};
std::expected<VersionReq, std::string> parse_requirement(std::string_view text);

struct HostCapabilities {
  std::string gax_version;
  gax_manifest::CapabilityMap capabilities;
  static HostCapabilities daemon_default(std::string version);
};

// The host version of this module.
inline constexpr std::string_view kHostVersion = "0.57.0-nightly.20261009";

// The missing optional (namespace, name) pairs, or the first failure.
std::expected<std::vector<std::pair<std::string, std::string>>, SupervisorError> install_check(
    const gax_manifest::AgentManifest& manifest, const HostCapabilities& host);

}  // namespace gax_supervisor

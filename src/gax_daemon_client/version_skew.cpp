#include "gax_daemon_client/version_skew.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {
namespace {

gax_base::ForkSafeMutex& g_exe_mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
std::optional<std::filesystem::path>& g_exe = *new std::optional<std::filesystem::path>();

std::filesystem::path process_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Paths that are not UTF-8 are shown with U+FFFD in place of each bad byte.
std::string display(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (text::valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n != 0 && i + n <= raw.size() && text::valid_utf8(std::string_view(raw).substr(i, n))) {
      out.append(raw, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<VersionTriple> semver_triple(std::string_view v) {
  v = v.substr(0, v.find_first_of("-+"));
  VersionTriple t{};
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
        return std::nullopt;
    }
    t[i] = n;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      v.remove_prefix(dot + 1);
    }
  }
  return t;
}

void set_client_executable(std::filesystem::path path) {
  std::lock_guard lk(g_exe_mu);
  if (!g_exe) g_exe = std::move(path);
}

std::optional<std::filesystem::path> client_executable() {
  std::lock_guard lk(g_exe_mu);
  return g_exe;
}

std::string version_skew_notice(std::string_view server_version) {
  auto recorded = client_executable();
  return version_skew_notice(server_version, recorded, recorded ? std::filesystem::path() : process_executable());
}

std::string version_skew_notice(std::string_view V, const std::optional<std::filesystem::path>& recorded,
                                const std::filesystem::path& process_exe) {
  using gax_proto::daemon::kClientVersion;
  // The daemon's word: only a plain version goes into the notice as is and
  // into advice to run; anything else is shown escaped, without advice.
  const bool plain = text::plain_version(V);
  auto mine = semver_triple(kClientVersion);
  auto theirs = semver_triple(V);
  std::string direction = "The versions differ — update whichever is behind.";
  bool daemon_behind = false;
  if (mine && theirs && *mine > *theirs) {
    direction = "Your GAX daemon is OLDER than the client — update/restart the daemon.";
    daemon_behind = true;
  } else if (mine && theirs && *mine < *theirs) {
    direction = "Your GAX client/CLI is OLDER than the daemon — update the client.";
  }
  std::string v = plain ? std::string(V) : std::string(kUnrecognisedVersion);
  std::string advice;
  if (!plain) {
    advice = "The daemon reported a version that is not a plain version number, so no update command is suggested.";
  } else if (daemon_behind) {
    advice =
        "Update the daemon to match: `gax update` for a standalone install, or GaxHost ▸ Check for Updates… if it "
        "runs from GaxHost.app, then `gax daemon restart`.";
  } else {
    std::filesystem::path exe = recorded ? *recorded : process_exe;
    std::string P = display(exe);
    auto fallback = [&] {
      return exe.empty() ? "Update the `gax-runtime` package to " + v + " in the environment that loaded this client."
                         : "Update the `gax-runtime` package in " + P + "'s environment to " + v + ".";
    };
    std::string stem_raw = exe.stem().native();
    if (stem_raw.empty() || !text::valid_utf8(stem_raw)) {
      advice = fallback();
    } else {
      std::string stem = gax_base::ascii_lower(stem_raw);
      if (stem.starts_with("python")) {
        if (recorded) {
          std::string Q = text::contains_space(P) ? "\"" + P + "\"" : P;
          advice = "This client was loaded by " + P + ". Update it there: `" + Q +
                   " -m pip install -U gax-runtime==" + v + "`.";
        } else {
          advice = "This client was loaded through " + P +
                   ", which may be the base interpreter behind the environment that actually holds the stale "
                   "`gax-runtime`. Run `python -m pip install -U gax-runtime==" +
                   v + "` using that environment's own interpreter — Python reports it as `sys.executable`.";
        }
      } else if (stem == "bun" || stem == "node" || stem == "deno" || stem == "electron") {
        advice = "This client was loaded by " + P + ". In the project that loaded it: `npm install gax-runtime@" + v +
                 "` (a `^0.x` range cannot cross a minor, so `npm update` is a no-op here).";
      } else if (stem == "gax" || stem == "gax-server") {
        std::error_code ec;
        auto canon = std::filesystem::canonical(exe, ec);
        if (ec) canon = exe;
        bool in_bundle = false;
        for (const auto& comp : canon) {
          const std::string& s = comp.native();
          if (text::valid_utf8(s) && s.size() >= 4 && s.ends_with(".app")) in_bundle = true;
        }
        advice = in_bundle
                     ? "This `gax` runs inside GaxHost.app, which Sparkle updates via GaxHost ▸ Check for Updates…; "
                       "that covers the bundle's `gax` + `gax-server` only, never an npm/PyPI `gax-runtime` client "
                       "living in some other environment (`gax doctor` lists the ones it can see)."
                     : "Run `gax update` to update this `gax` to " + v + ".";
      } else {
        advice = fallback();
      }
    }
  }
  return "⚠ GAX version skew: client is gax-runtime " + std::string(kClientVersion) + ", daemon is gax-server " + v +
         ". They share wire protocol v" + std::to_string(gax_proto::daemon::kWireProtocolVersion) +
         " so this connection works, but mismatched builds can behave unexpectedly (auth/login quirks, missing "
         "methods, changed defaults). " +
         direction + " " + advice + " Suppress this notice with GAX_NO_VERSION_WARNING=1.";
}

}  // namespace gax_daemon_client

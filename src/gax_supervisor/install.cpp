#include "gax_supervisor/install.hpp"

#include <algorithm>
#include <charconv>

namespace gax_supervisor {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::unexpected("unexpected character '" + std::string(1, c) + "' while parsing " + std::string(what));
  }
  if (s.size() > 1 && s.front() == '0') return std::unexpected("invalid leading zero in " + std::string(what));
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
  return v;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool numeric_rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = s.find('.', start);
    auto id = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (id.empty()) return std::unexpected(std::string("empty identifier segment in pre-release or build metadata"));
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::unexpected("unexpected character '" + std::string(1, c) + "' in pre-release or build metadata");
    }
    if (numeric_rules && is_digits(id) && id.size() > 1 && id.front() == '0')
      return std::unexpected(std::string("invalid leading zero in pre-release identifier"));
    out.emplace_back(id);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Splits "1.2.3-pre+build" into the core, the pre-release and whether build metadata was there.
struct Parts {
  std::string_view core, pre, build;
  bool has_pre = false, has_build = false;
};
Parts split(std::string_view text) {
  Parts p;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    p.build = text.substr(plus + 1);
    p.has_build = true;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    p.pre = text.substr(dash + 1);
    p.has_pre = true;
    text = text.substr(0, dash);
  }
  p.core = text;
  return p;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = is_digits(a[i]), nb = is_digits(b[i]);
    if (na && nb) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool wild(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

using Op = Comparator::Op;

bool matches_exact(const Comparator& c, const Version& v) {
  return v.major == c.major && (!c.minor || v.minor == *c.minor) && (!c.patch || v.patch == *c.patch) &&
         compare_pre(v.pre, c.pre) == 0;
}
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}
bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const auto minor = *c.minor;
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const auto patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}
bool matches_one(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::exact:
    case Op::wildcard: return matches_exact(c, v);
    case Op::greater: return matches_greater(c, v);
    case Op::greater_eq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::less: return matches_less(c, v);
    case Op::less_eq: return matches_exact(c, v) || matches_less(c, v);
    case Op::tilde: return matches_tilde(c, v);
    case Op::caret: return matches_caret(c, v);
  }
  return false;
}

std::expected<Comparator, std::string> parse_comparator(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  Comparator c;
  bool explicit_op = true;
  if (s.starts_with(">="))
    c.op = Op::greater_eq, s.remove_prefix(2);
  else if (s.starts_with("<="))
    c.op = Op::less_eq, s.remove_prefix(2);
  else if (s.starts_with(">"))
    c.op = Op::greater, s.remove_prefix(1);
  else if (s.starts_with("<"))
    c.op = Op::less, s.remove_prefix(1);
  else if (s.starts_with("="))
    c.op = Op::exact, s.remove_prefix(1);
  else if (s.starts_with("~"))
    c.op = Op::tilde, s.remove_prefix(1);
  else if (s.starts_with("^"))
    c.op = Op::caret, s.remove_prefix(1);
  else
    explicit_op = false;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("unexpected end of input while parsing major version number"));
  auto parts = split(s);
  std::vector<std::string_view> nums;
  std::size_t start = 0;
  while (true) {
    auto end = parts.core.find('.', start);
    nums.push_back(parts.core.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (nums.size() > 3) return std::unexpected(std::string("unexpected character '.' after patch version number"));
  static constexpr std::string_view names[] = {"major version number", "minor version number", "patch version number"};
  bool wildcard = false;
  for (std::size_t i = 0; i < nums.size(); ++i) {
    if (wild(nums[i])) {
      if (i == 0) return std::unexpected(std::string("unexpected wildcard in major version number"));
      if (explicit_op && c.op != Op::exact)
        return std::unexpected(std::string("wildcard req must not have an operator"));
      wildcard = true;
      continue;
    }
    if (wildcard) return std::unexpected(std::string("unexpected character after wildcard in version req"));
    auto n = number(nums[i], names[i]);
    if (!n) return std::unexpected(n.error());
    if (i == 0) c.major = *n;
    if (i == 1) c.minor = *n;
    if (i == 2) c.patch = *n;
  }
  if (wildcard && !explicit_op) c.op = Op::wildcard;
  if (parts.has_pre) {
    if (!c.patch) return std::unexpected(std::string("unexpected character '-' after minor version number"));
    auto pre = identifiers(parts.pre, true);
    if (!pre) return std::unexpected(pre.error());
    c.pre = std::move(*pre);
  }
  if (parts.has_build) {
    auto b = identifiers(parts.build, false);
    if (!b) return std::unexpected(b.error());
  }
  return c;
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  auto parts = split(text);
  Version v;
  std::size_t start = 0;
  static constexpr std::string_view names[] = {"major version number", "minor version number", "patch version number"};
  for (int i = 0; i < 3; ++i) {
    auto end = parts.core.find('.', start);
    if ((i < 2) != (end != std::string_view::npos))
      return std::unexpected(i < 2 ? "unexpected end of input while parsing " + std::string(names[i + 1])
                                   : std::string("unexpected character '.' after patch version number"));
    auto n = number(parts.core.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                    names[i]);
    if (!n) return std::unexpected(n.error());
    (i == 0 ? v.major : i == 1 ? v.minor : v.patch) = *n;
    start = end + 1;
  }
  if (parts.has_pre) {
    auto pre = identifiers(parts.pre, true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (parts.has_build) {
    auto b = identifiers(parts.build, false);
    if (!b) return std::unexpected(b.error());
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

std::expected<VersionReq, std::string> parse_requirement(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  VersionReq req;
  if (t == "*" || t == "x" || t == "X") return req;
  std::size_t start = 0;
  while (true) {
    auto end = t.find(',', start);
    auto c = parse_comparator(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!c) return std::unexpected(c.error());
    req.comparators.push_back(std::move(*c));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return req;
}

bool VersionReq::matches(const Version& v) const {
  for (const auto& c : comparators) {
    if (!matches_one(c, v)) return false;
  }
  if (v.pre.empty()) return true;
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
  });
}

HostCapabilities HostCapabilities::daemon_default(std::string version) {
  HostCapabilities h;
  h.gax_version = std::move(version);
  h.capabilities = {
      {"a2a", {"message_send", "task_subscribe"}},
      {"a2ui", {"render_report.subscribe", "render_report.emit", "patch_components.emit", "surface_subscribe"}},
      {"inference", {"text-generation", "embedding", "classification", "tool-use"}},
      {"storage", {"persistent-kv", "persistent-journal", "persistent-graph", "temporary"}},
  };
  return h;
}

std::expected<std::vector<std::pair<std::string, std::string>>, SupervisorError> install_check(
    const gax_manifest::AgentManifest& manifest, const HostCapabilities& host) {
  const std::string& id = manifest.agent.id;
  auto fail = [](std::string t) { return std::unexpected(SupervisorError::plain(std::move(t))); };
  if (manifest.runtime && manifest.runtime->gax_min_version) {
    const std::string& min = *manifest.runtime->gax_min_version;
    std::string_view trimmed = min;
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && is_ws(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_ws(trimmed.back())) trimmed.remove_suffix(1);
    std::expected<VersionReq, std::string> req;
    // A plain release minimum is met by a pre-release host of that release or later: the host's
    // nightly of 0.57.0 satisfies a bundle that needs 0.50.0.
    bool by_release_triple = false;
    if (auto v = parse_version(trimmed)) {
      req = parse_requirement(">=" + v->text());
      by_release_triple = v->pre.empty();
    } else {
      req = parse_requirement(min);
    }
    if (!req) return fail("agent `" + id + "` has invalid gax_min_version `" + min + "`: " + req.error());
    auto host_v = parse_version(host.gax_version);
    if (!host_v) return fail("host gax_version `" + host.gax_version + "` is not valid semver: " + host_v.error());
    Version compared = *host_v;
    if (by_release_triple) compared.pre.clear();
    if (!req->matches(compared))
      return fail("agent `" + id + "` requires gax `" + min + "` but host runtime is `" + host.gax_version + "`");
  }
  std::vector<std::pair<std::string, std::string>> missing;
  if (!manifest.capabilities) return missing;
  auto provides = [&](const std::string& ns, const std::string& name) {
    auto it = host.capabilities.find(ns);
    return it != host.capabilities.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
  };
  for (const auto& [ns, names] : manifest.capabilities->required) {
    for (const auto& name : names) {
      if (!provides(ns, name))
        return fail("agent `" + id + "` requires `" + ns + "." + name + "` but host does not provide it");
    }
  }
  for (const auto& [ns, names] : manifest.capabilities->optional) {
    for (const auto& name : names) {
      if (!provides(ns, name)) missing.emplace_back(ns, name);
    }
  }
  return missing;
}

}  // namespace gax_supervisor

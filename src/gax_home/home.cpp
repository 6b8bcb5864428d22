#include "gax_home/home.hpp"

namespace gax_home {
namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
    cp = (cp << 6) | (x & 0x3F);
  }
  return len;
}

// A home directory must be an absolute path; an empty or relative one would silently put the
// product home under whatever directory the process happens to run in.
bool usable_home(const std::optional<std::string>& home) { return home && !home->empty() && home->front() == '/'; }

}  // namespace

bool is_blank(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(value, i, cp);
    if (n == 0 || !is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

std::optional<std::filesystem::path> from_env_value(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

namespace {

// GAX_HOME is held to the rule of HOME: a relative value would put the
// product home (tokens, journals, secrets) under whatever directory the
// process runs in, so it is ignored like a blank one.
std::optional<std::filesystem::path> usable_override(const std::optional<std::string>& value) {
  auto p = from_env_value(value);
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> override_root(const Env& env) { return usable_override(env.get("GAX_HOME")); }

std::optional<std::filesystem::path> resolve(const std::optional<std::string>& override_value,
                                             const std::optional<std::string>& home) {
  if (auto p = usable_override(override_value)) return p;
  if (usable_home(home)) return std::filesystem::path(*home) / ".gax";
  return std::nullopt;
}

std::optional<std::filesystem::path> root(const Env& env) {
  std::optional<std::string> home = env.get("HOME");
  if (!usable_home(home)) home = env.get("USERPROFILE");
  return resolve(env.get("GAX_HOME"), home);
}

std::filesystem::path root_or_relative(const Env& env) {
  if (auto p = root(env)) return *p;
  return std::filesystem::path(".gax");
}

}  // namespace gax_home

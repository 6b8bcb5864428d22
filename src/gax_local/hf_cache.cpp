#include "gax_local/hf_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_local::hf_cache {

namespace fs = std::filesystem;

namespace {

// Empty counts as unset.
std::optional<std::string> var(const gax_home::Env& env, const std::string& name) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string expand_variables(std::string_view text, const gax_home::Env& env) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::string name;
    std::size_t end = 0;  // one past the reference
    if (i + 1 < text.size() && text[i + 1] == '{') {
      const auto close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      name = std::string(text.substr(i + 2, close - (i + 2)));
      end = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < text.size() && name_char(text[j])) ++j;
      name = std::string(text.substr(i + 1, j - (i + 1)));
      end = j;
    }
    std::optional<std::string> value;
    if (!name.empty()) value = var(env, name);
    if (value)
      out.append(*value);
    else
      out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::optional<fs::path> home_dir(const gax_home::Env& env) {
  std::optional<fs::path> home;
  if (auto h = var(env, "HOME")) {
    home = fs::path(*h);
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
      home = fs::path(res->pw_dir);
  }
  if (home && home->is_absolute()) return home;
  return std::nullopt;
}

fs::path expand(std::string_view text, const std::optional<fs::path>& home, const gax_home::Env& env) {
  std::string current(text);
  if (home && (text == "~" || text.starts_with("~/"))) {
    std::size_t k = 1;
    while (k < text.size() && (text[k] == '/' || text[k] == '\\')) ++k;
    const auto rest = text.substr(k);
    current = (rest.empty() ? *home : *home / std::string(rest)).string();
  }
  return fs::path(expand_variables(current, env));
}

fs::path absolute(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return path;
  return cwd / path;
}

fs::path resolve_home(const std::optional<fs::path>& home, const gax_home::Env& env) {
  if (auto h = var(env, "HF_HOME")) return expand(*h, home, env);
  fs::path base;
  if (auto x = var(env, "XDG_CACHE_HOME"))
    base = fs::path(*x);
  else
    base = (home ? *home : fs::path(".")) / ".cache";
  return expand((base / "huggingface").string(), home, env);
}

fs::path hub_dir(const gax_home::Env& env) {
  const auto home = home_dir(env);
  fs::path chosen;
  if (auto v = var(env, "HF_HUB_CACHE"))
    chosen = expand(*v, home, env);
  else if (auto w = var(env, "HUGGINGFACE_HUB_CACHE"))
    chosen = expand(*w, home, env);
  else
    chosen = resolve_home(home, env) / "hub";
  return hf_cache::absolute(chosen);
}

fs::path repo_dir_in(const fs::path& hub, std::string_view repo) {
  std::string name = "models--";
  for (char c : repo) {
    if (c == '/')
      name += "--";
    else
      name.push_back(c);
  }
  return hub / name;
}

fs::path repo_dir(const gax_home::Env& env, std::string_view repo) { return repo_dir_in(hub_dir(env), repo); }

HubSettings api(const gax_home::Env& env) {
  HubSettings s;
  s.cache = hub_dir(env);
  if (auto t = var(env, "HF_TOKEN")) {
    s.token = *t;
  } else {
    const auto home = home_dir(env);
    fs::path token_path;
    if (auto p = var(env, "HF_TOKEN_PATH"))
      token_path = hf_cache::absolute(expand(*p, home, env));
    else
      token_path = hf_cache::absolute(resolve_home(home, env)) / "token";
    std::ifstream in(token_path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      const auto trimmed = gax_base::trim_white_space(text);
      if (!trimmed.empty()) s.token = std::string(trimmed);
    }
  }
  if (auto e = var(env, "HF_ENDPOINT")) s.endpoint = *e;
  return s;
}

std::pair<std::string, std::string> child_cache_variable(const gax_home::Env& env) {
  return {"HF_HUB_CACHE", hub_dir(env).string()};
}

}  // namespace gax_local::hf_cache

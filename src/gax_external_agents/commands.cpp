#include "gax_external_agents/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include "gax_base/base64.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"

namespace gax_external_agents::runner {

namespace fs = std::filesystem;

namespace {

spdlog::logger& commands_log() { return *gax_base::logger(gax_base::log_target::external_agents_runner); }

bool blank(const std::optional<std::string>& v) { return !v || gax_base::is_blank(*v); }

std::string path_text(const fs::path& p) { return gax_base::utf8_lossy(p.native()); }

std::optional<std::string> read_whole(const fs::path& p, std::string* error = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (error) *error = "read error";
    return std::nullopt;
  }
  return data;
}

std::string commands_errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

TempPath& TempPath::operator=(TempPath&& o) noexcept {
  if (this != &o) {
    TempPath gone(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempPath::~TempPath() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<TempPath, std::string> make_temp_dir(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(commands_errno_text(errno));
  return TempPath(fs::path(templ));
}

std::string batch_mcp_url(std::string_view endpoint) {
  std::string url(endpoint);
  url += endpoint.find('?') != std::string_view::npos ? '&' : '?';
  url += "gax-mcp-mode=batch";
  return url;
}

std::expected<std::optional<TempPath>, InvokeError> write_mcp_config(const std::optional<std::string>& endpoint,
                                                                     const std::optional<std::string>& mcp_config_dir,
                                                                     const fs::path& default_dir) {
  if (!endpoint || endpoint->empty()) return std::optional<TempPath>{};
  std::string doc;
  {
    gax_json::Writer w(doc);
    w.begin_object();
    w.key("mcpServers");
    w.begin_object();
    w.key("gax");
    w.begin_object();
    w.key("type");
    w.string("http");
    w.key("url");
    w.string(batch_mcp_url(*endpoint));
    w.end_object();
    w.end_object();
    w.end_object();
  }
  fs::path dir = default_dir;
  if (mcp_config_dir) {
    dir = *mcp_config_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(InvokeError::setup("mcp config dir: " + ec.message()));
  }
  std::string templ = (dir / "gax-mcp-config-XXXXXX.json").native();
  const int fd = ::mkstemps(templ.data(), 5);
  if (fd < 0) return std::unexpected(InvokeError::setup("mcp config tempfile: " + commands_errno_text(errno)));
  TempPath file{fs::path(templ)};
  std::size_t off = 0;
  while (off < doc.size()) {
    const ssize_t n = ::write(fd, doc.data() + off, doc.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(InvokeError::setup("mcp config write: " + commands_errno_text(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::optional<TempPath>(std::move(file));
}

std::vector<std::string> build_claude_args(const InvokeOptions& o, const std::optional<fs::path>& mcp_file) {
  std::vector<std::string> a{"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"};
  if (!blank(o.model)) {
    a.push_back("--model");
    a.push_back(*o.model);
  }
  if (o.isolate_network) {
    a.insert(
        a.end(),
        {"--setting-sources", "project,local", "--permission-mode", "acceptEdits", "--strict-mcp-config",
         "--disallowedTools", "WebFetch", "WebSearch", "--settings",
         R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,"autoAllowBashIfSandboxed":true,"failIfUnavailable":true,"network":{"allowedDomains":[]}}})"});
  }
  if (o.allowed_tools) {
    std::string joined;
    for (std::size_t i = 0; i < o.allowed_tools->size(); ++i) {
      if (i) joined += ' ';
      joined += (*o.allowed_tools)[i];
    }
    a.push_back("--allowed-tools");
    a.push_back(std::move(joined));
  }
  if (o.max_turns) {
    a.push_back("--max-turns");
    a.push_back(std::to_string(*o.max_turns));
  }
  if (!o.isolate_network && mcp_file) {
    a.push_back("--mcp-config");
    a.push_back(path_text(*mcp_file));
  }
  return a;
}

std::vector<std::string> codex_personal_features_off() {
  static constexpr std::string_view kFeatures[] = {"apps",
                                                   "plugins",
                                                   "plugin_sharing",
                                                   "remote_plugin",
                                                   "browser_use",
                                                   "browser_use_external",
                                                   "browser_use_full_cdp_access",
                                                   "in_app_browser",
                                                   "computer_use",
                                                   "memories",
                                                   "multi_agent",
                                                   "image_generation"};
  std::vector<std::string> a;
  for (auto f : kFeatures) {
    a.push_back("-c");
    a.push_back("features." + std::string(f) + "=false");
  }
  return a;
}

std::vector<std::string> build_codex_args(const InvokeOptions& o, const std::optional<std::string>& mcp_endpoint) {
  std::vector<std::string> a{"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "workspace-write"};
  if (o.isolate_network) {
    a.insert(a.end(), {"--ignore-user-config", "-c", "web_search=\"disabled\"", "-c",
                       "sandbox_workspace_write.network_access=false"});
  } else if (o.isolate_config) {
    a.insert(a.end(), {"--ignore-user-config", "-c", "web_search=\"live\""});
  }
  if (o.isolate_network || o.isolate_config) {
    auto off = codex_personal_features_off();
    a.insert(a.end(), off.begin(), off.end());
  }
  if (!blank(o.model)) {
    a.push_back("-m");
    a.push_back(*o.model);
  }
  if (o.cwd) {
    a.push_back("--cd");
    a.push_back(gax_base::utf8_lossy(*o.cwd));
  }
  if (!o.isolate_network && !o.isolate_config && mcp_endpoint && !mcp_endpoint->empty()) {
    a.push_back("-c");
    a.push_back("mcp_servers.gax={type=\"http\",url=\"" + batch_mcp_url(*mcp_endpoint) + "\"}");
  }
  for (const auto& att : o.attachments) {
    if (image_within_size_cap(att.path)) {
      a.push_back("--image");
      a.push_back(gax_base::utf8_lossy(att.path));
    }
  }
  a.push_back("-");
  return a;
}

std::vector<std::string> build_gemini_args(const InvokeOptions& o, std::string_view task,
                                           const std::vector<std::string>& staged,
                                           const std::optional<std::string>& staging_dir) {
  std::string prompt(task);
  for (const auto& p : staged) {
    if (!prompt.empty()) prompt += ' ';
    prompt += '@';
    prompt += p;
  }
  std::vector<std::string> a{"-p", std::move(prompt), "--yolo"};
  if (!blank(o.model)) {
    a.push_back("-m");
    a.push_back(*o.model);
  }
  if (!staged.empty() && staging_dir) {
    a.push_back("--include-directories");
    a.push_back(*staging_dir);
  }
  return a;
}

std::vector<std::string> build_mini_swe_agent_args(const InvokeOptions& o, std::string_view task,
                                                   const fs::path& trajectory,
                                                   std::optional<std::uint64_t> timeout_secs) {
  std::vector<std::string> a{"--agent-class", "default", "-c", "mini.yaml"};
  if (o.max_turns && *o.max_turns != 0) {
    a.push_back("-c");
    a.push_back("agent.step_limit=" + std::to_string(*o.max_turns));
  }
  a.push_back("-c");
  a.push_back("agent.cost_limit=3");
  if (timeout_secs) {
    const std::uint64_t wall = *timeout_secs > 16 ? *timeout_secs - 15 : 1;
    a.push_back("-c");
    a.push_back("agent.wall_time_limit_seconds=" + std::to_string(wall));
  }
  if (!blank(o.model)) {
    a.push_back("-m");
    a.push_back(*o.model);
    std::string_view m = *o.model;
    while (!m.empty() && gax_base::starts_with_white_space(m)) {
      std::size_t pos = 0;
      gax_base::next_code_point(m, pos);
      m.remove_prefix(pos);
    }
    if (gax_base::ascii_lower(m).starts_with("openai/")) {
      a.push_back("--model-class");
      a.push_back("litellm_response");
    }
  }
  a.push_back("-o");
  a.push_back(path_text(trajectory));
  a.push_back("-t");
  a.push_back(std::string(task));
  return a;
}

bool image_within_size_cap(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode) && size <= kImageSizeCap) return true;
  if (size > kImageSizeCap) {
    commands_log().warn("image attachment exceeds size cap; skipping path={} bytes={}", path_text(p), size);
  }
  return false;
}

std::optional<ValidatedImage> read_validated_image(const fs::path& p) {
  if (!image_within_size_cap(p)) return std::nullopt;
  std::string err;
  auto bytes = read_whole(p, &err);
  if (!bytes) {
    commands_log().warn("skipping unreadable image attachment path={} error={}", path_text(p), err);
    return std::nullopt;
  }
  const std::string& b = *bytes;
  std::string type;
  if (b.size() >= 4 && b.compare(0, 4, "\x89PNG") == 0) {
    type = "image/png";
  } else if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    type = "image/jpeg";
  } else if (b.size() >= 6 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) {
    type = "image/gif";
  } else if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) {
    type = "image/webp";
  } else {
    commands_log().warn("attachment is not a recognized image (png/jpeg/gif/webp); skipping path={}", path_text(p));
    return std::nullopt;
  }
  return ValidatedImage{std::move(*bytes), std::move(type)};
}

std::pair<std::string, std::uint32_t> build_user_message(std::string_view task,
                                                         const std::vector<ImageAttachment>& attachments) {
  namespace json = boost::json;
  json::value content;
  std::uint32_t images = 0;
  if (attachments.empty()) {
    content = json::string(task);
  } else {
    json::array blocks;
    if (!task.empty()) blocks.push_back(json::object{{"type", "text"}, {"text", task}});
    for (const auto& att : attachments) {
      auto img = read_validated_image(att.path);
      if (!img) continue;
      blocks.push_back(json::object{{"type", "image"},
                                    {"source", json::object{{"type", "base64"},
                                                            {"media_type", img->media_type},
                                                            {"data", gax_base::base64_encode(img->bytes)}}}});
      ++images;
    }
    content = std::move(blocks);
  }
  json::value msg =
      json::object{{"type", "user"}, {"message", json::object{{"role", "user"}, {"content", std::move(content)}}}};
  std::string out;
  gax_json::Writer w(out);
  w.value(msg);  // keys of every object in byte order
  return {std::move(out), images};
}

StagedImages stage_gemini_images(const std::vector<ImageAttachment>& attachments, const fs::path& temp) {
  StagedImages s;
  if (attachments.empty()) return s;
  auto dir = make_temp_dir(temp, "gax-gemini-images-");
  if (!dir) {
    commands_log().warn("could not create temp dir for gemini images; sending text only error={}", dir.error());
    return s;
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    auto img = read_validated_image(attachments[i].path);
    if (!img) continue;
    const char* ext = img->media_type == "image/gif"    ? "gif"
                      : img->media_type == "image/jpeg" ? "jpg"
                      : img->media_type == "image/webp" ? "webp"
                                                        : "png";
    const fs::path target = dir->path() / ("img" + std::to_string(i) + "." + ext);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(img->bytes.data(), static_cast<std::streamsize>(img->bytes.size()));
    out.close();
    if (!out) {
      commands_log().warn("could not stage image for gemini; skipping path={} error={}", path_text(target),
                          std::strerror(errno));
      continue;
    }
    s.paths.push_back(path_text(target));
  }
  s.dir = std::move(*dir);
  return s;
}

std::expected<void, InvokeError> claude_sandbox_available(const gax_home::Env& env) {
  const auto path = env.get("PATH");
  if (path) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        struct stat st {};
        const fs::path candidate = fs::path(std::string(dir)) / "bwrap";
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(InvokeError::setup(
      "network isolation needs Claude Code's sandbox, which on Linux requires bubblewrap (`bwrap`) on PATH"));
}

std::expected<void, InvokeError> claude_isolation_auth(const gax_home::Env& env) {
  for (const char* k : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    auto v = env.get(k);
    if (v && !v->empty()) return {};
  }
  for (const char* k : {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
    auto v = env.get(k);
    if (!v || !gax_base::is_valid_utf8(*v)) continue;
    const std::string t = gax_base::ascii_lower(gax_base::trim_white_space(*v));
    if (t == "1" || t == "true" || t == "yes") return {};
  }
  return std::unexpected(InvokeError::setup(
      "network isolation runs Claude Code with an empty config directory, so it cannot use a Claude subscription "
      "login or an apiKeyHelper; set ANTHROPIC_API_KEY (or ANTHROPIC_AUTH_TOKEN, or select Bedrock/Vertex/Foundry "
      "with CLAUDE_CODE_USE_*) in the daemon's environment"));
}

std::expected<IsolatedCodexHome, InvokeError> IsolatedCodexHome::prepare(const gax_home::Env& env,
                                                                         const std::optional<fs::path>& home,
                                                                         const fs::path& temp) {
  auto dir = make_temp_dir(temp, "gax-codex-home-");
  if (!dir) return std::unexpected(InvokeError::setup("create an isolated CODEX_HOME: " + dir.error()));
  IsolatedCodexHome h;
  h.dir_ = std::move(*dir);  // removed on every failure below, with `h`
  if (auto key = env.get("CODEX_API_KEY"); key && !key->empty()) return h;
  std::optional<fs::path> source;
  if (auto ch = env.get("CODEX_HOME"); ch && !ch->empty()) {
    source = fs::path(*ch);
  } else if (home) {
    source = *home / ".codex";
  }
  struct stat st {};
  const fs::path auth = source ? *source / "auth.json" : fs::path();
  if (!source || ::stat(auth.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(InvokeError::setup(
        "isolation runs Codex with a fresh CODEX_HOME and carries over only its auth.json, but none was found (a "
        "login kept in the OS keyring cannot be carried over); set CODEX_API_KEY in the daemon's environment, or log "
        "in with file credential storage"));
  }
  std::string err;
  auto bytes = read_whole(auth, &err);
  if (!bytes) return std::unexpected(InvokeError::setup("read Codex login " + path_text(auth) + ": " + err));
  std::error_code ec;
  fs::create_symlink(auth, h.dir_.path() / "auth.json", ec);
  if (ec) return std::unexpected(InvokeError::setup("carry the Codex login into the isolated home: " + ec.message()));
  h.user_auth_ = auth;
  h.snapshot_ = std::move(*bytes);
  return h;
}

IsolatedCodexHome::~IsolatedCodexHome() {
  if (dir_.empty() || !user_auth_) return;
  const fs::path mine = dir_.path() / "auth.json";
  struct stat st {};
  if (::lstat(mine.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  auto refreshed = read_whole(mine);
  if (!refreshed || *refreshed == snapshot_) return;
  auto users = read_whole(*user_auth_);
  if (!users || *users != snapshot_) {
    commands_log().warn(
        "an isolated Codex run refreshed its login, but the user's login changed during the run; keeping the user's "
        "path={}",
        path_text(*user_auth_));
    return;
  }
  std::ofstream out(*user_auth_, std::ios::binary | std::ios::trunc);
  out.write(refreshed->data(), static_cast<std::streamsize>(refreshed->size()));
  out.close();
  if (!out) {
    commands_log().warn(
        "could not return a refreshed Codex login; run `codex login` if Codex reports an expired session "
        "path={} error={}",
        path_text(*user_auth_), std::strerror(errno));
  }
}

}  // namespace gax_external_agents::runner

#include "gax_personal/local.hpp"

#include <sstream>
#include <system_error>

#include <boost/json/array.hpp>

#include "gax_base/regular_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/availability.hpp"
#include "gax_personal/internal/json_reply.hpp"

namespace gax_personal {

namespace {

namespace fs = std::filesystem;
using Json = boost::json::value;

using internal::member;

using internal::listing;

std::optional<fs::path> home_dir(const gax_home::Env& env) {
  auto h = env.get("HOME");
  if (!h || h->empty()) return std::nullopt;
  return fs::path(*h);
}

// A file this backend reads: nothing when it is not there; a failure when it cannot be read
// (not a regular file, over `cap`, an I/O error, or a stop request).
std::expected<std::optional<std::string>, IntegrationError> read_capped(const fs::path& p, std::uint64_t cap,
                                                                        std::string_view what, std::stop_token stop) {
  auto text = gax_base::read_regular_file(p, {.max_bytes = cap, .follow_links = true, .stop = std::move(stop)});
  if (!text)
    return std::unexpected(IntegrationError{IntegrationError::Kind::backend,
                                            "cannot read " + std::string(what) + ": " + text.error().message()});
  return std::move(*text);
}

// The directory xdg-user-dirs gives `key` (DESKTOP, DOCUMENTS, DOWNLOAD) in the text of its file, or none.
std::optional<fs::path> xdg_user_dir(const gax_home::Env& env, std::string_view text, std::string_view key) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  const std::string var = "XDG_" + std::string(key) + "_DIR";
  std::optional<fs::path> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = gax_base::trim_ascii(line);
    if (l.empty() || l.front() == '#' || !l.starts_with(var) || l.substr(var.size()).substr(0, 1) != "=") continue;
    std::string_view v = l.substr(var.size() + 1);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    // Backslash escapes of the shell's double quotes.
    std::string value;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value += v[i];
    }
    fs::path dir;
    if (value == "$HOME" || value == "$HOME/") {
      found.reset();  // the home directory itself disables the entry
      continue;
    }
    if (value.starts_with("$HOME/"))
      dir = *home / value.substr(6);
    else if (value.starts_with('/'))
      dir = value;
    else
      continue;
    found = dir;
  }
  return found;
}

IntegrationError stopped() { return {IntegrationError::Kind::backend, "stopped before the end"}; }

}  // namespace

namespace apple {

std::optional<fs::path> config_dir(const gax_home::Env& env) {
  if (auto x = env.get("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto home = home_dir(env)) return *home / ".config";
  return std::nullopt;
}

void collect_chromium(const Json& node, std::string_view source, std::vector<Bookmark>& out, std::uint64_t limit) {
  if (out.size() >= limit) return;
  const Json* type = member(node, "type");
  if (type && type->is_string() && type->get_string() == "url") {
    const Json* url = member(node, "url");
    if (url && url->is_string()) {
      const Json* name = member(node, "name");
      std::string title = name && name->is_string() && !name->get_string().empty() ? std::string(name->get_string())
                                                                                   : std::string(url->get_string());
      out.push_back({std::move(title), std::string(url->get_string()), std::string(source)});
    }
    return;
  }
  const Json* children = member(node, "children");
  if (!children || !children->is_array()) return;
  for (const Json& c : children->get_array()) {
    collect_chromium(c, source, out, limit);
    if (out.size() >= limit) return;
  }
}

std::expected<boost::json::object, IntegrationError> bookmarks_list(const gax_home::Env& env, std::uint64_t limit,
                                                                    std::stop_token stop) {
  static constexpr std::pair<std::string_view, std::string_view> kBrowsers[] = {
      {"chrome", "google-chrome"},
      {"chromium", "chromium"},
      {"edge", "microsoft-edge"},
      {"brave", "BraveSoftware/Brave-Browser"}};
  std::vector<std::pair<std::string, fs::path>> files;
  if (auto config = config_dir(env))
    for (auto [label, dir] : kBrowsers) {
      std::error_code ec;
      fs::directory_iterator it(*config / dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return std::unexpected(stopped());
        std::error_code e2;
        if (!fs::is_directory(it->path(), e2)) continue;
        fs::path bookmarks = it->path() / "Bookmarks";
        if (!fs::exists(fs::symlink_status(bookmarks, e2))) continue;
        std::string name = gax_base::utf8_lossy(it->path().filename().string());
        files.emplace_back(name == "Default" ? std::string(label) : std::string(label) + ":" + name, bookmarks);
      }
    }
  if (files.empty()) return listing(Availability::pending(backend::chromium_bookmarks, kNoBookmarks), "bookmarks", {});

  std::vector<Bookmark> out;
  for (const auto& [source, path] : files) {
    if (out.size() >= limit) break;
    if (stop.stop_requested()) return std::unexpected(stopped());
    auto text = read_capped(path, kMaxBookmarksFileBytes, "a bookmarks file", stop);
    if (!text) return std::unexpected(std::move(text.error()));
    // Gone since it was listed: as if it had never been there.
    if (!*text) continue;
    // The browser writes titles as pages gave them: text that is not UTF-8 and lone surrogate
    // escapes read as U+FFFD rather than losing the whole file. The reader refuses nesting beyond
    // its limit: such a file is skipped like any malformed one.
    auto doc = gax_json::parse_peer(**text);
    if (!doc) continue;
    const Json* roots = member(*doc, "roots");
    if (!roots) continue;
    for (std::string_view root : {"bookmark_bar", "other", "synced"}) {
      if (out.size() >= limit) break;
      if (const Json* r = member(*roots, root)) collect_chromium(*r, source, out, limit);
    }
  }
  boost::json::array items;
  for (const auto& b : out) items.push_back(gax_json::to_value(b));
  return listing(Availability::answered(backend::chromium_bookmarks), "bookmarks", std::move(items));
}

std::expected<boost::json::object, IntegrationError> files_locations(const gax_home::Env& env, std::stop_token stop) {
  static constexpr std::tuple<std::string_view, std::string_view, std::string_view> kRows[] = {
      {"desktop", "Desktop", "DESKTOP"},
      {"documents", "Documents", "DOCUMENTS"},
      {"downloads", "Downloads", "DOWNLOAD"}};
  std::optional<std::string> user_dirs;
  if (auto config = config_dir(env); config && home_dir(env)) {
    auto text = read_capped(*config / "user-dirs.dirs", kMaxUserDirsFileBytes, "the user directories file", stop);
    if (!text) return std::unexpected(std::move(text.error()));
    user_dirs = std::move(*text);
  }
  boost::json::array items;
  bool any = false;
  for (auto [id, name, key] : kRows) {
    auto dir = user_dirs ? xdg_user_dir(env, *user_dirs, key) : std::nullopt;
    if (!dir) continue;
    std::error_code ec;
    auto st = fs::status(*dir, ec);
    bool exists = !ec && fs::exists(st);
    any = any || exists;
    items.push_back(gax_json::to_value(
        FileLocation{std::string(id), std::string(name), gax_base::utf8_lossy(dir->string()), exists}));
  }
  Availability a =
      any ? Availability::answered(backend::xdg_files) : Availability::pending(backend::xdg_files, kNoLocations);
  return listing(a, "locations", std::move(items));
}

boost::json::object keychain_status(SecretKeeper* keeper) {
  if (!keeper) return Availability::pending(backend::keychain, kNoKeychain).envelope();
  auto a = keeper->availability();
  if (a.available) return Availability::answered(backend::keychain).envelope();
  return Availability::pending(backend::keychain, a.reason.value_or(std::string(kNoKeychain))).envelope();
}

boost::json::object photos_albums() {
  return listing(Availability::pending(backend::photos_app, kPhotosReason), "albums", {});
}

}  // namespace apple

namespace messages {

boost::json::object list_services() {
  return listing(Availability::pending(backend::messages_app, kReason), "services", {});
}
boost::json::object list_chats() { return listing(Availability::pending(backend::messages_app, kReason), "chats", {}); }
boost::json::object read_messages() {
  return listing(Availability::pending(backend::messages_app, kReason), "messages", {});
}
boost::json::object send(const SendRequest&) {
  auto o = Availability::pending(backend::messages_app, kReason).envelope();
  o["sent"] = false;
  return o;
}

}  // namespace messages

}  // namespace gax_personal

using gax_json::field;
using gax_personal::apple::Bookmark;
using gax_personal::apple::FileLocation;
using MessagesSendRequest = gax_personal::messages::SendRequest;

GAX_JSON_RECORD(Bookmark, "Bookmark", field("title", &Bookmark::title), field("url", &Bookmark::url).write_null(),
                field("source", &Bookmark::source))
GAX_JSON_RECORD(FileLocation, "FileLocation", field("id", &FileLocation::id), field("name", &FileLocation::name),
                field("path", &FileLocation::path), field("exists", &FileLocation::exists))
GAX_JSON_RECORD(MessagesSendRequest, "SendRequest", field("recipient", &MessagesSendRequest::recipient),
                field("body", &MessagesSendRequest::body), field("service_id", &MessagesSendRequest::service_id),
                gax_json::count_extra_elements)

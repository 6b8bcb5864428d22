// Personal data found on this machine: Chromium-family browser bookmarks, the
// XDG user directories and the secret store's status; and the photo and chat
// answers, which are always pending on this platform.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_json/json.hpp"
#include "gax_personal/availability.hpp"
#include "gax_personal/secret_keeper.hpp"

namespace gax_home {
class Env;
}

namespace gax_personal::apple {

inline constexpr std::string_view kNoBookmarks = "No Chromium-based browser (Chrome, Edge, or Brave) bookmarks found.";
inline constexpr std::string_view kNoLocations = "No standard user file locations found.";
inline constexpr std::string_view kNoKeychain = "OS keychain is unavailable.";
inline constexpr std::string_view kPhotosReason = "This Apple integration is only modeled on macOS.";

struct Bookmark {
  std::string title;
  std::optional<std::string> url;
  std::string source;
};

struct FileLocation {
  std::string id;
  std::string name;
  std::string path;
  bool exists = false;
};

// The user's configuration directory: XDG_CONFIG_HOME when absolute, else HOME/.config.
std::optional<std::filesystem::path> config_dir(const gax_home::Env& env);

// Walks one bookmark node depth first, appending url nodes until `out` holds `limit`.
void collect_chromium(const boost::json::value& node, std::string_view source, std::vector<Bookmark>& out,
                      std::uint64_t limit);

// The largest "Bookmarks" file read, and the largest "user-dirs.dirs" (real ones hold a few
// hundred kilobytes at most, and about a kilobyte).
inline constexpr std::uint64_t kMaxBookmarksFileBytes = 8u << 20;
inline constexpr std::uint64_t kMaxUserDirsFileBytes = 1u << 20;

// A file these read that is not a regular file, is larger than its cap or cannot be read fails the
// call (a backend error naming the file), rather than answering as if it held nothing; a file read
// whole that is not UTF-8 JSON is skipped. `stop` ends the call between files and chunks of a file.
std::expected<boost::json::object, IntegrationError> bookmarks_list(const gax_home::Env& env, std::uint64_t limit,
                                                                    std::stop_token stop = {});
std::expected<boost::json::object, IntegrationError> files_locations(const gax_home::Env& env,
                                                                     std::stop_token stop = {});
// Null keeper: no store in this process.
boost::json::object keychain_status(SecretKeeper* keeper);
boost::json::object photos_albums();

}  // namespace gax_personal::apple

namespace gax_personal::messages {

inline constexpr std::string_view kReason =
    "Messages integration is only available through Messages.app automation on macOS.";

struct SendRequest {
  std::string recipient;
  std::string body;
  std::optional<std::string> service_id;
};

boost::json::object list_services();
boost::json::object list_chats();
boost::json::object read_messages();
boost::json::object send(const SendRequest& ignored);

}  // namespace gax_personal::messages

GAX_JSON_DECLARE(gax_personal::apple::Bookmark)
GAX_JSON_DECLARE(gax_personal::apple::FileLocation)
GAX_JSON_DECLARE(gax_personal::messages::SendRequest)

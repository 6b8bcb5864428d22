// The head of every personal-data answer: whether a backend answered, which
// one, and why not; the backend names; and the error of a facade call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace gax_personal {

namespace backend {
inline constexpr std::string_view msgraph = "msgraph";
inline constexpr std::string_view imap_smtp = "imap_smtp";
inline constexpr std::string_view eds = "eds";
inline constexpr std::string_view photos_app = "photos_app";
inline constexpr std::string_view messages_app = "messages_app";
inline constexpr std::string_view chromium_bookmarks = "chromium_bookmarks";
inline constexpr std::string_view xdg_files = "xdg_files";
inline constexpr std::string_view keychain = "keychain";
}  // namespace backend

struct Availability {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;  // null when the backend answered

  static Availability answered(std::string_view backend) { return {true, std::string(backend), std::nullopt}; }
  static Availability pending(std::string_view backend, std::string_view reason) {
    return {false, std::string(backend), std::string(reason)};
  }

  // The listing envelope's head: "available", "backend", "reason" (null when absent, never left out).
  boost::json::object envelope() const;
};

struct IntegrationError {
  enum class Kind { unavailable, backend, not_implemented };
  Kind kind = Kind::backend;
  std::string text;

  // "backend not available: ...", "integration backend error: ...", "not yet implemented: ...".
  std::string display() const;
  // The code the host sees: "unavailable", "backend", "not_implemented".
  std::string_view code() const;
};

}  // namespace gax_personal

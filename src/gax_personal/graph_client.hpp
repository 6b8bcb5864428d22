// The road to the user's Microsoft 365 data: whether Graph is configured,
// which bearer token to send (a configured token, else the kept sign-in,
// refreshed when it runs out, else a device-code sign-in whose tokens are
// kept for their lifetime), and how one Graph v1.0 request becomes a JSON
// value or a GraphError. Synchronous: each call blocks its thread.
//
// The Graph endpoint and the identity platform's address are settings
// (GAX_MSGRAPH_ENDPOINT, GAX_MSGRAPH_LOGIN_URL); a token is sent only over
// https, or over http to a loopback host. No text this code makes (errors,
// the kept record's name) ever holds a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_personal/secret_keeper.hpp"

namespace gax_base {
class Clock;
}
namespace gax_home {
class Env;
}
namespace gax_http {
class Client;
struct Request;
struct Response;
}  // namespace gax_http
namespace gax_services {
class HttpClientFactory;
}

namespace gax_personal::msgraph {

inline constexpr std::string_view kDefaultEndpoint = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kDefaultLoginUrl = "https://login.microsoftonline.com";
inline constexpr std::string_view kScope =
    "offline_access Contacts.Read Calendars.ReadWrite Mail.ReadWrite Mail.Send User.Read";
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
// At most this many pages per get_pages call, and no fetch once a walk's counter reaches the budget.
inline constexpr std::uint32_t kPagesPerCall = 5;
inline constexpr std::uint32_t kRequestBudget = 64;
// Where the device-code sign-in's tokens are kept.
inline constexpr std::string_view kKeptSignIn = "GAX_MSGRAPH_SIGN_IN";
// A token answer that gives no lifetime is trusted for this long.
inline constexpr std::chrono::seconds kAssumedLifetime{300};
// A kept access token is renewed this long before it runs out.
inline constexpr std::chrono::seconds kRenewBefore{60};
// A throttled request (429 or 503 with Retry-After) is tried this many times in all, waiting at
// most kLongestRetryAfter each time.
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::seconds kLongestRetryAfter{60};
// The largest reply body read.
inline constexpr std::size_t kMaxBody = 32u << 20;

struct GraphError {
  // invalid_id: an id that cannot name a Graph object, refused before anything is sent.
  enum class Kind { not_configured, auth, request, malformed, invalid_id };
  Kind kind = Kind::request;
  std::string detail;

  std::string display() const;
};

// The identity platform's answer to the device-code request.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string message;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 900;

  // None when "device_code" is not a text.
  static std::optional<DeviceCode> from(const boost::json::value& v);
};

// A granted access token with what the answer said of its renewal.
struct TokenGrant {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::chrono::seconds lifetime = kAssumedLifetime;

  // None when "access_token" is not a text.
  static std::optional<TokenGrant> from(const boost::json::value& v);
};

struct GraphContext {
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<gax_services::HttpClientFactory> http;
  // Configured tokens and the kept sign-in; null keeps the sign-in in this client only.
  std::shared_ptr<SecretKeeper> secrets;
  // Shows the device-code instruction to the user; empty writes it to standard error.
  std::function<void(std::string_view)> show;
  // Ends sleeps and transfers early (Ctrl-C).
  std::stop_token stop;
};

// The variable's value when it holds a character that is not White_Space, else none.
std::optional<std::string> non_empty_env(const gax_home::Env& env, const std::string& name);

// The first `max` characters (Unicode scalar values) and whether anything was cut; 0 means no limit.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t max);

// A failed request's detail: "{what} -> {status}: " then Graph's error code and message (and its
// request id), each cut short and with `secrets` (the call's tokens) and anything shaped like a
// credential taken out; the reply's size when the body is no Graph error object.
std::string failed_request_text(std::string_view what, int status, std::string_view body,
                                std::span<const std::string_view> secrets);

// An id quoted in a refusal is cut to this many characters.
inline constexpr std::size_t kIdExcerptChars = 64;

// Why `id` cannot name a Graph object, or none when it can: an id is not empty and holds no
// control character (U+0000-U+001F, U+007F-U+009F). `what` names it in the text ("event_id").
std::optional<std::string> id_refusal(std::string_view id, std::string_view what);

// `id` as one path segment of a Graph request (gax_base::percent_encode_segment), so that no id,
// a caller's or a reply's, can add a path step, climb out of its collection, start a query or a
// fragment; an invalid_id error for what id_refusal refuses.
std::expected<std::string, GraphError> id_segment(std::string_view id, std::string_view what);

// An https address, or an http one to a loopback host: the only addresses a token may go to.
bool token_safe_address(std::string_view url);

class GraphClient {
 public:
  explicit GraphClient(GraphContext ctx);
  ~GraphClient();
  GraphClient(const GraphClient&) = delete;
  GraphClient& operator=(const GraphClient&) = delete;

  // True when GAX_MSGRAPH_CLIENT_ID is set or a configured GAX_MSGRAPH_TOKEN is found.
  bool is_configured() const;

  // GET root + path; the body as JSON.
  std::expected<boost::json::value, GraphError> get(std::string_view path);
  // Any method, with an optional JSON body; none when the success body is blank.
  std::expected<std::optional<boost::json::value>, GraphError> request(std::string_view method, std::string_view path,
                                                                       const boost::json::value* body);
  // Follows "@odata.nextLink" on the same endpoint: at most kPagesPerCall pages, and none once
  // `counter` (the walk's request count, updated) reaches kRequestBudget.
  std::expected<std::vector<boost::json::value>, GraphError> get_pages(std::string_view first_path,
                                                                       std::uint32_t& counter);

  // The path of a page's "@odata.nextLink" when the link is on this very endpoint (the token goes
  // nowhere else); none for any other link or none at all.
  std::optional<std::string> next_path(const boost::json::value& page) const;

  // The interactive sign-in; the grant is returned, not kept (bearer() keeps it).
  std::expected<TokenGrant, GraphError> device_code_login();

  // The Graph endpoint in force (GAX_MSGRAPH_ENDPOINT, else the public one), checked.
  std::expected<std::string, GraphError> endpoint() const;

 private:
  struct Kept;
  // A kept sign-in's access token as this client sends it, and when it runs out (Unix seconds).
  struct Session {
    std::string access_token;
    std::int64_t expires_at = 0;
    std::optional<std::string> refresh_token;  // kept so that no error shows it
  };
  std::expected<std::string, GraphError> bearer(bool& kept_token);
  // GAX_MSGRAPH_TOKEN from the environment, else the keeper; the keeper is asked at most once in
  // the client's life, so a call's pages and retries send what its first request sent.
  std::optional<std::string> configured_token() const;
  std::optional<std::string> read_configured_token() const;
  std::expected<std::string, GraphError> login_url() const;
  std::string tenant() const;
  std::optional<Kept> load_kept();
  void keep(const TokenGrant& grant, const std::string& client_id);
  void forget_kept();
  std::optional<TokenGrant> refresh(const Kept& kept, const std::string& client_id);
  std::expected<gax_http::Response, std::string> exchange(gax_http::Request request);
  std::expected<gax_http::Response, std::string> post_form(
      const std::string& url, std::vector<std::pair<std::string_view, std::string_view>> fields);
  std::expected<gax_http::Response, GraphError> send_graph(std::string_view method, std::string_view path,
                                                           const boost::json::value* body, std::string_view what);
  bool sleep(std::chrono::seconds d);

  GraphContext ctx_;
  // A client serves one call (made for each operation), so a forked child never uses one whose
  // lock a thread of its parent held: a plain mutex. For the same reason what it read of the
  // keeper lasts one call and cannot go stale: the next call reads it again.
  mutable std::mutex mu_;
  std::shared_ptr<gax_http::Client> http_;                        // one client, so a walk's requests share a connection
  std::unique_ptr<Kept> kept_;                                    // the sign-in when no keeper holds it
  mutable std::optional<std::optional<std::string>> configured_;  // read once, on first need
  std::optional<Session> session_;                                // the kept sign-in this call sends, while it lasts
};

}  // namespace gax_personal::msgraph

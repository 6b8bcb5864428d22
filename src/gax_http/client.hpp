// The project's HTTP client, on libcurl. One `Client` serves many requests from many threads
// and keeps a few idle handles, so repeated calls to one server reuse its connections.
//
// Redirects are followed by this code, not by libcurl: every hop is shown to the request's
// redirect policy first, headers marked sensitive are dropped as soon as a hop leaves the
// origin, and only http and https are ever spoken. An address guard, when set, sees every
// address a connection is about to be opened to (after name resolution, so the address checked
// is the address used) and may refuse it. Every header is checked before anything is sent: a name
// that is not an HTTP token, or a name or value holding CR, LF or NUL, fails the request
// (ErrorKind::bad_header), so no value can add a header or a request of its own; so does a head
// longer than libcurl can send, with a text naming the header, not libcurl's "Out of memory". A
// stop request ends a transfer promptly wherever it waits (connecting, for a reply, in the middle
// of a body or an upload), not at libcurl's next progress call. Error texts carry the server's
// host and path at most, never a query string, user info or the value of a header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"

struct sockaddr;

namespace gax_home {
class Env;
}

namespace gax_http {

struct Header {
  std::string name;
  std::string value;
  // Never logged, never shown, and dropped when a redirect leaves the request's origin.
  bool sensitive = false;
};

// The limits of one client; a request may narrow them.
struct Limits {
  // From connecting until the whole body has been read, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Redirect hops followed before the request fails.
  int max_redirects = 10;
  // Bytes of the final body kept (or handed to the sink); 0: no cap.
  std::size_t max_body = 0;
  // From starting a connection until it is ready (TLS included); none: libcurl's own.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Where a client's TLS trust comes from.
enum class TrustRoots {
  system,        // the operating system's certificate store (the file and directory of `Trust`)
  builtin_only,  // only the public CA bundle compiled into the module
  none,          // no root at all: every TLS request fails verification
};

struct Trust {
  TrustRoots roots = TrustRoots::system;
  // The OS store's bundle file and hashed directory; none: the ones libcurl was built with.
  std::optional<std::string> store_file;
  std::optional<std::string> store_dir;
};

// The OS store as OpenSSL's variables name it in `env` (SSL_CERT_FILE, SSL_CERT_DIR; an empty
// value counts as unset).
Trust system_trust(const gax_home::Env& env);

// The public CA bundle compiled into the module (PEM), and how many certificates it holds.
std::string_view builtin_ca_bundle();
std::size_t builtin_ca_count();

// A parsed absolute http(s) address, as a redirect policy sees it.
struct Url {
  std::string text;        // the whole address
  std::string scheme;      // "http" or "https", lower case
  std::string host;        // lower case, IPv6 without brackets
  std::uint16_t port = 0;  // explicit or the scheme's default
  std::string path;        // path only, no query or fragment
};

// The most bytes of head libcurl sends in one request: the request line, the headers and the blank
// line after them, and a body under 64 KiB, which it writes in the same buffer. Past that it fails
// the request as "Out of memory"; the client refuses such a request itself first.
inline constexpr std::size_t kMaxRequestHead = 1024 * 1024 - 1;

// Why a header cannot be sent (the text names the header, never its value), or nullopt when it
// can: the name must be an HTTP token, the value must hold no CR, LF or NUL, and the header's line
// (name, ": ", value and CR LF) must fit in kMaxRequestHead. The client asks this of every header
// of every request before opening a connection, and then whether the whole head fits (the text
// then names the largest header, its size and the limit).
std::optional<std::string> header_fault(const Header& header);

// Parses an absolute http or https address; nullopt for anything else.
std::optional<Url> parse_url(std::string_view text);

// "scheme://host[:port]/path" of an address: what error texts and logs may show of it.
std::string redact_url(std::string_view text);

// True when both addresses have the same scheme, host and port.
bool same_origin(const Url& a, const Url& b);

enum class RedirectVerdict {
  follow,               // go on to the next hop
  follow_without_auth,  // go on, dropping every sensitive header
  stop,                 // do not follow: the 3xx reply is the final reply
  refuse,               // fail the request (ErrorKind::redirect_refused)
};

// Sees each redirect before it is followed.
using RedirectPolicy = std::function<RedirectVerdict(const Url& from, const Url& to)>;

// Refuses a connection: returns why (for the error text), or nullopt to allow it.
using AddressGuard = std::function<std::optional<std::string>(const sockaddr* address)>;

// Receives the final reply's body chunk by chunk as it arrives; false stops the transfer
// (ErrorKind::aborted). Called on the thread that runs the request.
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Optional narrowing of the client's limits for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_body;
  std::optional<int> max_redirects;
  RedirectPolicy on_redirect;  // empty: follow every redirect
  AddressGuard address_guard;  // empty: connect anywhere; set: fresh connections only
  BodySink on_body;            // empty: the body is collected into Response::body
  // Told once the final reply's headers have arrived, before its body is read (on the thread
  // that runs the request): a caller can bound the wait for the head and the body apart.
  std::function<void()> on_head;
  // A stop request ends the transfer at once, whatever it is waiting for (ErrorKind::aborted): the
  // wait for the peer is woken from the thread that requests the stop.
  std::stop_token stop;
};

struct Response {
  int status = 0;
  std::string url;              // the final address after redirects, as the client normalised it
  std::vector<Header> headers;  // the final reply's headers, in order
  std::string body;             // empty when a sink took it
  int redirects = 0;            // hops followed

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  setup,               // the client library could not be set up
  bad_url,             // not an absolute http or https address
  blocked_address,     // the address guard refused every address of the host
  connect,             // name resolution, connection or TLS failed
  timeout,             // the time limit struck
  too_many_redirects,  // more hops than allowed
  redirect_refused,    // the redirect policy refused a hop, or a hop left http(s)
  body_too_large,      // the body grew past the cap
  aborted,             // the sink or the stop token ended the transfer
  transfer,            // anything else on the wire (malformed reply, reset connection)
  bad_header,          // a header's name is not a token, its name or value holds CR, LF or NUL, or the
                       // request's head is longer than libcurl sends (kMaxRequestHead)
};

struct Error {
  ErrorKind kind = ErrorKind::transfer;
  // True when the final reply's headers had arrived before the failure (the body was being read).
  bool after_headers = false;
  std::string message;
};

// "401 Unauthorized"; a code without a standard reason gives its number alone, "599".
std::string status_text(int status);

// "a reply of 9 bytes": how an error or a log line tells a peer's reply body. The body of a token
// or a provider reply may carry credentials, so the size is told, never any of its text.
std::string reply_size_text(std::size_t bytes);

class Client {
 public:
  struct TrustSetup;  // the trust a client was built with, resolved

  explicit Client(Limits limits = {});
  Client(Limits limits, std::shared_ptr<const TrustSetup> trust);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Limits& limits() const { return limits_; }

  // Sends the request and waits for the whole reply, on the calling thread.
  std::expected<Response, Error> perform(const Request& request) const;

  // The same on the shared runtime's blocking pool. Cancelling the awaiting operation stops
  // the transfer as the request's stop token does, and the wait ends once it has.
  gax_async::Task<std::expected<Response, Error>> send(Request request) const;

  struct Pool;  // idle handles, kept for their open connections

 private:
  friend struct ClientTestAccess;
  Limits limits_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const TrustSetup> trust_;  // null: libcurl's defaults
};

// Builds a client, or says why libcurl cannot be set up.
std::expected<std::shared_ptr<Client>, Error> make_client(Limits limits = {});
// Builds a client with that trust. `system` checks first that the OS store can be loaded (the
// bundle file parses, the directory opens) and fails (ErrorKind::setup) naming what could not;
// `builtin_only` checks that the compiled-in bundle parses.
std::expected<std::shared_ptr<Client>, Error> make_client(Limits limits, const Trust& trust);

}  // namespace gax_http

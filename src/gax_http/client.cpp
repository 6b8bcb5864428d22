#include "gax_http/client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "gax_async/coro.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_http/internal/client_access.hpp"

namespace gax_http {
namespace {

constexpr std::size_t kIdleHandles = 8;

bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Replaces every address-like token ("scheme://...") of a library message by its redacted
// form, so a query string or user info never reaches an error text.
std::string scrub(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = text.find("://", i);
    if (at == std::string_view::npos) break;
    std::size_t start = at;
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    std::size_t end = at + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"')
      ++end;
    out.append(text.substr(i, start - i));
    out += redact_url(text.substr(start, end - start));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one hop share.
struct Transfer {
  const Request* request = nullptr;
  std::size_t max_body = 0;
  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;  // a final (non-1xx) header block has ended
  bool redirect = false;      // that block is a redirect we may follow: its body is discarded
  std::string body;
  std::size_t body_bytes = 0;
  bool too_large = false;
  bool sink_stopped = false;
  std::optional<std::string> guard_refusal;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers_done = false;
    t->redirect = false;
    const auto sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        t->status = t->status * 10 + (line[i] - '0');
    }
    return size * n;
  }
  if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      bool has_location = false;
      for (const auto& h : t->headers) has_location = has_location || gax_base::ascii_iequals(h.name, "location");
      t->redirect = is_redirect_status(t->status) && has_location;
      if (!t->redirect && t->request->on_head) t->request->on_head();
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value), false});
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->redirect) return len;  // a redirect's own body is not wanted
  if (t->max_body != 0 && t->body_bytes + len > t->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body_bytes += len;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, len))) {
      t->sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  t->body.append(data, len);
  return len;
}

// A stop wakes the wait in drive(); this ends a transfer that is busy inside libcurl meanwhile.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

// How a transfer on a multi handle ended.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool stopped = false;                      // the stop ended it before libcurl did
  std::optional<std::string> multi_failure;  // the multi interface itself failed
};

// The longest wait for the peer between two looks at the transfer; libcurl shortens it to its own
// next timer (the time limit, a connect phase), and a stop cuts it short by waking the multi.
constexpr int kPollMs = 1000;

// Runs the easy handle's transfer on its multi handle until it ends or `stop` asks. libcurl looks
// at a stop only at its progress calls, about once a second on an idle transfer; here the stop's
// callback wakes the multi's wait at once, from whichever thread requests it, and the transfer is
// taken off the multi (its connection closed) within a poll's return.
Outcome drive(CURLM* m, CURL* h, const std::stop_token& stop) {
  Outcome out;
  if (const CURLMcode added = curl_multi_add_handle(m, h); added != CURLM_OK) {
    out.multi_failure = std::string("the HTTP library cannot start the transfer: ") + curl_multi_strerror(added);
    return out;
  }
  {
    // Destroyed before the handle leaves the multi: once it is gone no wake-up is in flight.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) {
        out.stopped = true;
        break;
      }
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        out.multi_failure = std::string("the HTTP library failed: ") + curl_multi_strerror(mc);
        break;
      }
      bool done = false;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          out.code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (running == 0) {
        out.multi_failure = std::string("the HTTP library ended the transfer without a result");
        break;
      }
      if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, kPollMs, nullptr); mc != CURLM_OK) {
        out.multi_failure = std::string("the HTTP library failed: ") + curl_multi_strerror(mc);
        break;
      }
    }
  }
  curl_multi_remove_handle(m, h);
  return out;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->request->address_guard) {
    if (auto why = t->request->address_guard(&address->addr)) {
      t->guard_refusal = std::move(*why);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

Error make_error(ErrorKind kind, std::string message, bool after_headers = false) {
  return Error{kind, after_headers, std::move(message)};
}

// RFC 9110's tchar.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) && u < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The bytes a header takes in the request's head: "Name: value" and CR LF.
std::size_t header_bytes(const Header& h) { return h.name.size() + 2 + h.value.size() + 2; }

std::string head_limit_text() {
  return "more than the " + std::to_string(kMaxRequestHead) + " bytes libcurl can send as a request's head";
}

}  // namespace

std::optional<std::string> header_fault(const Header& header) {
  const std::string_view name = header.name;
  if (name.empty()) return std::string("a header with an empty name cannot be sent");
  if (!std::all_of(name.begin(), name.end(), is_token_char))
    // The name is not shown whole: it may be a value put in the wrong place.
    return "header name " + gax_base::debug_quoted(gax_base::excerpt(name, 64)) + " is not an HTTP token";
  // A line break would end the header and start another (or a request of its own); curl stops a
  // header at a NUL. The value is never quoted: it is often a credential.
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return "header " + std::string(name) + " holds a line break or a NUL character; nothing was sent";
  // libcurl would fail it as "Out of memory", which names neither the header nor the cause.
  if (const auto bytes = header_bytes(header); bytes > kMaxRequestHead)
    return "header " + gax_base::excerpt(name, 64) + " takes " + std::to_string(bytes) + " bytes, " +
           head_limit_text() + "; nothing was sent";
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  Url u;
  u.text = std::string(text);
  u.scheme = gax_base::ascii_lower(r->scheme());
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  if (!r->has_authority()) return std::nullopt;
  u.host = gax_base::ascii_lower(r->encoded_host_address());
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  if (u.host.empty()) return std::nullopt;
  if (r->has_port()) {
    if (r->port().empty()) {
      u.port = u.scheme == "https" ? 443 : 80;
    } else {
      const auto p = r->port_number();
      if (p == 0) return std::nullopt;
      u.port = p;
    }
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  u.path = std::string(r->encoded_path());
  return u;
}

std::string redact_url(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r || !r->has_scheme() || !r->has_authority()) {
    // Not an address we can take apart: keep what precedes a query or fragment at most.
    const auto cut = text.find_first_of("?#@");
    return std::string(text.substr(0, cut));
  }
  std::string out = std::string(r->scheme()) + "://" + std::string(r->encoded_host_and_port());
  out += std::string(r->encoded_path());
  return out;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (gax_base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// A pooled transfer slot: an easy handle and the multi handle it always runs on. The multi keeps the
// open connections (and the easy handle its TLS sessions), so a slot taken again reuses both, and
// a stop can wake the multi's wait for the peer from any thread.
struct Slot {
  Multi multi;
  Handle easy;
};

struct Client::Pool {
  // A client made before a fork may be used in the child: its lock fails there at once if the
  // parent's threads held it at the fork.
  gax_base::ForkAwareMutex mutex;
  std::vector<Slot> idle;
  // The fork generation the idle slots belong to. Their open connections are the parent's
  // sockets too: a child never sends on them, nor closes them (a TLS close would end the
  // parent's session), so it leaves them as they are and opens its own.
  std::uint64_t generation = gax_base::fork_generation();

  // A slot, or one with null handles when libcurl cannot make them.
  Slot take() {
    {
      std::lock_guard lock(mutex);
      if (generation != gax_base::fork_generation()) {
        new std::vector<Slot>(std::move(idle));  // leaked on purpose
        idle.clear();
        generation = gax_base::fork_generation();
      }
      if (!idle.empty()) {
        Slot s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    Slot s{Multi(curl_multi_init()), Handle(curl_easy_init())};
    if (!s.multi || !s.easy) return Slot{};
    return s;
  }
  void give_back(Slot s) {
    // The options point into the finished request's frame (error buffer, callback data); a
    // reset drops them and keeps the handle's open connections.
    curl_easy_reset(s.easy.get());
    std::lock_guard lock(mutex);
    if (generation == gax_base::fork_generation() && idle.size() < kIdleHandles) idle.push_back(std::move(s));
  }
};

namespace {

std::expected<Response, Error> perform_with(const Limits& limits, Client::Pool& pool, const Client::TrustSetup* trust,
                                            const Request& request);

}  // namespace

struct Client::TrustSetup {
  TrustRoots roots = TrustRoots::system;
  std::optional<std::string> file;  // system: the bundle file handed to libcurl
  std::optional<std::string> dir;   // system: the hashed directory handed to libcurl
};

gax_base::ForkAwareMutex& ClientTestAccess::pool_lock(const Client& client) { return client.pool_->mutex; }

Client::Client(Limits limits) : limits_(limits), pool_(std::make_shared<Pool>()) {}
Client::Client(Limits limits, std::shared_ptr<const TrustSetup> trust)
    : limits_(limits), pool_(std::make_shared<Pool>()), trust_(std::move(trust)) {}
Client::~Client() = default;

std::expected<Response, Error> Client::perform(const Request& request) const {
  return perform_with(limits_, *pool_, trust_.get(), request);
}

gax_async::Task<std::expected<Response, Error>> Client::send(Request request) const {
  // The transfer stops as soon as the caller's token or the wait's own (a cancelled wait) asks;
  // the wait ends once it has.
  auto job = [limits = limits_, pool = pool_, trust = trust_,
              request = std::move(request)](std::stop_token wait) mutable {
    std::stop_source either;
    std::stop_callback from_caller(request.stop, [&either] { either.request_stop(); });
    std::stop_callback from_wait(wait, [&either] { either.request_stop(); });
    request.stop = either.get_token();
    return perform_with(limits, *pool, trust.get(), request);
  };
  co_return co_await gax_async::spawn_blocking(std::move(job));
}

std::expected<std::shared_ptr<Client>, Error> make_client(Limits limits) {
  if (!global_init_ok()) return std::unexpected(make_error(ErrorKind::setup, "the HTTP library cannot be initialised"));
  Handle probe(curl_easy_init());
  if (!probe) return std::unexpected(make_error(ErrorKind::setup, "the HTTP library cannot make a handle"));
  auto client = std::make_shared<Client>(limits);
  return client;
}

Trust system_trust(const gax_home::Env& env) {
  Trust t;
  auto named = [&env](const char* name) -> std::optional<std::string> {
    auto v = env.get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  t.store_file = named("SSL_CERT_FILE");
  t.store_dir = named("SSL_CERT_DIR");
  return t;
}

namespace {

// The CA locations libcurl was built with (none where it has none).
struct DefaultStore {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};

const DefaultStore& default_store() {
  static const DefaultStore& store = *new DefaultStore([] {
    DefaultStore d;
    if (!global_init_ok()) return d;
    Handle h(curl_easy_init());
    if (!h) return d;
    char* text = nullptr;
    if (curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr && *text != '\0')
      d.file = text;
    text = nullptr;
    if (curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr && *text != '\0')
      d.dir = text;
    return d;
  }());
  return store;
}

// OpenSSL's reason for the last failure on this thread, its queue cleared.
std::string openssl_reason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Loads the bundle file the way libcurl's TLS layer will; empty when it can be used.
std::optional<std::string> check_store_file(const std::string& file) {
  if (std::FILE* f = std::fopen(file.c_str(), "rb"); f != nullptr) {
    std::fclose(f);
  } else {
    return "cannot load CA certificates from " + file + ": " + std::strerror(errno);
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return "cannot load CA certificates from " + file + ": out of memory";
  const bool ok = X509_STORE_load_file(store, file.c_str()) == 1;
  X509_STORE_free(store);
  if (!ok) return "cannot load CA certificates from " + file + ": " + openssl_reason("not a certificate bundle");
  return std::nullopt;
}

std::optional<std::string> check_store_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "cannot open the CA certificate directory " + dir + ": " + std::strerror(errno);
  ::closedir(d);
  return std::nullopt;
}

bool is_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

}  // namespace

std::size_t builtin_ca_count() {
  static const std::size_t count = [] {
    const auto pem = builtin_ca_bundle();
    if (pem.empty()) return std::size_t{0};
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return std::size_t{0};
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::size_t n = 0;
    if (infos != nullptr) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++n;
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    return n;
  }();
  return count;
}

std::expected<std::shared_ptr<Client>, Error> make_client(Limits limits, const Trust& trust) {
  if (!global_init_ok()) return std::unexpected(make_error(ErrorKind::setup, "the HTTP library cannot be initialised"));
  auto setup = std::make_shared<Client::TrustSetup>();
  setup->roots = trust.roots;
  switch (trust.roots) {
    case TrustRoots::system: {
      // A variable names the store in place of the built-in location, as OpenSSL's own lookup does;
      // a location that fails to load is an error, where libcurl would fail every request on it.
      const auto& fallback = default_store();
      setup->file = trust.store_file ? trust.store_file : fallback.file;
      if (trust.store_dir) {
        setup->dir = trust.store_dir;
        if (auto why = check_store_dir(*setup->dir)) return std::unexpected(make_error(ErrorKind::setup, *why));
      } else if (fallback.dir && is_directory(*fallback.dir)) {
        setup->dir = fallback.dir;
      }
      if (setup->file) {
        if (auto why = check_store_file(*setup->file)) return std::unexpected(make_error(ErrorKind::setup, *why));
      }
      if (!setup->file && !setup->dir)
        return std::unexpected(make_error(ErrorKind::setup, "no OS certificate store is configured"));
      break;
    }
    case TrustRoots::builtin_only:
      if (builtin_ca_count() == 0)
        return std::unexpected(make_error(ErrorKind::setup, "the built-in CA bundle holds no usable certificate"));
      break;
    case TrustRoots::none: break;
  }
  Handle probe(curl_easy_init());
  if (!probe) return std::unexpected(make_error(ErrorKind::setup, "the HTTP library cannot make a handle"));
  return std::make_shared<Client>(limits, std::move(setup));
}

namespace {

// The roots a handle trusts, set anew on every hop (a pooled handle was reset). Without a setup the
// handle keeps libcurl's defaults.
void apply_trust(CURL* h, const Client::TrustSetup* trust) {
  if (trust == nullptr) return;
  switch (trust->roots) {
    case TrustRoots::system:
      curl_easy_setopt(h, CURLOPT_CAINFO, trust->file ? trust->file->c_str() : nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, trust->dir ? trust->dir->c_str() : nullptr);
      break;
    case TrustRoots::builtin_only: {
      // The bundle lives as long as the process: libcurl reads it in place.
      const auto pem = builtin_ca_bundle();
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      break;
    }
    case TrustRoots::none:
      curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      break;
  }
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& h) { return gax_base::ascii_iequals(h.name, name); });
}

bool sends_body(std::string_view method) { return method != "GET" && method != "HEAD"; }

// Bodies smaller than this go out in the head's buffer (libcurl's MAX_INITIAL_POST_SIZE).
constexpr std::size_t kInlineBodyBelow = 64 * 1024;

// The bytes of head libcurl writes for this hop, as perform_with sets it up: the request line, the
// lines libcurl adds unless the caller's headers give them (Host, Accept, a body's Content-Type and
// Content-Length, a login taken from the address), every header, the blank line, and a small body.
// A default port or dot segments in the address make libcurl's head a little shorter, never longer.
std::size_t request_head_bytes(const Url& url, std::string_view method, const std::vector<Header>& headers,
                               std::size_t body) {
  const auto r = boost::urls::parse_uri(url.text);  // it parsed once already
  std::size_t n = 0;
  const std::size_t path = r->encoded_path().empty() ? 1 : r->encoded_path().size();
  const std::size_t query = r->has_query() ? 1 + r->encoded_query().size() : 0;
  n += method.size() + 1 + path + query + std::string_view(" HTTP/1.1\r\n").size();
  if (!has_header(headers, "host")) n += std::string_view("Host: \r\n").size() + r->encoded_host_and_port().size();
  if (!has_header(headers, "accept")) n += std::string_view("Accept: */*\r\n").size();
  if (r->has_userinfo() && !has_header(headers, "authorization"))
    n += std::string_view("Authorization: Basic \r\n").size() + 4 * ((r->encoded_userinfo().size() + 2) / 3);
  if (sends_body(method)) {
    if (!has_header(headers, "content-length"))
      n += std::string_view("Content-Length: \r\n").size() + std::to_string(body).size();
    if (!has_header(headers, "content-type"))
      n += std::string_view("Content-Type: application/x-www-form-urlencoded\r\n").size();
    if (body < kInlineBodyBelow) n += body;
  }
  for (const auto& h : headers) n += header_bytes(h);
  return n + 2;
}

// Why this hop's head is longer than libcurl sends, naming its largest header, or nullopt.
std::optional<std::string> head_fault(const Url& url, const Request& hop, std::string_view outcome) {
  const std::size_t total = request_head_bytes(url, hop.method, hop.headers, hop.body.size());
  if (total <= kMaxRequestHead) return std::nullopt;
  const Header* largest = nullptr;
  for (const auto& h : hop.headers)
    if (largest == nullptr || header_bytes(h) > header_bytes(*largest)) largest = &h;
  if (largest == nullptr)
    return "the request's head takes " + std::to_string(total) + " bytes, " + head_limit_text() + "; " +
           std::string(outcome);
  const std::size_t bytes = header_bytes(*largest);
  return "header " + gax_base::excerpt(largest->name, 64) + " takes " + std::to_string(bytes) +
         " bytes, which with the rest of the request (" + std::to_string(total - bytes) + " bytes) is " +
         head_limit_text() + "; " + std::string(outcome);
}

std::expected<Response, Error> perform_with(const Limits& limits, Client::Pool& pool, const Client::TrustSetup* trust,
                                            const Request& request) {
  if (!global_init_ok()) return std::unexpected(make_error(ErrorKind::setup, "the HTTP library cannot be initialised"));
  const auto timeout = request.timeout.value_or(limits.timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int max_redirects = request.max_redirects.value_or(limits.max_redirects);
  const std::size_t max_body = request.max_body.value_or(limits.max_body);

  auto current = parse_url(request.url);
  if (!current) return std::unexpected(make_error(ErrorKind::bad_url, "not an absolute http or https URL"));
  // Before any connection: a redirect hop only drops headers, so this covers the whole chain.
  for (const auto& hd : request.headers)
    if (auto why = header_fault(hd)) return std::unexpected(make_error(ErrorKind::bad_header, std::move(*why)));

  // The hop's request: method, body and headers may change along the redirect chain.
  Request hop_request;
  hop_request.method = request.method;
  hop_request.headers = request.headers;
  hop_request.body = request.body;
  hop_request.on_body = request.on_body;
  hop_request.on_head = request.on_head;
  hop_request.address_guard = request.address_guard;
  hop_request.stop = request.stop;

  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          make_error(ErrorKind::timeout, "request timed out after " + std::to_string(timeout.count()) + " ms"));

    // A redirect may lengthen the address: each hop's head is measured before it is sent.
    if (auto why =
            head_fault(*current, hop_request, redirects == 0 ? "nothing was sent" : "the redirect was not followed"))
      return std::unexpected(make_error(ErrorKind::bad_header, std::move(*why)));

    Slot slot;
    try {
      slot = pool.take();
    } catch (const gax_base::HeldAcrossFork& e) {
      // A forked child's client whose pool a thread of the parent held at the fork.
      return std::unexpected(make_error(ErrorKind::setup, e.what()));
    }
    if (!slot.easy) return std::unexpected(make_error(ErrorKind::setup, "the HTTP library cannot make a handle"));
    CURL* h = slot.easy.get();
    curl_easy_reset(h);

    Transfer t;
    t.request = &hop_request;
    t.max_body = max_body;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    curl_easy_setopt(h, CURLOPT_URL, current->text.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (limits.connect_timeout)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, limits.connect_timeout->count())));
    apply_trust(h, trust);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (hop_request.address_guard) {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
      // A pooled connection was checked by nobody: guarded requests open their own and keep none.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      // A proxy would connect on our behalf to addresses the guard never sees.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (hop_request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop_request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (hop_request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_request.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop_request.body.data());
    }
    curl_slist* list = nullptr;
    for (const auto& hd : hop_request.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> list_owner(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    const Outcome outcome = drive(slot.multi.get(), h, hop_request.stop);
    const CURLcode code = outcome.code;

    if (outcome.stopped) {
      const bool after = t.headers_done && !t.redirect;
      pool.give_back(std::move(slot));
      return std::unexpected(make_error(ErrorKind::aborted, "request cancelled", after));
    }
    if (outcome.multi_failure) {
      pool.give_back(std::move(slot));
      return std::unexpected(make_error(ErrorKind::transfer, *outcome.multi_failure, t.headers_done && !t.redirect));
    }
    if (code != CURLE_OK) {
      const bool after = t.headers_done && !t.redirect;
      std::string lib = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
      lib = scrub(lib);
      pool.give_back(std::move(slot));
      if (t.too_large)
        return std::unexpected(
            make_error(ErrorKind::body_too_large, "body larger than " + std::to_string(max_body) + " bytes", after));
      if (t.sink_stopped)
        return std::unexpected(make_error(ErrorKind::aborted, "transfer stopped by the reader", after));
      if (code == CURLE_ABORTED_BY_CALLBACK)
        return std::unexpected(make_error(ErrorKind::aborted, "request cancelled", after));
      if (t.guard_refusal && code == CURLE_COULDNT_CONNECT)
        return std::unexpected(
            make_error(ErrorKind::blocked_address, "connection refused by policy: " + *t.guard_refusal));
      if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(make_error(ErrorKind::timeout, lib, after));
      if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY ||
          code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CERTPROBLEM ||
          code == CURLE_SSL_CACERT_BADFILE)
        return std::unexpected(make_error(ErrorKind::connect, lib));
      if (code == CURLE_URL_MALFORMAT) return std::unexpected(make_error(ErrorKind::bad_url, lib));
      return std::unexpected(make_error(ErrorKind::transfer, lib, after));
    }

    if (t.redirect) {
      std::string location;
      for (const auto& hd : t.headers)
        if (gax_base::ascii_iequals(hd.name, "location")) {
          location = hd.value;
          break;
        }
      pool.give_back(std::move(slot));
      auto base = boost::urls::parse_uri(current->text);
      auto ref = boost::urls::parse_uri_reference(location);
      std::optional<Url> next;
      if (base && ref) {
        boost::urls::url resolved;
        if (boost::urls::resolve(*base, *ref, resolved)) {
          resolved.remove_fragment();
          next = parse_url(resolved.buffer());
        }
      }
      if (!next)
        return std::unexpected(
            make_error(ErrorKind::redirect_refused, "redirect to an address that is not http or https refused"));
      RedirectVerdict verdict = request.on_redirect ? request.on_redirect(*current, *next) : RedirectVerdict::follow;
      if (verdict == RedirectVerdict::refuse)
        return std::unexpected(
            make_error(ErrorKind::redirect_refused, "redirect to " + redact_url(next->text) + " refused"));
      if (verdict == RedirectVerdict::stop) {
        Response r;
        r.status = t.status;
        r.url = current->text;
        r.headers = std::move(t.headers);
        r.redirects = redirects;
        return r;
      }
      if (redirects >= max_redirects)
        return std::unexpected(make_error(ErrorKind::too_many_redirects,
                                          "too many redirects (more than " + std::to_string(max_redirects) + ")"));
      if (verdict == RedirectVerdict::follow_without_auth || !same_origin(*current, *next)) {
        std::erase_if(hop_request.headers, [](const Header& hd) { return hd.sensitive; });
      }
      const bool to_get = t.status == 303 ? hop_request.method != "HEAD"
                                          : ((t.status == 301 || t.status == 302) && hop_request.method == "POST");
      if (to_get) {
        hop_request.method = "GET";
        hop_request.body.clear();
        std::erase_if(hop_request.headers, [](const Header& hd) {
          return gax_base::ascii_iequals(hd.name, "content-type") || gax_base::ascii_iequals(hd.name, "content-length");
        });
      }
      current = std::move(next);
      continue;
    }

    Response r;
    r.status = t.status;
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    r.url = effective != nullptr ? std::string(effective) : current->text;
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    r.redirects = redirects;
    pool.give_back(std::move(slot));
    return r;
  }
}

}  // namespace

}  // namespace gax_http

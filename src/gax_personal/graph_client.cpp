#include "gax_personal/graph_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"
#include "gax_services/services.hpp"

namespace gax_personal::msgraph {

namespace {

using Json = boost::json::value;

// A service's reply: read by Boost.JSON's own parser, several times faster than the strict
// record reader on the large pages a walk fetches (nesting beyond its depth limit is an error).
// Pages quote mail and events from anyone, lone surrogate escapes and all: read mended, so one
// such message does not fail the whole page.
std::expected<Json, std::string> parse_reply(std::string_view body) { return gax_json::parse_lenient(body); }

GraphError not_configured() { return {GraphError::Kind::not_configured, {}}; }
GraphError auth(std::string d) { return {GraphError::Kind::auth, std::move(d)}; }
GraphError request_error(std::string d) { return {GraphError::Kind::request, std::move(d)}; }
GraphError malformed(std::string d) { return {GraphError::Kind::malformed, std::move(d)}; }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// How an error tells a reply that fails to read: by its size, never its text (a success reply
// carries tokens).
std::string sized(std::string_view body) { return " (" + gax_http::reply_size_text(body.size()) + ")"; }

// The device flow's refusals an error may name: the service's own word only when it is one of
// these, since anything else in the reply is quoted by no error.
std::string device_flow_refusal(std::string_view code) {
  static constexpr std::string_view kKnown[] = {"authorization_declined", "access_denied",      "expired_token",
                                                "bad_verification_code",  "invalid_grant",      "invalid_client",
                                                "invalid_request",        "unauthorized_client"};
  for (auto k : kKnown)
    if (code == k) return std::string(k);
  return "the sign-in was refused";
}

// Delta-seconds of a Retry-After header; none for a date or anything else.
std::optional<std::chrono::seconds> retry_after(const gax_http::Response& r) {
  auto h = r.header("Retry-After");
  if (!h) return std::nullopt;
  std::string_view t = gax_base::trim_ascii(*h);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return std::chrono::seconds(std::min<std::uint64_t>(n, kLongestRetryAfter.count()));
}

}  // namespace

std::string GraphError::display() const {
  switch (kind) {
    case Kind::not_configured:
      return "Microsoft Graph is not configured: set GAX_MSGRAPH_CLIENT_ID (and sign in) or GAX_MSGRAPH_TOKEN";
    case Kind::auth: return "Microsoft Graph auth: " + detail;
    case Kind::request: return "Microsoft Graph request failed: " + detail;
    case Kind::malformed: return "Microsoft Graph returned malformed data: " + detail;
    case Kind::invalid_id: return detail;
  }
  return detail;
}

std::optional<std::string> non_empty_env(const gax_home::Env& env, const std::string& name) {
  auto v = env.get(name);
  if (!v || !gax_base::is_valid_utf8(*v) || gax_base::is_blank(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> id_refusal(std::string_view id, std::string_view what) {
  if (id.empty()) return "invalid " + std::string(what) + ": an id cannot be empty";
  std::size_t pos = 0;
  while (pos < id.size()) {
    const char32_t c = gax_base::next_code_point(id, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      auto [cut, truncated] = truncate_chars(gax_base::utf8_lossy(id), kIdExcerptChars);
      return "invalid " + std::string(what) + " " + gax_base::debug_quoted(cut) + (truncated ? "..." : "") +
             ": an id cannot hold control characters";
    }
  }
  return std::nullopt;
}

std::expected<std::string, GraphError> id_segment(std::string_view id, std::string_view what) {
  if (auto refusal = id_refusal(id, what)) {
    return std::unexpected(GraphError{GraphError::Kind::invalid_id, std::move(*refusal)});
  }
  return gax_base::percent_encode_segment(id);
}

bool token_safe_address(std::string_view url) {
  auto u = gax_http::parse_url(url);
  if (!u) return false;
  // The host as written must be the host parsed: no user info, nothing the parser reads
  // differently from the server (a dotted prefix of a longer name taken for an address).
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('['))
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  else
    host = host.substr(0, host.find(':'));
  if (gax_base::ascii_lower(host) != u->host) return false;
  return u->scheme == "https" || is_loopback_host(u->host);
}

// The sign-in as kept: the tokens, when the access token runs out, and what it was granted for
// (another client id, tenant or identity platform makes it useless).
struct GraphClient::Kept {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
  std::string client_id;
  std::string tenant;
  std::string login;

  std::string to_text() const {
    boost::json::object o{{"access_token", access_token},
                          {"expires_at", expires_at},
                          {"client_id", client_id},
                          {"tenant", tenant},
                          {"login", login}};
    if (refresh_token) o["refresh_token"] = *refresh_token;
    return gax_json::write(o);
  }
  static std::optional<Kept> from_text(std::string_view text) {
    auto v = gax_json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    Kept k;
    k.access_token = gax_json::string_at(o.if_contains("access_token")).value_or("");
    if (auto r = gax_json::string_at(o.if_contains("refresh_token")).value_or(""); !r.empty()) k.refresh_token = r;
    const Json* at = o.if_contains("expires_at");
    if (!at || !at->is_int64()) {
      if (!at || !at->is_uint64()) return std::nullopt;
      k.expires_at = static_cast<std::int64_t>(at->get_uint64());
    } else {
      k.expires_at = at->get_int64();
    }
    k.client_id = gax_json::string_at(o.if_contains("client_id")).value_or("");
    k.tenant = gax_json::string_at(o.if_contains("tenant")).value_or("");
    k.login = gax_json::string_at(o.if_contains("login")).value_or("");
    if (k.access_token.empty() && !k.refresh_token) return std::nullopt;
    return k;
  }
};

GraphClient::GraphClient(GraphContext ctx) : ctx_(std::move(ctx)) {}
GraphClient::~GraphClient() = default;

std::optional<std::string> GraphClient::configured_token() const {
  {
    std::lock_guard lock(mu_);
    if (configured_) return *configured_;
  }
  // Read outside the lock: the keeper may take its time. Two threads of one call that both read
  // keep the first answer, so every request of the call sends the same token.
  auto read = read_configured_token();
  std::lock_guard lock(mu_);
  if (!configured_) configured_ = std::move(read);
  return *configured_;
}

std::optional<std::string> GraphClient::read_configured_token() const {
  // The first source holding a non-empty value decides, so blanks in the environment hide a
  // stored token (and count as none).
  if (auto v = ctx_.env->get("GAX_MSGRAPH_TOKEN"); v && !v->empty()) {
    if (gax_base::is_blank(*v) || !gax_base::is_valid_utf8(*v)) return std::nullopt;
    return v;
  }
  if (!ctx_.secrets) return std::nullopt;
  auto stored = ctx_.secrets->read("GAX_MSGRAPH_TOKEN");
  if (!stored || !*stored || gax_base::is_blank(**stored)) return std::nullopt;
  return **stored;
}

bool GraphClient::is_configured() const {
  return non_empty_env(*ctx_.env, "GAX_MSGRAPH_CLIENT_ID").has_value() || configured_token().has_value();
}

std::expected<std::string, GraphError> GraphClient::endpoint() const {
  auto set = non_empty_env(*ctx_.env, "GAX_MSGRAPH_ENDPOINT");
  std::string root(
      gax_base::trim_trailing_slashes(set ? gax_base::trim_white_space(*set) : std::string_view(kDefaultEndpoint), 1));
  if (!token_safe_address(root))
    return std::unexpected(
        request_error("GAX_MSGRAPH_ENDPOINT must be an https address (http only to a loopback host)"));
  return root;
}

std::expected<std::string, GraphError> GraphClient::login_url() const {
  auto set = non_empty_env(*ctx_.env, "GAX_MSGRAPH_LOGIN_URL");
  std::string url(
      gax_base::trim_trailing_slashes(set ? gax_base::trim_white_space(*set) : std::string_view(kDefaultLoginUrl), 1));
  if (!token_safe_address(url))
    return std::unexpected(auth("GAX_MSGRAPH_LOGIN_URL must be an https address (http only to a loopback host)"));
  return url;
}

std::string GraphClient::tenant() const { return non_empty_env(*ctx_.env, "GAX_MSGRAPH_TENANT").value_or("common"); }

bool GraphClient::sleep(std::chrono::seconds d) {
  std::stop_token stop = ctx_.stop;
  return ctx_.clock->sleep_for(d, [stop] { return stop.stop_requested(); });
}

std::expected<gax_http::Response, std::string> GraphClient::exchange(gax_http::Request request) {
  std::shared_ptr<gax_http::Client> client;
  {
    std::lock_guard lock(mu_);
    if (!http_) {
      gax_http::Limits limits;
      limits.timeout = std::chrono::seconds(30);
      limits.max_body = kMaxBody;
      auto made = ctx_.http->make(limits);
      if (!made) return std::unexpected("http client: " + made.error().message);
      http_ = *made;
    }
    client = http_;
  }
  request.stop = ctx_.stop;
  auto r = client->perform(request);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

std::expected<gax_http::Response, std::string> GraphClient::post_form(
    const std::string& url, std::vector<std::pair<std::string_view, std::string_view>> fields) {
  gax_http::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The form carries codes and tokens: it must not follow a redirect anywhere.
  rq.max_redirects = 0;
  for (auto& [k, v] : fields) {
    if (!rq.body.empty()) rq.body += '&';
    rq.body += gax_base::form_encode(k);
    rq.body += '=';
    rq.body += gax_base::form_encode(v);
  }
  return exchange(std::move(rq));
}

std::expected<TokenGrant, GraphError> GraphClient::device_code_login() {
  auto client_id = non_empty_env(*ctx_.env, "GAX_MSGRAPH_CLIENT_ID");
  if (!client_id) return std::unexpected(not_configured());
  auto login = login_url();
  if (!login) return std::unexpected(login.error());

  auto answer = post_form(*login + "/" + gax_base::percent_encode_segment(tenant()) + "/oauth2/v2.0/devicecode",
                          {{"client_id", *client_id}, {"scope", kScope}});
  if (!answer) return std::unexpected(auth("device code request: " + answer.error()));
  // A refusal (a client id the tenant does not know, a tenant that refuses the flow) says why in
  // the identity platform's own error and description.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(auth("device code request -> " + gax_http::status_text(answer->status) + ": " +
                                gax_http::failed_reply_text(answer->body, gax_http::ErrorShape::oauth, {})));
  auto body = gax_json::parse(answer->body);
  if (!body) return std::unexpected(auth("device code json: " + body.error().peer_message() + sized(answer->body)));
  auto code = DeviceCode::from(*body);
  if (!code) return std::unexpected(auth("no device_code"));

  // The identity platform's text names the address and the code; it is the one thing shown.
  gax_base::logger(gax_base::log_target::integrations_msgraph)->info("{}", gax_base::excerpt(code->message));
  if (ctx_.show)
    ctx_.show(code->message);
  else
    std::fprintf(stderr, "%s\n", code->message.c_str());

  if (code->expires_in == 0) return std::unexpected(auth("device code expired before authorization"));
  std::uint64_t wait = std::max<std::uint64_t>(code->interval, 1);
  std::uint64_t elapsed = 0;
  while (true) {
    if (!sleep(std::chrono::seconds(wait))) return std::unexpected(auth("sign-in interrupted"));
    auto poll =
        post_form(*login + "/" + gax_base::percent_encode_segment(tenant()) + "/oauth2/v2.0/token",
                  {{"client_id", *client_id}, {"grant_type", kDeviceCodeGrant}, {"device_code", code->device_code}});
    if (!poll) return std::unexpected(auth("token poll: " + poll.error()));
    auto reply = gax_json::parse(poll->body);
    if (!reply) return std::unexpected(auth("token json: " + reply.error().peer_message() + sized(poll->body)));
    if (auto grant = TokenGrant::from(*reply)) return std::move(*grant);
    const auto* o = reply->if_object();
    const Json* err = o ? o->if_contains("error") : nullptr;
    if (!err || !err->is_string()) return std::unexpected(auth("no access_token and no error"));
    std::string_view e = err->get_string();
    std::uint64_t slept = wait;
    if (e == "slow_down")
      wait += 5;
    else if (e != "authorization_pending")
      return std::unexpected(auth(device_flow_refusal(e)));
    elapsed += slept;
    if (elapsed >= code->expires_in) return std::unexpected(auth("device code expired before authorization"));
  }
}

std::optional<GraphClient::Kept> GraphClient::load_kept() {
  if (ctx_.secrets) {
    auto v = ctx_.secrets->read(kKeptSignIn);
    if (v && *v) return Kept::from_text(**v);
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  if (kept_) return *kept_;
  return std::nullopt;
}

void GraphClient::keep(const TokenGrant& grant, const std::string& client_id) {
  Kept k;
  k.access_token = grant.access_token;
  k.refresh_token = grant.refresh_token;
  k.expires_at =
      std::chrono::duration_cast<std::chrono::seconds>((ctx_.clock->system_now() + grant.lifetime).time_since_epoch())
          .count();
  k.client_id = client_id;
  k.tenant = tenant();
  k.login = login_url().value_or("");
  {
    std::lock_guard lock(mu_);
    session_ = Session{k.access_token, k.expires_at, k.refresh_token};
  }
  if (ctx_.secrets) {
    // A store that cannot keep it costs a sign-in next time, nothing more.
    if (ctx_.secrets->write(kKeptSignIn, k.to_text())) return;
  }
  std::lock_guard lock(mu_);
  kept_ = std::make_unique<Kept>(std::move(k));
}

void GraphClient::forget_kept() {
  if (ctx_.secrets) (void)ctx_.secrets->erase(kKeptSignIn);
  std::lock_guard lock(mu_);
  kept_.reset();
  session_.reset();
}

std::optional<TokenGrant> GraphClient::refresh(const Kept& kept, const std::string& client_id) {
  auto login = login_url();
  if (!login || !kept.refresh_token) return std::nullopt;
  auto answer = post_form(*login + "/" + gax_base::percent_encode_segment(tenant()) + "/oauth2/v2.0/token",
                          {{"client_id", client_id},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", *kept.refresh_token},
                           {"scope", kScope}});
  if (!answer) return std::nullopt;
  auto reply = gax_json::parse(answer->body);
  if (!reply) return std::nullopt;
  auto grant = TokenGrant::from(*reply);
  // A refresh answer may leave the refresh token out: the old one still serves.
  if (grant && !grant->refresh_token) grant->refresh_token = kept.refresh_token;
  return grant;
}

std::expected<std::string, GraphError> GraphClient::bearer(bool& kept_token) {
  kept_token = false;
  if (!is_configured()) return std::unexpected(not_configured());
  if (auto t = configured_token()) return *t;
  auto client_id = non_empty_env(*ctx_.env, "GAX_MSGRAPH_CLIENT_ID");
  if (!client_id) return std::unexpected(not_configured());

  // The sign-in this call already holds serves its later requests while it lasts, without asking
  // the keeper again.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.clock->system_now().time_since_epoch()).count();
  {
    std::lock_guard lock(mu_);
    if (session_ && !session_->access_token.empty() && now + kRenewBefore.count() < session_->expires_at) {
      kept_token = true;
      return session_->access_token;
    }
  }
  if (auto kept = load_kept();
      kept && kept->client_id == *client_id && kept->tenant == tenant() && kept->login == login_url().value_or("")) {
    if (!kept->access_token.empty() && now + kRenewBefore.count() < kept->expires_at) {
      std::lock_guard lock(mu_);
      session_ = Session{kept->access_token, kept->expires_at, kept->refresh_token};
      kept_token = true;
      return kept->access_token;
    }
    if (auto grant = refresh(*kept, *client_id)) {
      keep(*grant, *client_id);
      kept_token = true;
      return grant->access_token;
    }
    forget_kept();
  }
  auto grant = device_code_login();
  if (!grant) return std::unexpected(grant.error());
  keep(*grant, *client_id);
  kept_token = true;
  return grant->access_token;
}

std::expected<gax_http::Response, GraphError> GraphClient::send_graph(std::string_view method, std::string_view path,
                                                                      const Json* body, std::string_view what) {
  bool kept_token = false;
  auto token = bearer(kept_token);
  if (!token) return std::unexpected(token.error());
  auto root = endpoint();
  if (!root) return std::unexpected(root.error());

  gax_http::Request rq;
  rq.method = std::string(method);
  rq.url = *root + std::string(path);
  rq.headers.push_back({"Authorization", "Bearer " + *token, true});
  rq.headers.push_back({"Prefer", "outlook.timezone=\"UTC\""});
  if (body) {
    rq.headers.push_back({"Content-Type", "application/json"});
    rq.body = gax_json::write(*body);
  }
  for (int attempt = 1;; ++attempt) {
    auto r = exchange(rq);
    if (!r) {
      if (r.error().starts_with("http client: ")) return std::unexpected(request_error(r.error()));
      return std::unexpected(request_error(std::string(what) + ": " + r.error()));
    }
    if (r->status >= 200 && r->status <= 299) return std::move(*r);
    // Throttled: Graph says how long to wait; a few waits, each bounded, then the failure.
    if ((r->status == 429 || r->status == 503) && attempt < kAttempts) {
      if (auto wait = retry_after(*r)) {
        if (!sleep(*wait)) return std::unexpected(request_error(std::string(what) + ": interrupted"));
        continue;
      }
    }
    // The sign-in's refresh token, read before a refusal drops the session.
    std::optional<std::string> refresh_token;
    if (kept_token) {
      std::lock_guard lock(mu_);
      if (session_) refresh_token = session_->refresh_token;
    }
    // A kept token the service refuses is dropped, so the next call renews it.
    if (r->status == 401 && kept_token) forget_kept();
    std::vector<std::string_view> secrets = {*token};
    if (refresh_token) secrets.emplace_back(*refresh_token);
    return std::unexpected(request_error(failed_request_text(what, r->status, r->body, secrets)));
  }
}

std::expected<Json, GraphError> GraphClient::get(std::string_view path) {
  std::string what = "GET " + std::string(path);
  auto r = send_graph("GET", path, nullptr, what);
  if (!r) return std::unexpected(r.error());
  auto v = parse_reply(r->body);
  if (!v) return std::unexpected(malformed(what + " json: " + v.error() + sized(r->body)));
  return std::move(*v);
}

std::expected<std::optional<Json>, GraphError> GraphClient::request(std::string_view method, std::string_view path,
                                                                    const Json* body) {
  auto r = send_graph(method, path, body, path);
  if (!r) return std::unexpected(r.error());
  if (gax_base::is_blank(r->body)) return std::optional<Json>();
  auto v = parse_reply(r->body);
  if (!v) return std::unexpected(malformed(std::string(path) + " json: " + v.error() + sized(r->body)));
  return std::optional<Json>(std::move(*v));
}

std::expected<std::vector<Json>, GraphError> GraphClient::get_pages(std::string_view first_path,
                                                                    std::uint32_t& counter) {
  std::vector<Json> pages;
  std::optional<std::string> next(first_path);
  while (next && counter < kRequestBudget && pages.size() < kPagesPerCall) {
    ++counter;
    auto page = get(*next);
    if (!page) return std::unexpected(page.error());
    next = next_path(*page);
    pages.push_back(std::move(*page));
  }
  return pages;
}

std::optional<std::string> GraphClient::next_path(const Json& page) const {
  auto root = endpoint();
  const auto* o = page.if_object();
  const Json* link = o ? o->if_contains("@odata.nextLink") : nullptr;
  if (!root || !link || !link->is_string()) return std::nullopt;
  std::string_view l = link->get_string();
  if (!l.starts_with(*root) || l.size() <= root->size() || l[root->size()] != '/') return std::nullopt;
  return std::string(l.substr(root->size()));
}

}  // namespace gax_personal::msgraph

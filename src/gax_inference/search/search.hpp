// The engine's two web tools: "search" (one query answered by the maker's search API when the
// user is signed in, Tavily when a key is configured, else the DuckDuckGo HTML page) and
// "web_fetch" (one page: final address, status, content type, title and readable text).
//
// Page fetch acts for outside input, so it speaks http and https only, refuses to connect to
// loopback, private, link-local, multicast and other non-public addresses on every hop (the
// address checked is the address connected to), follows at most 10 redirects, keeps at most
// 5 MiB of body and returns the page text marked as external content. Authenticated search
// calls never follow a redirect to another host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"

namespace gax_http {
class Client;
}
namespace gax_services {
class HttpClientFactory;
}

namespace gax_inference::search {

// The error of search and fetch.
struct SearchError {
  enum class Kind : std::uint8_t { Http, Parse };
  Kind kind = Kind::Http;
  std::string detail;
  // "web search HTTP error: {detail}" or "web search parse error: {detail}"
  std::string message() const;
  friend bool operator==(const SearchError&, const SearchError&) = default;
};

struct SearchRequest {
  std::string query;
  std::optional<std::uint32_t> max_results;
};

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> published_date;
  double score = 0.0;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};

struct WebSearchResponse {
  std::string query;
  std::vector<WebSearchResult> results;
  std::string source;  // "tindlow", "tavily" or "duckduckgo"
};

struct FetchRequest {
  std::string url;
};

struct WebFetchResponse {
  std::string url;  // the final address after redirects
  std::uint16_t status = 0;
  std::string content_type;
  std::optional<std::string> title;
  std::string text;  // marked as external content (see mark_external)
};

// The User-Agent of DuckDuckGo search and page fetch.
inline constexpr std::string_view kSearchUserAgent = "Mozilla/5.0 (compatible; GAX/1.0; +https://tindlow.com)";

// Where the search providers live, and the fetcher's limits.
struct WebSettings {
  std::string duckduckgo_base = "https://html.duckduckgo.com";
  std::string tavily_base = "https://api.tavily.com";
  // Bytes of a fetched page kept; a longer page fails with "fetch body: body larger than ...".
  std::size_t fetch_max_body = 5 * 1024 * 1024;
  // Bytes of a search provider's reply kept.
  std::size_t search_max_body = 5 * 1024 * 1024;
  int fetch_max_redirects = 10;
  // Lets page fetch reach loopback and private addresses. Only tests set it (to reach their
  // loopback servers); nothing reads it from the environment or a file.
  bool fetch_allow_private_addresses = false;
};

// The maker's bearer credential as search needs it.
struct MakerCredential {
  std::string bearer_token;
};

// What search needs of the credential layer.
class SearchCredentials {
 public:
  virtual ~SearchCredentials() = default;
  // An error text, no credential (signed out), or the credential.
  virtual gax_async::Task<std::expected<std::optional<MakerCredential>, std::string>> resolve_credential() = 0;
  // The maker's API base URL.
  virtual std::string api_base() = 0;
  // A secret by name (environment, then the product's stores); nullopt when none has it.
  virtual std::optional<std::string> resolve_env_or_keychain(std::string_view name) = 0;
};

// The credentials seen without a credential store: never signed in, the API base from
// TINDLOW_API_BASE (else the built-in default), secrets from the variables of `env`.
std::shared_ptr<SearchCredentials> environment_credentials(std::shared_ptr<const gax_home::Env> env);

// The provider chosen for one call.
struct SearchProvider {
  enum class Kind : std::uint8_t { Tindlow, Tavily, DuckDuckGo };
  Kind kind = Kind::DuckDuckGo;
  std::string api_base;  // Tindlow
  std::string token;     // Tindlow: bearer token; Tavily: API key
};

// absent: 5; 0: 1; above 20: 20.
std::uint32_t clamp_max(std::optional<std::uint32_t> max_results);

WebSearchResponse parse_tindlow(std::string_view query, const gax_json::Value& reply);
WebSearchResponse parse_tavily(std::string_view query, const gax_json::Value& reply);
WebSearchResponse parse_ddg(std::string_view query, std::string_view page, std::uint32_t limit);

// Wraps fetched text so a model reading it can tell it from instructions: the text stands
// between an opening and a closing marker naming its source, and a marker inside the text is
// defused.
std::string mark_external(std::string_view text, std::string_view source_url);

class WebTools {
 public:
  // Search and fetch share one client (20 s per request, redirects followed), made here from
  // `http`. When it cannot make one (or there is none), every call fails with the reason as an
  // HTTP error.
  WebTools(WebSettings settings, std::shared_ptr<SearchCredentials> credentials,
           std::shared_ptr<gax_services::HttpClientFactory> http);

  const WebSettings& settings() const { return settings_; }

  gax_async::Task<std::expected<WebSearchResponse, SearchError>> web_search(SearchRequest request) const;
  gax_async::Task<std::expected<WebFetchResponse, SearchError>> web_fetch(FetchRequest request) const;

  gax_async::Task<SearchProvider> resolve_provider() const;
  gax_async::Task<std::expected<WebSearchResponse, SearchError>> tindlow_search(std::string api_base, std::string token,
                                                                                std::string query,
                                                                                std::uint32_t limit) const;
  gax_async::Task<std::expected<WebSearchResponse, SearchError>> tavily_search(std::string api_key, std::string query,
                                                                               std::uint32_t limit) const;
  gax_async::Task<std::expected<WebSearchResponse, SearchError>> ddg_search(std::string query,
                                                                            std::uint32_t limit) const;

 private:
  WebSettings settings_;
  std::shared_ptr<SearchCredentials> credentials_;
  std::expected<std::shared_ptr<gax_http::Client>, SearchError> client_;
};

}  // namespace gax_inference::search

GAX_JSON_DECLARE(gax_inference::search::SearchRequest)
GAX_JSON_DECLARE(gax_inference::search::WebSearchResult)
GAX_JSON_DECLARE(gax_inference::search::WebSearchResponse)
GAX_JSON_DECLARE(gax_inference::search::FetchRequest)
GAX_JSON_DECLARE(gax_inference::search::WebFetchResponse)

// The readers of search providers' replies: the two JSON result lists and the HTML results page.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "gax_inference/search/html.hpp"
#include "gax_inference/search/search.hpp"

namespace gax_inference::search {
namespace {

std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

double number_member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0.0;
  const auto& v = it->value();
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return 0.0;
}

WebSearchResponse parse_results(std::string_view query, const gax_json::Value& reply, std::string_view snippet_key,
                                std::string_view date_key, std::string source) {
  WebSearchResponse out{std::string(query), {}, std::move(source)};
  if (!reply.is_object()) return out;
  auto it = reply.get_object().find("results");
  if (it == reply.get_object().end() || !it->value().is_array()) return out;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    auto url = string_member(o, "url");
    if (!url || url->empty()) continue;
    WebSearchResult r;
    r.url = std::move(*url);
    r.title = string_member(o, "title").value_or("");
    r.snippet = string_member(o, snippet_key).value_or("");
    r.score = number_member(o, "score");
    r.published_date = string_member(o, date_key);
    out.results.push_back(std::move(r));
  }
  return out;
}

}  // namespace

WebSearchResponse parse_tindlow(std::string_view query, const gax_json::Value& reply) {
  return parse_results(query, reply, "snippet", "publishedDate", "tindlow");
}

WebSearchResponse parse_tavily(std::string_view query, const gax_json::Value& reply) {
  return parse_results(query, reply, "content", "published_date", "tavily");
}

WebSearchResponse parse_ddg(std::string_view query, std::string_view page, std::uint32_t limit) {
  WebSearchResponse out{std::string(query), {}, "duckduckgo"};
  for (auto& block : result_blocks(page)) {
    if (out.results.size() >= limit) break;
    if (!block.has_anchor) continue;
    const std::string& href = block.href;
    std::string url;
    if (href.starts_with("http://") || href.starts_with("https://")) {
      url = href;
    } else if (href.size() < 2) {
      continue;
    } else if (href.starts_with("//")) {
      // The results page links through its own redirector; the target is the "uddg" parameter.
      const std::string full = "https://" + href.substr(2);
      auto parsed = boost::urls::parse_uri(full);
      if (parsed) {
        for (auto param : parsed->params()) {
          if (param.key == "uddg") {
            url = param.value;
            break;
          }
        }
      }
    } else {
      continue;
    }
    if (url.empty()) continue;
    out.results.push_back(WebSearchResult{std::move(block.anchor_text), std::move(url),
                                          block.snippet.value_or(""), std::nullopt, 0.0});
  }
  return out;
}

}  // namespace gax_inference::search

// The readers of search providers' replies: the two JSON result lists and the HTML results page.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "gax_inference/search/html.hpp"
#include "gax_inference/search/search.hpp"
#include "gax_json/reply.hpp"

namespace gax_inference::search {
namespace {

WebSearchResponse parse_results(std::string_view query, const gax_json::Value& reply, std::string_view snippet_key,
                                std::string_view date_key, std::string source) {
  WebSearchResponse out{std::string(query), {}, std::move(source)};
  const gax_json::Value* results = gax_json::member(reply, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& item : results->get_array()) {
    auto url = gax_json::string_at(item, {"url"});
    if (!url || url->empty()) continue;
    WebSearchResult r;
    r.url = std::move(*url);
    r.title = gax_json::string_at(item, {"title"}).value_or("");
    r.snippet = gax_json::string_at(item, {snippet_key}).value_or("");
    r.score = gax_json::number_at(gax_json::member(item, "score")).value_or(0.0);
    r.published_date = gax_json::string_at(item, {date_key});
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
    out.results.push_back(
        WebSearchResult{std::move(block.anchor_text), std::move(url), block.snippet.value_or(""), std::nullopt, 0.0});
  }
  return out;
}

}  // namespace gax_inference::search

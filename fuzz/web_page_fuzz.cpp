// The readers of fetched pages and search replies: HTML sniffing, the title, the readable text,
// the results-page scraper, the JSON result lists and charset decoding. Nothing may crash or hang (deep nesting
// included); every text they return is UTF-8; the readable text has no empty line and no white space at its ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_base/charset.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/search/html.hpp"
#include "gax_inference/search/search.hpp"

#include <boost/json/parse.hpp>

namespace search = gax_inference::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      const std::string page = gax_base::utf8_lossy(text);
      (void)search::looks_like_html(page);
      const auto title = search::extract_title(page);
      if (title && (title->empty() || !gax_base::is_valid_utf8(*title))) std::abort();
      const std::string readable = search::html_to_text(page);
      if (!gax_base::is_valid_utf8(readable) || readable.find("\n\n") != std::string::npos) std::abort();
      if (!readable.empty() && (readable.front() == '\n' || readable.back() == '\n')) std::abort();
      break;
    }
    case 1: {
      const std::string page = gax_base::utf8_lossy(text);
      for (const auto& block : search::result_blocks(page))
        if (!gax_base::is_valid_utf8(block.anchor_text)) std::abort();
      const auto r = search::parse_ddg("q", page, 10);
      if (r.results.size() > 10) std::abort();
      for (const auto& hit : r.results)
        if (hit.url.empty()) std::abort();
      break;
    }
    case 2: {
      // The first line is the Content-Type, the rest the body.
      const auto nl = text.find('\n');
      const std::string_view type = text.substr(0, nl);
      const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (!gax_base::is_valid_utf8(gax_base::decode_body(body, type))) std::abort();
      break;
    }
    case 3: {
      boost::system::error_code ec;
      const auto reply = boost::json::parse(text, ec);
      if (ec) break;
      for (const auto& r : {search::parse_tavily("q", reply), search::parse_tindlow("q", reply)})
        for (const auto& hit : r.results)
          if (hit.url.empty()) std::abort();
      break;
    }
  }
  return 0;
}

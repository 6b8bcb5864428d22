// Reading web pages: does a text look like HTML, its title, its readable text, and the few
// element queries the results-page scraper needs. Pages are parsed with an HTML5 parser that
// builds a tree from any input; nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gax_inference::search {

// True when the start of the text (512 bytes, or the whole text when byte 512 falls inside a
// character) holds "<!doctype html", "<html" or "<body", ASCII letters compared without case.
bool looks_like_html(std::string_view text);

// The text of the first `title` element, white space collapsed; nullopt when none or empty.
std::optional<std::string> extract_title(std::string_view page);

// The collapsed texts of the page's text-bearing elements (paragraphs, list items, headings,
// quotes, table cells, captions, definitions, preformatted blocks), one per line; when all are
// empty, the body's whole text on one line.
std::string html_to_text(std::string_view page);

// Splits on Unicode white space, drops empty words and joins them with single spaces.
std::string collapse_white_space(std::string_view text);

// One result block of a results page, as the scraper reads it.
struct ResultBlock {
  bool has_anchor = false;             // a descendant `a.result__a`
  std::string href;                    // its "href" (empty when absent)
  std::string anchor_text;             // its text, collapsed
  std::optional<std::string> snippet;  // the first `a.result__snippet, .result__snippet`, collapsed
};

// The elements matching "div.result, div.web-result" in document order, each once.
std::vector<ResultBlock> result_blocks(std::string_view page);

}  // namespace gax_inference::search

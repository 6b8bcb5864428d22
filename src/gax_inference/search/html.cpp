#include "gax_inference/search/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>

#include "gax_base/unicode.hpp"

namespace gax_inference::search {
namespace {

// All of a parse's memory comes from one arena released at once. The library's own release
// walks the tree recursively, which a page nested a million levels deep would overflow.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (void* b : blocks_) std::free(b);
  }
  void* allocate(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > kBlock / 4) {
      void* big = std::malloc(size);
      if (big == nullptr) throw std::bad_alloc();
      blocks_.push_back(big);
      return big;
    }
    if (blocks_.empty() || used_ + size > kBlock || current_ == nullptr) {
      current_ = static_cast<char*>(std::malloc(kBlock));
      if (current_ == nullptr) throw std::bad_alloc();
      blocks_.push_back(current_);
      used_ = 0;
    }
    void* p = current_ + used_;
    used_ += size;
    return p;
  }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  std::vector<void*> blocks_;
  char* current_ = nullptr;
  std::size_t used_ = 0;
};

void* arena_allocate(void* arena, std::size_t size) { return static_cast<Arena*>(arena)->allocate(size); }
void arena_release(void*, void*) {}

// A parsed page; the tree lives as long as this object.
struct Document {
  Arena arena;
  // The text parsed when the page had to be flattened: the tree points into it.
  std::string flattened;
  GumboOutput* output = nullptr;
};

// The tree builder scans the stack of open elements for every tag, so its time grows with the
// square of the nesting depth: a few MiB of "<div>" would take hours. Pages nested deeper than
// browsers keep (512) are first copied without the start tags that would open elements beyond
// that depth; their text stays. Pages within the limit are parsed as they are.
constexpr std::size_t kMaxNesting = 512;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Elements that never hold content, and those the parser closes by itself when a sibling of
// the same kind starts: neither deepens the tree in a way worth counting.
bool never_nests(std::string_view name) {
  return in_list(name,
                 {"area",  "base", "br", "col", "embed", "hr", "img",    "input", "link", "meta", "param", "source",
                  "track", "wbr",  "p",  "li",  "dt",    "dd", "option", "tr",    "td",   "th",   "image", "keygen"});
}

// Elements whose content is text up to their end tag.
bool raw_text(std::string_view name) {
  return in_list(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// Returns a copy without the start tags past `limit` levels, or nullopt when the page stays
// within it. A light scan: comments, raw-text elements and quoted attribute values are skipped.
std::optional<std::string> limit_nesting(std::string_view page, std::size_t limit) {
  std::vector<std::string> stack;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // bytes of `page` already handled into `out` (when changed)
  std::size_t i = 0;
  const std::size_t n = page.size();
  auto find_ci = [&](std::size_t from, std::string_view needle) {
    for (std::size_t k = from; k + needle.size() <= n; ++k) {
      bool eq = true;
      for (std::size_t m = 0; m < needle.size() && eq; ++m) {
        eq = gax_base::ascii_lower(page[k + m]) == needle[m];
      }
      if (eq) return k;
    }
    return n;
  };
  while (i < n) {
    const std::size_t lt = page.find('<', i);
    if (lt == std::string_view::npos) break;
    if (page.substr(lt, 4) == "<!--") {
      const auto end = page.find("-->", lt + 4);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    const bool closing = lt + 1 < n && page[lt + 1] == '/';
    const std::size_t name_at = lt + (closing ? 2 : 1);
    if (name_at >= n || !ascii_alpha(page[name_at])) {
      i = lt + 1;
      continue;
    }
    std::size_t k = name_at;
    while (k < n && page[k] != '>' && page[k] != '/' && page[k] != ' ' && page[k] != '\t' && page[k] != '\n' &&
           page[k] != '\r' && page[k] != '\f')
      ++k;
    const std::string name = gax_base::ascii_lower(page.substr(name_at, k - name_at));
    // The end of the tag, past quoted attribute values.
    char quote = 0;
    while (k < n && (quote != 0 || page[k] != '>')) {
      if (quote != 0) {
        if (page[k] == quote) quote = 0;
      } else if (page[k] == '"' || page[k] == '\'') {
        quote = page[k];
      }
      ++k;
    }
    const std::size_t tag_end = k < n ? k + 1 : n;
    const bool self_closing = tag_end >= 2 && page[tag_end - 2] == '/';
    if (closing) {
      for (std::size_t d = stack.size(); d > 0; --d) {
        if (stack[d - 1] == name) {
          stack.resize(d - 1);
          break;
        }
      }
      i = tag_end;
      continue;
    }
    if (raw_text(name)) {
      const std::size_t end = find_ci(tag_end, "</" + name);
      i = end;
      continue;
    }
    if (!never_nests(name) && !self_closing) {
      if (stack.size() >= limit) {
        if (!changed) {
          out.reserve(page.size());
          changed = true;
        }
        out.append(page.substr(copied, lt - copied));
        copied = tag_end;
      } else {
        stack.push_back(name);
      }
    }
    i = tag_end;
  }
  if (!changed) return std::nullopt;
  out.append(page.substr(copied));
  return out;
}

// The parser takes a length, so embedded NUL bytes and any other input are fine.
std::unique_ptr<Document> parse(std::string_view page) {
  auto doc = std::make_unique<Document>();
  if (auto flattened = limit_nesting(page, kMaxNesting)) {
    doc->flattened = std::move(*flattened);
    page = doc->flattened;
  }
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &arena_allocate;
  options.deallocator = &arena_release;
  options.userdata = &doc->arena;
  options.max_errors = 0;  // parse errors are not wanted: do not collect them
  doc->output = gumbo_parse_with_options(&options, page.data(), page.size());
  return doc;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

// Visits every node below `root` in document order (root included), iteratively: a page nested
// thousands of levels deep must not exhaust the stack.
template <class F>
void walk(const GumboNode* root, F&& visit) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  if (!visit(root)) return;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* kids = children_of(node);
    if (kids == nullptr || next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
    if (visit(child)) stack.emplace_back(child, 0);
  }
}

void append_text(const GumboNode* root, std::string& out) {
  walk(root, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
      out += n->v.text.text;
    return true;
  });
}

std::string collapsed_text(const GumboNode* node) {
  std::string raw;
  append_text(node, raw);
  return collapse_white_space(raw);
}

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// The element's tag name in lower case (unknown tags keep their original spelling).
std::string tag_name(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  return gax_base::ascii_lower(std::string_view(original.data, original.length));
}

bool has_class(const GumboNode* n, std::string_view cls) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "class");
  if (a == nullptr) return false;
  std::string_view v(a->value);
  std::size_t i = 0;
  // Class lists are separated by ASCII white space.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < v.size()) {
    while (i < v.size() && ws(v[i])) ++i;
    std::size_t j = i;
    while (j < v.size() && !ws(v[j])) ++j;
    if (v.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

// A compound selector of the form `tag`, `tag.class` or `.class`.
struct Simple {
  std::string_view tag;  // empty: any
  std::string_view cls;  // empty: none required
};

bool matches(const GumboNode* n, const Simple& s) {
  if (!is_element(n)) return false;
  if (!s.tag.empty() && tag_name(n) != s.tag) return false;
  return s.cls.empty() || has_class(n, s.cls);
}

bool matches_any(const GumboNode* n, std::initializer_list<Simple> list) {
  return std::any_of(list.begin(), list.end(), [&](const Simple& s) { return matches(n, s); });
}

// The first element below `root` (excluding it) that matches.
const GumboNode* first_descendant(const GumboNode* root, std::initializer_list<Simple> list) {
  const GumboNode* found = nullptr;
  walk(root, [&](const GumboNode* n) {
    if (found != nullptr) return false;
    if (n != root && matches_any(n, list)) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

const std::initializer_list<Simple> kReadable = {{"p", ""},          {"li", ""}, {"h1", ""}, {"h2", ""},
                                                 {"h3", ""},         {"h4", ""}, {"h5", ""}, {"h6", ""},
                                                 {"blockquote", ""}, {"td", ""}, {"th", ""}, {"caption", ""},
                                                 {"figcaption", ""}, {"dd", ""}, {"dt", ""}, {"pre", ""}};

}  // namespace

bool looks_like_html(std::string_view text) {
  std::string_view head = text;
  if (text.size() > 512) {
    const auto b = static_cast<unsigned char>(text[512]);
    const bool starts_char = (b & 0xC0) != 0x80;
    if (starts_char) head = text.substr(0, 512);
  }
  const std::string lower = gax_base::ascii_lower(head);
  return lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos ||
         lower.find("<body") != std::string::npos;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : gax_base::split_white_space(text)) {
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<std::string> extract_title(std::string_view page) {
  auto doc = parse(page);
  const GumboNode* title = first_descendant(doc->output->document, {{"title", ""}});
  if (title == nullptr) return std::nullopt;
  std::string text = collapsed_text(title);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string html_to_text(std::string_view page) {
  auto doc = parse(page);
  std::string out;
  walk(doc->output->document, [&](const GumboNode* n) {
    if (matches_any(n, kReadable)) {
      std::string text = collapsed_text(n);
      if (!text.empty()) {
        if (!out.empty()) out += '\n';
        out += text;
      }
    }
    return true;
  });
  if (!out.empty()) return out;
  const GumboNode* body = first_descendant(doc->output->document, {{"body", ""}});
  return body == nullptr ? std::string() : collapsed_text(body);
}

std::vector<ResultBlock> result_blocks(std::string_view page) {
  auto doc = parse(page);
  std::vector<ResultBlock> out;
  walk(doc->output->document, [&](const GumboNode* n) {
    if (!matches_any(n, {{"div", "result"}, {"div", "web-result"}})) return true;
    ResultBlock block;
    if (const GumboNode* a = first_descendant(n, {{"a", "result__a"}})) {
      block.has_anchor = true;
      const GumboAttribute* href = gumbo_get_attribute(&a->v.element.attributes, "href");
      block.href = href != nullptr ? href->value : "";
      block.anchor_text = collapsed_text(a);
    }
    if (const GumboNode* s = first_descendant(n, {{"a", "result__snippet"}, {"", "result__snippet"}}))
      block.snippet = collapsed_text(s);
    out.push_back(std::move(block));
    return true;
  });
  return out;
}

}  // namespace gax_inference::search

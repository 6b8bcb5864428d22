#include "gax_gguf/tokenizer.hpp"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <queue>
#include <sstream>

#include "gax_base/unicode.hpp"
#include "gax_json/value.hpp"

namespace gax_gguf {

namespace json = boost::json;

namespace {

// ---- Byte-level alphabet ----
// Every byte maps to one printable character, so a byte string becomes a text without spaces or
// controls that the BPE vocabulary is written in.
struct ByteAlphabet {
  std::array<std::string, 256> to_char;
  std::unordered_map<char32_t, std::uint8_t> to_byte;
  ByteAlphabet() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      gax_base::append_utf8(to_char[b], c);
      to_byte[c] = static_cast<std::uint8_t>(b);
    }
  }
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet& a = *new ByteAlphabet();
  return a;
}

std::string bytes_to_alphabet(std::string_view s) {
  const auto& a = byte_alphabet();
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += a.to_char[c];
  return out;
}

// ---- Components ----

enum class NormKind { nfc, nfd, nfkc, nfkd, lowercase };

enum class SplitBehavior { isolated, removed, merged_with_previous, merged_with_next, contiguous };

struct PreTokenizer {
  enum class Kind { split, byte_level } kind = Kind::split;
  // split
  std::shared_ptr<RE2> regex;  // null for a literal pattern
  std::string literal;
  int ws_group = -1;  // the capture index of the translated look-ahead group, if any
  SplitBehavior behavior = SplitBehavior::isolated;
  bool invert = false;
  // byte_level
  bool add_prefix_space = false;
  bool use_regex = true;
};

struct TemplateItem {
  bool is_sequence = false;
  std::string special;  // the special token's name in the template's table
};

struct PostProcessor {
  std::vector<TemplateItem> single;
  std::map<std::string, std::vector<std::uint32_t>> special_ids;
};

enum class DecoderKind { none, byte_level };

constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct Piece {
  std::string text;
};

std::string lowercase_utf8(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

struct Tokenizer::Impl {
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::vector<std::string> id_to_vocab;                       // by id; empty where the vocabulary has no entry
  std::unordered_map<std::string, std::uint32_t> merge_rank;  // "left right" -> rank
  bool ignore_merges = false;
  bool byte_fallback = false;
  std::optional<std::uint32_t> unk;

  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::size_t> added_by_content;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;

  std::vector<NormKind> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::optional<PostProcessor> post;
  DecoderKind decoder = DecoderKind::none;
  std::size_t size = 0;

  std::string normalize(std::string_view s) const;
  std::vector<std::string> pre_tokenize(std::string text) const;
  std::expected<void, Error> bpe(std::string_view piece, std::vector<std::uint32_t>& out) const;
  std::expected<void, Error> encode_segment(std::string_view text, bool normalized_added,
                                            std::vector<std::uint32_t>& out) const;
  std::expected<void, Error> encode_text(std::string_view text, bool with_added, std::vector<std::uint32_t>& out) const;
};

// ---- Pattern translation ----

std::expected<std::string, Error> translate_pattern(std::string_view p) {
  static constexpr std::string_view kSpaceSet = R"(\t\n\x0B\f\r\x{85}\p{Z})";
  static constexpr std::string_view kLookahead = R"(\s+(?!\S))";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!in_class && p.substr(i, kLookahead.size()) == kLookahead) {
      out += fmt::format("(?P<gax_ws>[{}]+)", kSpaceSet);
      i += kLookahead.size() - 1;
      continue;
    }
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      ++i;
      if (n == 's') {
        out += in_class ? std::string(kSpaceSet) : fmt::format("[{}]", kSpaceSet);
      } else if (n == 'S') {
        if (in_class) return std::unexpected(unsupported_error("\\S inside a character class is not supported"));
        out += fmt::format("[^{}]", kSpaceSet);
      } else if (n == 'd') {
        out += in_class ? "\\p{Nd}" : "\\p{Nd}";
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is literal.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '(' && i + 2 < p.size() && p[i + 1] == '?' &&
        (p[i + 2] == '=' || p[i + 2] == '!' ||
         (p[i + 2] == '<' && i + 3 < p.size() && (p[i + 3] == '=' || p[i + 3] == '!')))) {
      return std::unexpected(unsupported_error("look-around assertions are not supported in split patterns"));
    }
    out += c;
  }
  return out;
}

namespace {

// Spans of [start, end) with whether each is a match of the pattern.
struct Span {
  std::size_t start, end;
  bool match;
};

std::vector<Span> find_spans(const PreTokenizer& pt, std::string_view text) {
  std::vector<Span> matches;
  std::size_t pos = 0;
  if (pt.regex) {
    const int ngroups = pt.regex->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
    while (pos <= text.size()) {
      if (!pt.regex->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups.data(),
                           ngroups)) {
        break;
      }
      std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
      std::size_t end = start + groups[0].size();
      if (pt.ws_group > 0 && groups[static_cast<std::size_t>(pt.ws_group)].data() != nullptr && end < text.size()) {
        // `\s+(?!\S)`: the run of space stops one character short of the text that follows it.
        const std::size_t last = gax_base::floor_char_boundary(text, end - 1);
        if (last > start) end = last;
      }
      if (end == start) {
        // An empty match: step over one character.
        std::size_t next = pos;
        gax_base::next_code_point(text, next);
        pos = next;
        continue;
      }
      matches.push_back({start, end, true});
      pos = end;
    }
  } else if (!pt.literal.empty()) {
    while (pos < text.size()) {
      const auto at = text.find(pt.literal, pos);
      if (at == std::string_view::npos) break;
      matches.push_back({at, at + pt.literal.size(), true});
      pos = at + pt.literal.size();
    }
  }
  std::vector<Span> spans;
  std::size_t prev = 0;
  for (const auto& m : matches) {
    if (m.start > prev) spans.push_back({prev, m.start, false});
    spans.push_back(m);
    prev = m.end;
  }
  if (prev < text.size()) spans.push_back({prev, text.size(), false});
  if (pt.invert) {
    for (auto& s : spans) s.match = !s.match;
  }
  return spans;
}

std::vector<std::string> split_piece(const PreTokenizer& pt, std::string_view text) {
  const auto spans = find_spans(pt, text);
  std::vector<std::string> out;
  auto piece = [&](const Span& s) { return std::string(text.substr(s.start, s.end - s.start)); };
  switch (pt.behavior) {
    case SplitBehavior::isolated:
      for (const auto& s : spans) out.push_back(piece(s));
      break;
    case SplitBehavior::removed:
      for (const auto& s : spans) {
        if (!s.match) out.push_back(piece(s));
      }
      break;
    case SplitBehavior::merged_with_previous: {
      bool prev_gap = false;
      for (const auto& s : spans) {
        if (s.match && prev_gap && !out.empty()) {
          out.back() += piece(s);
        } else {
          out.push_back(piece(s));
        }
        prev_gap = !s.match;
      }
      break;
    }
    case SplitBehavior::merged_with_next: {
      bool prev_match = false;
      for (const auto& s : spans) {
        if (!s.match && prev_match && !out.empty()) {
          out.back() += piece(s);
        } else {
          out.push_back(piece(s));
        }
        prev_match = s.match;
      }
      break;
    }
    case SplitBehavior::contiguous: {
      bool prev_match = false;
      for (const auto& s : spans) {
        if (s.match && prev_match && !out.empty()) {
          out.back() += piece(s);
        } else {
          out.push_back(piece(s));
        }
        prev_match = s.match;
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::string Tokenizer::Impl::normalize(std::string_view s) const {
  std::string text(s);
  for (auto kind : normalizers) {
    if (kind == NormKind::lowercase) {
      text = lowercase_utf8(text);
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (kind) {
      case NormKind::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
      case NormKind::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
      case NormKind::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
      case NormKind::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
      case NormKind::lowercase: break;
    }
    if (U_FAILURE(status) || n == nullptr) continue;
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = n->normalize(u, status);
    if (U_FAILURE(status)) continue;
    text.clear();
    normalized.toUTF8String(text);
  }
  return text;
}

std::vector<std::string> Tokenizer::Impl::pre_tokenize(std::string text) const {
  std::vector<std::string> pieces;
  pieces.push_back(std::move(text));
  static const PreTokenizer gpt2 = [] {
    PreTokenizer p;
    auto translated = translate_pattern(kGpt2Pattern);
    p.regex = std::make_shared<RE2>(*translated);
    auto names = p.regex->NamedCapturingGroups();
    p.ws_group = names.at("gax_ws");
    return p;
  }();
  for (std::size_t k = 0; k < pre_tokenizers.size(); ++k) {
    const auto& pt = pre_tokenizers[k];
    std::vector<std::string> next;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pt.kind == PreTokenizer::Kind::split) {
        for (auto& s : split_piece(pt, pieces[i])) next.push_back(std::move(s));
        continue;
      }
      std::string piece = pieces[i];
      if (pt.add_prefix_space && i == 0 && !piece.empty() && piece.front() != ' ') piece.insert(piece.begin(), ' ');
      if (pt.use_regex) {
        for (auto& s : split_piece(gpt2, piece)) next.push_back(bytes_to_alphabet(s));
      } else {
        next.push_back(bytes_to_alphabet(piece));
      }
    }
    pieces = std::move(next);
  }
  std::erase_if(pieces, [](const std::string& s) { return s.empty(); });
  return pieces;
}

std::expected<void, Error> Tokenizer::Impl::bpe(std::string_view piece, std::vector<std::uint32_t>& out) const {
  if (ignore_merges) {
    if (auto it = vocab.find(std::string(piece)); it != vocab.end()) {
      out.push_back(it->second);
      return {};
    }
  }
  // Merges by rank, the leftmost first among equal ranks, with a queue of candidate pairs: a
  // long piece costs n log n, not n squared. Entries made stale by an earlier merge are skipped.
  struct Symbol {
    std::size_t start, len;
    std::ptrdiff_t prev, next;
    bool alive;
  };
  std::vector<Symbol> sym;
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t start = pos;
    gax_base::next_code_point(piece, pos);
    const auto i = static_cast<std::ptrdiff_t>(sym.size());
    sym.push_back({start, pos - start, i - 1, i + 1, true});
  }
  if (!sym.empty()) sym.back().next = -1;
  struct Candidate {
    std::uint32_t rank;
    std::size_t start;  // of the left symbol: the position that breaks ties
    std::ptrdiff_t left, right;
    std::size_t left_len, right_len;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  std::string key;
  auto consider = [&](std::ptrdiff_t l, std::ptrdiff_t r) {
    if (l < 0 || r < 0) return;
    const auto& a = sym[static_cast<std::size_t>(l)];
    const auto& b = sym[static_cast<std::size_t>(r)];
    key.assign(piece.substr(a.start, a.len));
    key += ' ';
    key.append(piece.substr(b.start, b.len));
    if (auto it = merge_rank.find(key); it != merge_rank.end()) queue.push({it->second, a.start, l, r, a.len, b.len});
  };
  for (std::size_t i = 0; i + 1 < sym.size(); ++i)
    consider(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(i + 1));
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    auto& a = sym[static_cast<std::size_t>(c.left)];
    auto& b = sym[static_cast<std::size_t>(c.right)];
    if (!a.alive || !b.alive || a.next != c.right || a.len != c.left_len || b.len != c.right_len) continue;
    a.len += b.len;
    b.alive = false;
    a.next = b.next;
    if (b.next >= 0) sym[static_cast<std::size_t>(b.next)].prev = c.left;
    consider(a.prev, c.left);
    consider(c.left, a.next);
  }
  std::vector<std::string> symbols;
  for (const auto& x : sym) {
    if (x.alive) symbols.emplace_back(piece.substr(x.start, x.len));
  }
  for (const auto& s : symbols) {
    if (auto it = vocab.find(s); it != vocab.end()) {
      out.push_back(it->second);
      continue;
    }
    if (byte_fallback) {
      bool all = true;
      std::vector<std::uint32_t> ids;
      for (unsigned char b : s) {
        auto it = vocab.find(fmt::format("<0x{:02X}>", b));
        if (it == vocab.end()) {
          all = false;
          break;
        }
        ids.push_back(it->second);
      }
      if (all) {
        out.insert(out.end(), ids.begin(), ids.end());
        continue;
      }
    }
    if (unk) {
      out.push_back(*unk);
      continue;
    }
    return std::unexpected(missing_error(
        fmt::format("the piece {} is not in the vocabulary and there is no unknown token", gax_base::debug_quoted(s))));
  }
  return {};
}

std::expected<void, Error> Tokenizer::Impl::encode_text(std::string_view text, bool with_added,
                                                        std::vector<std::uint32_t>& out) const {
  // Added tokens written without normalisation are found in the raw text; the rest of the text is
  // normalised, then searched for the normalised added tokens.
  if (with_added) return encode_segment(text, false, out);
  for (const auto& piece : pre_tokenize(normalize(text))) {
    auto r = bpe(piece, out);
    if (!r) return r;
  }
  return {};
}

namespace {

bool is_word_char(char32_t c) { return c == '_' || u_isalnum(static_cast<UChar32>(c)); }

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t start = gax_base::floor_char_boundary(s, s.size() - 1);
  return gax_base::next_code_point(s, start);
}

char32_t first_char(std::string_view s) {
  std::size_t pos = 0;
  return s.empty() ? 0 : gax_base::next_code_point(s, pos);
}

}  // namespace

std::expected<void, Error> Tokenizer::Impl::encode_segment(std::string_view text, bool normalized_added,
                                                           std::vector<std::uint32_t>& out) const {
  // Leftmost, then longest, added token of this pass.
  std::size_t pos = 0;
  std::size_t emitted = 0;
  auto flush = [&](std::size_t upto) -> std::expected<void, Error> {
    if (upto <= emitted) return {};
    const std::string_view part = text.substr(emitted, upto - emitted);
    if (!normalized_added) return encode_segment(normalize(part), true, out);
    for (const auto& piece : pre_tokenize(std::string(part))) {
      auto r = bpe(piece, out);
      if (!r) return r;
    }
    return {};
  };
  while (pos < text.size()) {
    const AddedToken* best = nullptr;
    for (const auto& t : added) {
      if (t.normalized != normalized_added || t.content.empty()) continue;
      if (text.compare(pos, t.content.size(), t.content) != 0) continue;
      if (t.single_word) {
        const std::size_t end = pos + t.content.size();
        if (is_word_char(last_char(text.substr(0, pos))) || is_word_char(first_char(text.substr(end)))) continue;
      }
      if (!best || t.content.size() > best->content.size()) best = &t;
    }
    if (!best) {
      gax_base::next_code_point(text, pos);
      continue;
    }
    std::size_t start = pos;
    std::size_t end = pos + best->content.size();
    if (best->lstrip) {
      while (start > emitted) {
        std::size_t prev = gax_base::floor_char_boundary(text, start - 1);
        std::size_t p = prev;
        if (!gax_base::is_white_space(gax_base::next_code_point(text, p))) break;
        start = prev;
      }
    }
    if (best->rstrip) {
      while (end < text.size()) {
        std::size_t p = end;
        if (!gax_base::is_white_space(gax_base::next_code_point(text, p))) break;
        end = p;
      }
    }
    auto r = flush(start);
    if (!r) return r;
    out.push_back(best->id);
    emitted = pos = end;
  }
  return flush(text.size());
}

// ---- Loading ----

namespace {

std::string kind_of(const json::object& o) {
  if (auto* t = o.if_contains("type"); t && t->is_string()) return std::string(t->as_string());
  return {};
}

bool get_bool(const json::object& o, std::string_view key, bool fallback) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) return v->as_bool();
  return fallback;
}

std::expected<std::uint32_t, Error> get_id(const json::value& v, std::string_view what) {
  if (v.is_uint64() && v.as_uint64() <= UINT32_MAX) return static_cast<std::uint32_t>(v.as_uint64());
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= UINT32_MAX) return static_cast<std::uint32_t>(v.as_int64());
  return std::unexpected(malformed_error(fmt::format("{} is not a token id", what)));
}

std::expected<void, Error> load_normalizer(const json::value& v, std::vector<NormKind>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(malformed_error("normalizer is not an object"));
  const auto& o = v.as_object();
  const std::string kind = kind_of(o);
  if (kind == "NFC")
    out.push_back(NormKind::nfc);
  else if (kind == "NFD")
    out.push_back(NormKind::nfd);
  else if (kind == "NFKC")
    out.push_back(NormKind::nfkc);
  else if (kind == "NFKD")
    out.push_back(NormKind::nfkd);
  else if (kind == "Lowercase")
    out.push_back(NormKind::lowercase);
  else if (kind == "Sequence") {
    auto* list = o.if_contains("normalizers");
    if (!list || !list->is_array()) return std::unexpected(malformed_error("Sequence normalizer without a list"));
    for (const auto& n : list->as_array()) {
      auto r = load_normalizer(n, out);
      if (!r) return r;
    }
  } else {
    return std::unexpected(unsupported_error(fmt::format("unsupported normalizer type '{}'", kind)));
  }
  return {};
}

std::expected<void, Error> load_pre_tokenizer(const json::value& v, std::vector<PreTokenizer>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(malformed_error("pre_tokenizer is not an object"));
  const auto& o = v.as_object();
  const std::string kind = kind_of(o);
  if (kind == "Sequence") {
    auto* list = o.if_contains("pretokenizers");
    if (!list || !list->is_array()) return std::unexpected(malformed_error("Sequence pre-tokenizer without a list"));
    for (const auto& n : list->as_array()) {
      auto r = load_pre_tokenizer(n, out);
      if (!r) return r;
    }
    return {};
  }
  PreTokenizer pt;
  if (kind == "ByteLevel") {
    pt.kind = PreTokenizer::Kind::byte_level;
    pt.add_prefix_space = get_bool(o, "add_prefix_space", false);
    pt.use_regex = get_bool(o, "use_regex", true);
  } else if (kind == "Split") {
    auto* pattern = o.if_contains("pattern");
    if (!pattern || !pattern->is_object())
      return std::unexpected(malformed_error("Split pre-tokenizer without a pattern"));
    const auto& po = pattern->as_object();
    if (auto* re = po.if_contains("Regex"); re && re->is_string()) {
      auto translated = translate_pattern(re->as_string());
      if (!translated) return std::unexpected(translated.error());
      RE2::Options opts;
      opts.set_log_errors(false);
      opts.set_max_mem(64 << 20);
      pt.regex = std::make_shared<RE2>(*translated, opts);
      if (!pt.regex->ok())
        return std::unexpected(malformed_error(fmt::format("invalid split pattern: {}", pt.regex->error())));
      const auto& names = pt.regex->NamedCapturingGroups();
      if (auto it = names.find("gax_ws"); it != names.end()) pt.ws_group = it->second;
    } else if (auto* lit = po.if_contains("String"); lit && lit->is_string()) {
      pt.literal = std::string(lit->as_string());
    } else {
      return std::unexpected(malformed_error("Split pattern is neither a Regex nor a String"));
    }
    std::string behavior;
    if (auto* b = o.if_contains("behavior"); b && b->is_string()) behavior = std::string(b->as_string());
    if (behavior == "Isolated")
      pt.behavior = SplitBehavior::isolated;
    else if (behavior == "Removed")
      pt.behavior = SplitBehavior::removed;
    else if (behavior == "MergedWithPrevious")
      pt.behavior = SplitBehavior::merged_with_previous;
    else if (behavior == "MergedWithNext")
      pt.behavior = SplitBehavior::merged_with_next;
    else if (behavior == "Contiguous")
      pt.behavior = SplitBehavior::contiguous;
    else
      return std::unexpected(unsupported_error(fmt::format("unsupported split behavior '{}'", behavior)));
    pt.invert = get_bool(o, "invert", false);
  } else {
    return std::unexpected(unsupported_error(fmt::format("unsupported pre-tokenizer type '{}'", kind)));
  }
  out.push_back(std::move(pt));
  return {};
}

std::expected<void, Error> load_post_processor(const json::value& v, std::optional<PostProcessor>& out,
                                               const Tokenizer::Impl& impl) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(malformed_error("post_processor is not an object"));
  const auto& o = v.as_object();
  const std::string kind = kind_of(o);
  if (kind == "ByteLevel") return {};
  if (kind == "Sequence") {
    auto* list = o.if_contains("processors");
    if (!list || !list->is_array()) return std::unexpected(malformed_error("Sequence post-processor without a list"));
    for (const auto& p : list->as_array()) {
      auto r = load_post_processor(p, out, impl);
      if (!r) return r;
    }
    return {};
  }
  if (kind == "BertProcessing" || kind == "RobertaProcessing") {
    PostProcessor pp;
    for (const char* key : {"cls", "sep"}) {
      auto* pair = o.if_contains(key);
      if (!pair || !pair->is_array() || pair->as_array().size() != 2 || !pair->as_array()[0].is_string()) {
        return std::unexpected(malformed_error(fmt::format("{} post-processor without its '{}' token", kind, key)));
      }
      auto id = get_id(pair->as_array()[1], key);
      if (!id) return std::unexpected(id.error());
      pp.special_ids[key] = {*id};
    }
    pp.single = {{false, "cls"}, {true, ""}, {false, "sep"}};
    out = std::move(pp);
    return {};
  }
  if (kind != "TemplateProcessing")
    return std::unexpected(unsupported_error(fmt::format("unsupported post-processor type '{}'", kind)));
  PostProcessor pp;
  auto* single = o.if_contains("single");
  if (!single || !single->is_array())
    return std::unexpected(malformed_error("TemplateProcessing without a single template"));
  for (const auto& item : single->as_array()) {
    if (!item.is_object()) return std::unexpected(malformed_error("template item is not an object"));
    const auto& io = item.as_object();
    if (auto* seq = io.if_contains("Sequence"); seq && seq->is_object()) {
      pp.single.push_back({true, ""});
    } else if (auto* sp = io.if_contains("SpecialToken");
               sp && sp->is_object() && sp->as_object().if_contains("id") && sp->as_object().at("id").is_string()) {
      pp.single.push_back({false, std::string(sp->as_object().at("id").as_string())});
    } else {
      return std::unexpected(malformed_error("template item is neither a Sequence nor a SpecialToken"));
    }
  }
  if (auto* specials = o.if_contains("special_tokens"); specials && specials->is_object()) {
    for (const auto& [name, spec] : specials->as_object()) {
      if (!spec.is_object())
        return std::unexpected(malformed_error(fmt::format("special token '{}' is not an object", std::string(name))));
      std::vector<std::uint32_t> ids;
      if (auto* list = spec.as_object().if_contains("ids"); list && list->is_array()) {
        for (const auto& id : list->as_array()) {
          auto x = get_id(id, "a special token id");
          if (!x) return std::unexpected(x.error());
          ids.push_back(*x);
        }
      }
      pp.special_ids[std::string(name)] = std::move(ids);
    }
  }
  for (const auto& item : pp.single) {
    if (!item.is_sequence && !pp.special_ids.contains(item.special)) {
      return std::unexpected(
          malformed_error(fmt::format("the template names the unknown special token '{}'", item.special)));
    }
  }
  out = std::move(pp);
  return {};
}

std::expected<DecoderKind, Error> load_decoder(const json::value& v) {
  if (v.is_null()) return DecoderKind::none;
  if (!v.is_object()) return std::unexpected(malformed_error("decoder is not an object"));
  const auto& o = v.as_object();
  const std::string kind = kind_of(o);
  if (kind == "ByteLevel") return DecoderKind::byte_level;
  if (kind == "Sequence") {
    DecoderKind k = DecoderKind::none;
    if (auto* list = o.if_contains("decoders"); list && list->is_array()) {
      for (const auto& d : list->as_array()) {
        auto x = load_decoder(d);
        if (!x) return x;
        if (*x != DecoderKind::none) k = *x;
      }
    }
    return k;
  }
  return std::unexpected(unsupported_error(fmt::format("unsupported decoder type '{}'", kind)));
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, Error> Tokenizer::from_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 64;
  const json::value root = gax_json::parse_in_order(text, ec, opts);
  if (ec) return std::unexpected(malformed_error(fmt::format("invalid JSON: {}", ec.message())));
  if (!root.is_object()) return std::unexpected(malformed_error("the tokenizer file is not a JSON object"));
  const auto& top = root.as_object();
  auto impl = std::make_unique<Impl>();

  auto* model = top.if_contains("model");
  if (!model || !model->is_object()) return std::unexpected(malformed_error("the tokenizer file has no model"));
  const auto& mo = model->as_object();
  std::string mkind = kind_of(mo);
  if (mkind.empty() && mo.contains("merges")) mkind = "BPE";
  if (mkind != "BPE")
    return std::unexpected(unsupported_error(fmt::format("unsupported tokenizer model type '{}'", mkind)));
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (auto* v = mo.if_contains(key); v && !v->is_null() && !(v->is_string() && v->as_string().empty())) {
      return std::unexpected(unsupported_error(fmt::format("the BPE option '{}' is not supported", key)));
    }
  }
  auto* vocab = mo.if_contains("vocab");
  if (!vocab || !vocab->is_object()) return std::unexpected(malformed_error("the BPE model has no vocab"));
  std::size_t max_id = 0;
  for (const auto& [tok, idv] : vocab->as_object()) {
    auto id = get_id(idv, fmt::format("the vocabulary entry {}", gax_base::debug_quoted(tok)));
    if (!id) return std::unexpected(id.error());
    impl->vocab.emplace(std::string(tok), *id);
    max_id = std::max<std::size_t>(max_id, *id + std::size_t{1});
  }
  if (max_id > (std::size_t{1} << 24)) return std::unexpected(limit_error("vocabulary ids are implausibly large"));
  impl->id_to_vocab.resize(max_id);
  for (const auto& [tok, id] : impl->vocab) impl->id_to_vocab[id] = tok;
  if (auto* merges = mo.if_contains("merges"); merges && merges->is_array()) {
    std::uint32_t rank = 0;
    for (const auto& m : merges->as_array()) {
      std::string key;
      if (m.is_string()) {
        key = std::string(m.as_string());
        if (key.find(' ') == std::string::npos)
          return std::unexpected(malformed_error(fmt::format("malformed merge {}", gax_base::debug_quoted(key))));
      } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() &&
                 m.as_array()[1].is_string()) {
        key = fmt::format("{} {}", std::string(m.as_array()[0].as_string()), std::string(m.as_array()[1].as_string()));
      } else {
        return std::unexpected(malformed_error(std::string("a merge is neither \"a b\" nor [\"a\", \"b\"]")));
      }
      impl->merge_rank.emplace(std::move(key), rank++);
    }
  }
  impl->ignore_merges = get_bool(mo, "ignore_merges", false);
  impl->byte_fallback = get_bool(mo, "byte_fallback", false);
  if (auto* u = mo.if_contains("unk_token"); u && u->is_string()) {
    auto it = impl->vocab.find(std::string(u->as_string()));
    if (it != impl->vocab.end()) impl->unk = it->second;
  }

  if (auto* added = top.if_contains("added_tokens"); added && added->is_array()) {
    for (const auto& a : added->as_array()) {
      if (!a.is_object() || !a.as_object().contains("id") || !a.as_object().contains("content") ||
          !a.as_object().at("content").is_string()) {
        return std::unexpected(malformed_error("an added token lacks its id or content"));
      }
      const auto& ao = a.as_object();
      AddedToken t;
      auto id = get_id(ao.at("id"), "an added token's id");
      if (!id) return std::unexpected(id.error());
      if (*id >= (1u << 24)) return std::unexpected(limit_error("vocabulary ids are implausibly large"));
      t.id = *id;
      t.content = std::string(ao.at("content").as_string());
      t.single_word = get_bool(ao, "single_word", false);
      t.lstrip = get_bool(ao, "lstrip", false);
      t.rstrip = get_bool(ao, "rstrip", false);
      t.normalized = get_bool(ao, "normalized", !get_bool(ao, "special", false));
      t.special = get_bool(ao, "special", false);
      max_id = std::max<std::size_t>(max_id, t.id + std::size_t{1});
      impl->added_by_content[t.content] = impl->added.size();
      impl->added_by_id[t.id] = impl->added.size();
      impl->added.push_back(std::move(t));
    }
  }
  impl->size = max_id;
  if (auto* n = top.if_contains("normalizer")) {
    auto r = load_normalizer(*n, impl->normalizers);
    if (!r) return std::unexpected(r.error());
  }
  if (auto* p = top.if_contains("pre_tokenizer")) {
    auto r = load_pre_tokenizer(*p, impl->pre_tokenizers);
    if (!r) return std::unexpected(r.error());
  }
  if (auto* p = top.if_contains("post_processor")) {
    auto r = load_post_processor(*p, impl->post, *impl);
    if (!r) return std::unexpected(r.error());
  }
  if (auto* d = top.if_contains("decoder")) {
    auto r = load_decoder(*d);
    if (!r) return std::unexpected(r.error());
    impl->decoder = *r;
  }
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, Error> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(io_error(fmt::format("{}: {}", path.string(), ec.message())));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return from_json(ss.str());
}

std::expected<std::vector<std::uint32_t>, Error> Tokenizer::encode(std::string_view text,
                                                                   bool add_special_tokens) const {
  std::vector<std::uint32_t> ids;
  auto r = impl_->encode_text(text, true, ids);
  if (!r) return std::unexpected(r.error());
  if (!add_special_tokens) return ids;
  return apply_template(std::move(ids));
}

std::vector<std::uint32_t> Tokenizer::apply_template(std::vector<std::uint32_t> ids) const {
  if (!impl_->post) return ids;
  std::vector<std::uint32_t> out;
  for (const auto& item : impl_->post->single) {
    if (item.is_sequence) {
      out.insert(out.end(), ids.begin(), ids.end());
    } else {
      const auto& sp = impl_->post->special_ids.at(item.special);
      out.insert(out.end(), sp.begin(), sp.end());
    }
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, Error> Tokenizer::encode_plain(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  auto r = impl_->encode_text(text, false, ids);
  if (!r) return std::unexpected(r.error());
  return ids;
}

std::expected<std::string, Error> Tokenizer::decode_bytes(std::span<const std::uint32_t> ids,
                                                          bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  for (auto id : ids) {
    if (skip_special_tokens && is_special(id)) continue;
    // An id the vocabulary does not list (a padding row of a model head wider than the
    // vocabulary) stands for no text: it is passed over, as the reference tokenizer does.
    auto t = id_to_token(id);
    if (!t) continue;
    tokens.push_back(std::move(*t));
  }
  if (impl_->decoder == DecoderKind::none) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
    return out;
  }
  const auto& alphabet = byte_alphabet();
  std::string bytes;
  for (const auto& t : tokens) {
    std::size_t pos = 0;
    while (pos < t.size()) {
      const std::size_t start = pos;
      const char32_t c = gax_base::next_code_point(t, pos);
      auto it = alphabet.to_byte.find(c);
      if (it != alphabet.to_byte.end()) {
        bytes.push_back(static_cast<char>(it->second));
      } else {
        bytes.append(t, start, pos - start);
      }
    }
  }
  return bytes;
}

std::expected<std::string, Error> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                                    bool skip_special_tokens) const {
  auto bytes = decode_bytes(ids, skip_special_tokens);
  if (!bytes) return bytes;
  if (impl_->decoder == DecoderKind::none) return bytes;
  return gax_base::utf8_lossy(*bytes);
}

std::optional<std::uint32_t> Tokenizer::token_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(std::string(token)); it != impl_->added_by_content.end()) {
    return impl_->added[it->second].id;
  }
  if (auto it = impl_->vocab.find(std::string(token)); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return impl_->added[it->second].content;
  if (id < impl_->id_to_vocab.size() && !impl_->id_to_vocab[id].empty()) return impl_->id_to_vocab[id];
  return std::nullopt;
}

bool Tokenizer::is_special(std::uint32_t id) const {
  auto it = impl_->added_by_id.find(id);
  return it != impl_->added_by_id.end() && impl_->added[it->second].special;
}

const std::vector<AddedToken>& Tokenizer::added_tokens() const { return impl_->added; }
std::size_t Tokenizer::vocab_size() const { return impl_->size; }

}  // namespace gax_gguf

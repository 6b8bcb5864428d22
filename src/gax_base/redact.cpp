#include "gax_base/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gax_base/base64.hpp"
#include "gax_base/unicode.hpp"

namespace gax_base {
namespace {

// The kinds of characters the rules below ask about, looked up once per character.
enum CharKind : std::uint8_t { kAlnum = 1, kB64url = 2, kNameChar = 4, kStop = 8, kPrefixStart = 16 };
constexpr auto kCharKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool b64url = alnum || c == '-' || c == '_';
    const bool name = b64url || c == '.';
    // Where a credential's text ends: white space, quotes, separators of a list or a query.
    const bool stop = std::string_view(" \t\n\r\f\v\"',;)]}<>&#`").find(static_cast<char>(c)) != std::string_view::npos;
    // The first letters of the key prefixes (redact_prefixed).
    const bool prefix = std::string_view("srpAgxhytn").find(static_cast<char>(c)) != std::string_view::npos;
    kinds[c] = static_cast<std::uint8_t>((alnum ? kAlnum : 0) | (b64url ? kB64url : 0) | (name ? kNameChar : 0) |
                                         (stop ? kStop : 0) | (prefix ? kPrefixStart : 0));
  }
  return kinds;
}();
bool char_is(char c, CharKind kind) { return (kCharKinds[static_cast<unsigned char>(c)] & kind) != 0; }
bool redact_alnum(char c) { return char_is(c, kAlnum); }
bool redact_b64url(char c) { return char_is(c, kB64url); }
bool redact_stop(char c) { return char_is(c, kStop); }

// ---- The call's own secrets -------------------------------------------------------------------

int redact_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int redact_hex4(std::string_view t, std::size_t at) {
  if (t.size() < at + 4) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = redact_hex(t[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with one layer of percent-encoding and of JSON's escapes undone, each byte knowing the
// span of the text it came from: a secret found in the view is taken out of the text by that span.
// An escaped backslash stays two, so that the second may begin an escape of its own: what it
// escapes is shown to a reader either way.
struct DecodedView {
  std::string bytes;
  std::vector<std::uint32_t> from, to;
  bool changed = false;

  void add(char c, std::size_t begin, std::size_t end) {
    bytes.push_back(c);
    from.push_back(static_cast<std::uint32_t>(begin));
    to.push_back(static_cast<std::uint32_t>(end));
  }
};

bool may_hold_escapes(std::string_view t) {
  return t.find('%') != std::string_view::npos || t.find('\\') != std::string_view::npos;
}

DecodedView decoded_view(std::string_view t) {
  DecodedView v;
  v.bytes.reserve(t.size());
  v.from.reserve(t.size());
  v.to.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '%' && i + 2 < t.size() && redact_hex(t[i + 1]) >= 0 && redact_hex(t[i + 2]) >= 0) {
      v.add(static_cast<char>(redact_hex(t[i + 1]) * 16 + redact_hex(t[i + 2])), i, i + 3);
      v.changed = true;
      i += 3;
      continue;
    }
    if (c == '\\' && i + 1 < t.size()) {
      char simple = 0;
      switch (t[i + 1]) {
        case '/': simple = '/'; break;
        case '"': simple = '"'; break;
        case '\'': simple = '\''; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        default: break;
      }
      if (simple != 0) {
        v.add(simple, i, i + 2);
        v.changed = true;
        i += 2;
        continue;
      }
      if (t[i + 1] == 'u') {
        if (int cp = redact_hex4(t, i + 2); cp >= 0) {
          std::size_t end = i + 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && t.compare(end, 2, "\\u") == 0) {
            if (const int low = redact_hex4(t, end + 2); low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              end += 6;
            }
          }
          std::string utf8;
          append_utf8(utf8, static_cast<char32_t>(cp));
          for (char b : utf8) v.add(b, i, end);
          v.changed = true;
          i = end;
          continue;
        }
      }
    }
    v.add(c, i, i + 1);
    ++i;
  }
  return v;
}

// The base64 characters (URL-safe alphabet) that `secret` alone decides when it stands `align`
// bytes into a group of three: those a base64 text holding it at that alignment always shows.
std::string base64_core(std::string_view secret, std::size_t align) {
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t first_bit = 8 * align, end_bit = 8 * (align + secret.size());
  const std::size_t first = (first_bit + 5) / 6, end = end_bit / 6;
  std::string out(first < end ? end - first : 0, '\0');
  // Character j holds bits [6j, 6j + 6) of the bytes, the secret's starting at bit 8 * align.
  for (std::size_t j = first; j < end; ++j) {
    const std::size_t bit = 6 * j - first_bit, byte = bit / 8, shift = bit % 8;
    unsigned v = static_cast<unsigned char>(secret[byte]) << 8;
    if (byte + 1 < secret.size()) v |= static_cast<unsigned char>(secret[byte + 1]);
    out[j - first] = kUrl[(v >> (10 - shift)) & 63];
  }
  return out;
}

// The six bits a base64 character stands for, in either alphabet ('+' and '-' are one, '/' and
// '_' too); -1 for a character of neither.
constexpr auto kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 26; ++c) {
    values['A' + c] = static_cast<std::int8_t>(c);
    values['a' + c] = static_cast<std::int8_t>(26 + c);
  }
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<std::int8_t>(52 + c);
  values['-'] = values['+'] = 62;
  values['_'] = values['/'] = 63;
  return values;
}();
int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// Spans of a text (begin, end) that hold one of the secrets in some form.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

void find_all(std::string_view in, std::string_view what, Spans& spans) {
  if (what.empty()) return;
  for (auto hit = in.find(what); hit != std::string_view::npos; hit = in.find(what, hit + 1))
    spans.emplace_back(hit, hit + what.size());
}

// Eight bytes with their ASCII capitals as small letters, the others as they are (ascii_lower
// eight at a time): no byte's sum below carries into the next, for its high bit is cleared first.
std::uint64_t ascii_lower8(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const std::uint64_t low = x & ~kHigh;
  const std::uint64_t from_a = low + (0x80 - 'A') * kOnes;      // high bit: at least 'A'
  const std::uint64_t past_z = low + (0x80 - 'Z' - 1) * kOnes;  // high bit: past 'Z'
  const std::uint64_t capital = from_a & ~past_z & ~x & kHigh;
  return x | (capital >> 2);  // 0x80 >> 2 is the case bit
}

// The pieces of `Least` bytes or more that some texts (the forms of the secrets) share with
// another text, found at the cost of that text's length: the forms' `Gram`-byte runs at every
// (Least - Gram + 1)th place are kept in a table (any shared piece of Least holds one of them),
// each of the text's Gram-byte runs is looked up, and a hit is widened to all the bytes the two
// share there. With `Fold`, the forms are read in ASCII small letters, to be matched against a
// text already read so.
template <std::size_t Gram, std::size_t Least, bool Fold>
class PieceSet {
  static_assert(Gram <= 8 && Gram <= Least);

 public:
  void add(std::string forms) { forms_.push_back(std::move(forms)); }
  const std::string& form(std::size_t f) const { return forms_[f]; }

  // The table: each gram's entry in the bucket its hash names, the buckets one after another
  // (a counting sort: no probing, whatever the grams).
  void seal() {
    std::size_t count = 0;
    for (const auto& f : forms_) count += f.size() >= Least ? (f.size() - Gram) / kStride + 1 : 0;
    if (count == 0) return;
    std::size_t buckets = 16;
    while (buckets < count) buckets *= 2;
    mask_ = buckets - 1;
    starts_.assign(buckets + 1, 0);
    const auto each_gram = [&](auto f) {
      for (std::uint32_t i = 0; i < forms_.size(); ++i) {
        const std::string& form = forms_[i];
        if (form.size() < Least) continue;
        for (std::size_t at = 0; at + Gram <= form.size(); at += kStride) f(form_gram(form.data() + at), i, at);
      }
    };
    // A bucket's count, then the end of its entries, then, as they are put in from its end, its start.
    each_gram([&](std::uint64_t gram, std::uint32_t, std::size_t) { ++starts_[mix(gram) & mask_]; });
    for (std::size_t b = 1; b < buckets; ++b) starts_[b] += starts_[b - 1];
    starts_[buckets] = static_cast<std::uint32_t>(count);
    entries_ = std::make_unique_for_overwrite<Entry[]>(count);
    // Most of a text's grams are in no form: a bit of their hash, eight to an entry, answers
    // them without a look at the buckets.
    filter_mask_ = 8 * buckets - 1;
    filter_.assign(buckets / 8, 0);
    each_gram([&](std::uint64_t gram, std::uint32_t f, std::size_t at) {
      const std::uint64_t h = mix(gram);
      entries_[--starts_[h & mask_]] = {gram, f, static_cast<std::uint32_t>(at)};
      const std::size_t bit = (h >> 32) & filter_mask_;
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    });
  }
  bool empty() const { return starts_.empty(); }

  // What a caller makes of a shared piece: none of its concern, taken (what it covers is not
  // looked at again but for its last Least bytes, where any piece going on past it holds a gram
  // of the table), or enough.
  enum class Seen { no, taken, enough };
  // Calls `hit(form, form_begin, text_begin, text_end)` for each piece of Least bytes or more
  // that `text` shares with a form, until it answers Seen::enough.
  template <class Hit>
  void find(std::string_view text, Hit hit) const {
    if (starts_.empty()) return;
    for (std::size_t p = 0; p + Gram <= text.size(); ++p) {
      const std::uint64_t gram = text_gram(text.data() + p), h = mix(gram);
      if (const std::size_t bit = (h >> 32) & filter_mask_; (filter_[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const std::size_t b = h & mask_;
      std::size_t widest_end = 0;
      for (std::size_t e = starts_[b]; e < starts_[b + 1]; ++e) {
        if (entries_[e].gram != gram) continue;
        const std::string& form = forms_[entries_[e].form];
        const std::size_t at = entries_[e].at;
        std::size_t left = 0, right = 0;
        while (left < p && left < at && text[p - left - 1] == form_char(form[at - left - 1])) ++left;
        while (p + Gram + right < text.size() && at + Gram + right < form.size() &&
               text[p + Gram + right] == form_char(form[at + Gram + right]))
          ++right;
        if (left + Gram + right < Least) continue;
        const Seen seen = hit(entries_[e].form, at - left, p - left, p + Gram + right);
        if (seen == Seen::enough) return;
        if (seen == Seen::taken) widest_end = std::max(widest_end, p + Gram + right);
      }
      if (widest_end > 0) p = std::max(p, widest_end - Least);
    }
  }

 private:
  static constexpr std::size_t kStride = Least - Gram + 1;
  static std::uint64_t text_gram(const char* p) {
    std::uint64_t g = 0;
    std::memcpy(&g, p, Gram);
    return g;
  }
  static std::uint64_t form_gram(const char* p) {
    if constexpr (Fold) return ascii_lower8(text_gram(p));
    return text_gram(p);
  }
  static char form_char(char c) { return Fold ? ascii_lower(c) : c; }
  static std::uint64_t mix(std::uint64_t g) {
    g ^= g >> 33;
    g *= 0xFF51AFD7ED558CCDULL;
    return g ^ (g >> 33);
  }
  struct Entry {
    std::uint64_t gram;
    std::uint32_t form, at;
  };
  std::vector<std::string> forms_;
  std::vector<std::uint32_t> starts_;  // bucket b's entries: [starts_[b], starts_[b + 1])
  std::unique_ptr<Entry[]> entries_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> filter_;
  std::size_t filter_mask_ = 0;
};

// A long secret's base64 is looked for by decoding, not by keeping its encodings: a piece of
// kSecretPiece base64 characters that a secret decides holds at least this many whole bytes of
// it, whatever its alignment, so the run's bytes share a piece this long with the secret.
constexpr std::size_t kBase64PieceBytes = 8;
static_assert(kBase64PieceBytes <= kSecretPiece);

// The long forms of the secrets, in one table for the pieces of a text (kSecretPiece bytes or
// more, in any case) and for what a text's base64 decodes to (kBase64PieceBytes or more, then
// read again exactly).
using LongForms = PieceSet<4, kBase64PieceBytes, true>;

}  // namespace

struct SecretForms::Prepared {
  // Forms matched after ASCII case folding: the secrets as they are (and as read through the
  // escapes one holds), whole for a short secret, by pieces for a long one.
  std::vector<std::string> short_folded;
  LongForms folded;
  std::vector<bool> as_given;  // which of `folded` are secrets as given, whose base64 is looked for
  // A short secret's base64, in the URL-safe alphabet: the characters it decides at each
  // alignment, and its own encoding whole.
  std::vector<std::string> short_base64;
};

SecretForms::SecretForms(std::span<const std::string_view> secrets) {
  auto prepared = std::make_shared<Prepared>();
  Prepared& p = *prepared;
  for (std::string_view secret : secrets) {
    if (secret.size() < kLeastSecret) continue;
    std::vector<std::string> forms = {std::string(secret)};
    if (may_hold_escapes(secret))
      if (DecodedView own = decoded_view(secret); own.changed) forms.push_back(std::move(own.bytes));
    for (std::size_t k = 0; k < forms.size(); ++k) {
      if (forms[k].size() >= kSecretPiece) {
        p.folded.add(std::move(forms[k]));  // folded as it is read
        p.as_given.push_back(k == 0);
      } else if (forms[k].size() >= kLeastSecret) {
        p.short_folded.push_back(ascii_lower(forms[k]));
      }
    }
    if (secret.size() >= kSecretPiece) continue;
    for (std::size_t align = 0; align < 3; ++align)
      if (std::string core = base64_core(secret, align); core.size() >= 6) p.short_base64.push_back(std::move(core));
    // Its own encoding whole (its last character holds padding bits).
    p.short_base64.push_back(base64url_encode(secret));
  }
  p.folded.seal();
  if (!p.short_folded.empty() || !p.short_base64.empty() || !p.folded.empty()) prepared_ = std::move(prepared);
}

namespace {

// Whether a base64 run shows kSecretPiece characters or more that `secret` alone decides, given
// that the run read from `shift` characters before its start (as zero bits) holds at
// bytes[at, end) the secret's bytes from `from` on, in some letter case.
bool base64_piece_shown(std::string_view run, std::size_t shift, std::string_view secret, std::size_t from,
                        std::size_t at, std::size_t end) {
  using Bits = std::ptrdiff_t;
  const Bits secret_bit = 8 * (static_cast<Bits>(at) - static_cast<Bits>(from)), secret_bits = 8 * secret.size();
  // Whether run character k stands for the secret's bits there.
  const auto matches = [&](std::size_t k) {
    const Bits q = 6 * static_cast<Bits>(k + shift) - secret_bit;
    if (q < 0 || q + 6 > secret_bits) return false;
    const auto byte = static_cast<std::size_t>(q / 8), bit = static_cast<std::size_t>(q % 8);
    unsigned v = static_cast<unsigned char>(secret[byte]) << 8;
    if (byte + 1 < secret.size()) v |= static_cast<unsigned char>(secret[byte + 1]);
    return static_cast<int>((v >> (10 - bit)) & 63) == base64_value(run[k]);
  };
  // The characters inside the shared bytes, each run of those that match widened past them.
  const auto first = static_cast<Bits>((8 * at + 5) / 6) - static_cast<Bits>(shift);
  const auto last = static_cast<Bits>(8 * end / 6) - static_cast<Bits>(shift);
  for (auto k = static_cast<std::size_t>(std::max<Bits>(first, 0)); k < static_cast<std::size_t>(last);) {
    if (!matches(k)) {
      ++k;
      continue;
    }
    std::size_t begin = k, stop = k + 1;
    while (begin > 0 && matches(begin - 1)) --begin;
    while (stop < run.size() && matches(stop)) ++stop;
    if (stop - begin >= kSecretPiece) return true;
    k = stop;
  }
  return false;
}

// Whether a run of base64 characters holds a long secret's base64: read at each of the four
// alignments of its groups, its bytes are looked up among the secrets'.
bool base64_run_holds_secret(std::string_view run, const SecretForms::Prepared& forms, std::string& bytes) {
  for (std::size_t shift = 0; shift < 4; ++shift) {
    bytes.clear();
    unsigned acc = 0, bits = 0;
    const auto feed = [&](unsigned v) {
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
        acc &= (1u << bits) - 1;
      }
    };
    for (std::size_t k = 0; k < shift; ++k) feed(0);
    for (char c : run) feed(static_cast<unsigned>(base64_value(c)));
    ascii_lower_in_place(bytes);  // as the table reads its forms
    bool shown = false;
    forms.folded.find(bytes, [&](std::size_t f, std::size_t from, std::size_t at, std::size_t end) {
      shown = forms.as_given[f] && base64_piece_shown(run, shift, forms.folded.form(f), from, at, end);
      return shown ? LongForms::Seen::enough : LongForms::Seen::no;
    });
    if (shown) return true;
  }
  return false;
}

Spans secret_spans(std::string_view text, const SecretForms::Prepared& forms) {
  Spans spans;
  const std::string folded = ascii_lower(text);
  forms.folded.find(folded, [&](std::size_t, std::size_t, std::size_t begin, std::size_t end) {
    if (end - begin < kSecretPiece) return LongForms::Seen::no;
    spans.emplace_back(begin, end);
    return LongForms::Seen::taken;
  });
  for (const auto& f : forms.short_folded) find_all(folded, f, spans);
  Spans b64_hits;
  if (!forms.short_base64.empty()) {
    // Base64 is read in one alphabet: the standard one's '+' and '/' as the URL-safe '-' and '_'.
    std::string b64(text);
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (const auto& f : forms.short_base64) find_all(b64, f, b64_hits);
  }
  if (!forms.folded.empty()) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size();) {
      if (base64_value(text[i]) < 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && base64_value(text[end]) >= 0) ++end;
      // A shorter run shows no piece of kSecretPiece characters.
      if (end - i >= kSecretPiece && base64_run_holds_secret(text.substr(i, end - i), forms, bytes))
        b64_hits.emplace_back(i, end);
      i = end;
    }
  }
  // A base64 text holding a secret goes whole, with its padding: its other characters hold the
  // secret's first and last bits.
  for (auto [begin, end] : b64_hits) {
    while (begin > 0 && base64_value(text[begin - 1]) >= 0) --begin;
    while (end < text.size() && base64_value(text[end]) >= 0) ++end;
    while (end < text.size() && text[end] == '=') ++end;
    spans.emplace_back(begin, end);
  }
  return spans;
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string replace_spans(std::string_view t, Spans spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(t.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < spans.size();) {
    auto [begin, end] = spans[k];
    for (++k; k < spans.size() && spans[k].first <= end; ++k) end = std::max(end, spans[k].second);
    // Whole characters only, so that what is left stays as valid as it was.
    while (begin > at && begin < t.size() && utf8_continuation(t[begin])) --begin;
    while (end < t.size() && utf8_continuation(t[end])) ++end;
    begin = std::max(begin, at);
    out.append(t, at, begin - at).append(kRedacted);
    at = end;
  }
  out.append(t, at);
  return out;
}

// ---- Marked credentials -----------------------------------------------------------------------

// A pass over the text: at each position `take` may consume some bytes (returning how many, with
// what stands for them appended to its string), else the byte is kept. A text that no pass
// changes (an ordinary message) is not copied.
template <class Take>
void pass(std::string& text, Take take) {
  std::string out, taken;
  std::size_t kept = 0;  // text[kept, i) is yet to go to `out`
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = take(i, taken); n > 0) {
      if (out.empty()) out.reserve(text.size());
      out.append(text, kept, i - kept).append(taken);
      taken.clear();
      i += n;
      kept = i;
      continue;
    }
    ++i;
  }
  if (kept == 0) return;
  out.append(text, kept);
  text = std::move(out);
}

bool word_start(const std::string& t, std::size_t i) { return i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_'); }

bool iequals_at(const std::string& t, std::size_t i, std::string_view word) {
  return t.size() >= i + word.size() && ascii_iequals(std::string_view(t).substr(i, word.size()), word);
}

std::size_t word_end(const std::string& t, std::size_t from) {
  while (from < t.size() && !redact_stop(t[from])) ++from;
  return from;
}

// "Bearer <token>" and "Basic <token>": the scheme and its blanks stay.
void redact_schemes(std::string& t) {
  pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if ((t[i] | 0x20) != 'b' || !word_start(t, i)) return 0;
    for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
      if (!iequals_at(t, i, scheme)) continue;
      std::size_t j = i + scheme.size();
      if (j >= t.size() || (t[j] != ' ' && t[j] != '\t')) continue;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
      const std::size_t end = word_end(t, j);
      if (end == j || iequals_at(t, j, kRedacted)) continue;
      out.append(t, i, j - i).append(kRedacted);
      return end - i;
    }
    return 0;
  });
}

bool redact_name_char(char c) { return char_is(c, kNameChar); }

// A name whose value is a credential: one of the words, or a longer name ending in one after a
// separator ("x-api-key", "aws_secret_access_key"), or one of the whole names.
bool credential_name(std::string_view name) {
  // Each name below ends in one of these letters.
  if (std::string_view("ydgnetr").find(ascii_lower(name.back())) == std::string_view::npos) return false;
  static constexpr std::string_view kWords[] = {"key", "secret", "token", "password", "passwd", "signature"};
  static constexpr std::string_view kWhole[] = {"apikey", "sig", "code_verifier", "assertion"};
  for (std::string_view w : kWhole)
    if (ascii_iequals(name, w)) return true;
  for (std::string_view w : kWords) {
    if (name.size() < w.size() || !ascii_iequals(name.substr(name.size() - w.size()), w)) continue;
    if (name.size() == w.size()) return true;
    const char sep = name[name.size() - w.size() - 1];
    if (sep == '_' || sep == '-' || sep == '.') return true;
  }
  return false;
}

// The quote at `i` ('"', '\'' or an escaped '\"' inside a JSON text): its length, 0 for none.
std::size_t quote_at(const std::string& t, std::size_t i) {
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) return 1;
  if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == '"') return 2;
  return 0;
}

// name=value, name: value and "name": "value" of the credential names; the name, its separator and
// the quotes stay.
void redact_named_values(std::string& t) {
  if (t.find('=') == std::string::npos && t.find(':') == std::string::npos) return;  // no value is named
  pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (i > 0 && (redact_name_char(t[i - 1]) || t[i - 1] == '\\')) return 0;
    const std::size_t open = quote_at(t, i);
    if (open == 0 && !redact_name_char(t[i])) return 0;
    const std::size_t name_begin = i + open;
    std::size_t j = name_begin;
    while (j < t.size() && redact_name_char(t[j])) ++j;
    if (j == name_begin || j - name_begin > 64) return 0;
    const std::string_view name = std::string_view(t).substr(name_begin, j - name_begin);
    if (open != 0) {
      if (t.compare(j, open, t, i, open) != 0) return 0;
      j += open;
    }
    if (j >= t.size()) return 0;
    if (t[j] == '=' && open == 0) {
      ++j;
    } else {
      std::size_t k = j;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
      if (k >= t.size() || t[k] != ':') return 0;
      j = k + 1;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
    }
    if (!credential_name(name)) return 0;
    std::size_t begin = j, end = j;
    if (const std::size_t q = quote_at(t, j); q != 0) {
      begin = end = j + q;
      // The value runs to its closing quote; a JSON text's own escapes are skipped over.
      while (end < t.size() && t.compare(end, q, t, j, q) != 0) end += (q == 1 && t[end] == '\\') ? 2 : 1;
      end = std::min(end, t.size());
    } else {
      if (t[j] == '{' || t[j] == '[') return 0;  // a JSON object or list, not a value of its own
      end = word_end(t, j);
    }
    if (end == begin || iequals_at(t, begin, kRedacted)) return 0;
    out.append(t, i, begin - i).append(kRedacted);
    return end - i;
  });
}

// scheme://user:password@host: the user information goes. In a head, an address that runs into
// its end may have its '@' past it.
void redact_user_info(std::string& t, TextEnd text_end) {
  if (t.find("://") == std::string::npos) return;
  pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (t[i] != ':' || t.compare(i, 3, "://") != 0) return 0;
    std::size_t end = i + 3;
    while (end < t.size() && !redact_stop(t[end]) && t[end] != '/' && t[end] != '?') ++end;
    const auto at = std::string_view(t).substr(i + 3, end - i - 3).rfind('@');
    if (at == std::string_view::npos && text_end == TextEnd::head && end == t.size() && end > i + 3) {
      out.append("://").append(kRedacted);
      return end - i;
    }
    if (at == std::string_view::npos || at == 0) return 0;
    out.append("://").append(kRedacted).append("@");
    return 3 + at + 1;
  });
}

std::size_t b64url_run(const std::string& t, std::size_t i) {
  std::size_t n = 0;
  while (i + n < t.size() && redact_b64url(t[i + n])) ++n;
  return n;
}

// A JWT: "eyJ" then base64url, '.', base64url, '.', and a signature that may be empty. In a head,
// one that runs into its end goes too.
void redact_jwts(std::string& t, TextEnd text_end) {
  if (t.find("eyJ") == std::string::npos) return;
  const bool head = text_end == TextEnd::head;
  pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (t[i] != 'e' || t.compare(i, 3, "eyJ") != 0 || (i > 0 && redact_b64url(t[i - 1]))) return 0;
    std::size_t p = i + b64url_run(t, i);
    const auto to_end = [&] {
      out.append(kRedacted);
      return t.size() - i;
    };
    if (head && p == t.size()) return to_end();
    if (p >= t.size() || t[p] != '.') return 0;
    const std::size_t second = b64url_run(t, p + 1);
    if (head && p + 1 + second == t.size()) return to_end();
    if (second == 0 || p + 1 + second >= t.size() || t[p + 1 + second] != '.') return 0;
    p += 1 + second + 1;
    p += b64url_run(t, p);
    out.append(kRedacted);
    return p - i;
  });
}

// Tokens that announce themselves: the key prefixes of providers and hosts.
void redact_prefixed(std::string& t, TextEnd text_end) {
  static constexpr std::string_view kPrefixes[] = {
      "sk-",   "sk_",  "rk_",   "pk_live_",    "AIza",   "AKIA",  "ASIA",  "ghp_",  "gho_",
      "ghu_",  "ghs_", "ghr_",  "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xoxr-",
      "xoxs-", "hf_",  "ya29.", "gsk_",        "tvly-",  "r8_",   "npm_"};
  constexpr std::size_t kLeast = 16;  // characters after the prefix (an AWS key id has 16)
  pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!char_is(t[i], kPrefixStart)) return 0;
    if (!word_start(t, i) || (i > 0 && t[i - 1] == '-')) return 0;
    for (std::string_view prefix : kPrefixes) {
      if (t[i] != prefix[0] || t.compare(i, prefix.size(), prefix) != 0) continue;
      std::size_t end = i + prefix.size();
      while (end < t.size() && (redact_b64url(t[end]) || t[end] == '.')) ++end;
      // A head's last word may be a key that goes on past it.
      const bool runs_on = text_end == TextEnd::head && end == t.size();
      while (!runs_on && end > i + prefix.size() && t[end - 1] == '.') --end;  // a sentence's full stop
      if (end - i - prefix.size() < kLeast && !runs_on) return 0;
      out.append(kRedacted);
      return end - i;
    }
    return 0;
  });
}

// What a head holds past the characters asked for: enough for a secret's piece in its longest
// form (each character as a JSON "\u0041" escape) and a marked form's name, so that one crossing
// the cut is seen; a longer one that a shrunk head stops in the middle of is still found by its
// pieces.
constexpr std::size_t kHeadMargin = 256;

}  // namespace

std::string redact_secrets(std::string_view text, const SecretForms& secrets) {
  if (!secrets.prepared_ || text.empty()) return std::string(text);
  // The text as it stands, and as read through its escapes.
  Spans spans = secret_spans(text, *secrets.prepared_);
  if (!may_hold_escapes(text)) return spans.empty() ? std::string(text) : replace_spans(text, std::move(spans));
  if (const DecodedView view = decoded_view(text); view.changed) {
    for (auto [begin, end] : secret_spans(view.bytes, *secrets.prepared_))
      spans.emplace_back(view.from[begin], view.to[end - 1]);
  }
  if (spans.empty()) return std::string(text);
  return replace_spans(text, std::move(spans));
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return redact_secrets(text, SecretForms(secrets));
}

std::string redact_credentials(std::string_view text, const SecretForms& secrets, TextEnd end) {
  std::string out = redact_secrets(text, secrets);
  redact_schemes(out);
  redact_named_values(out);
  redact_user_info(out, end);
  redact_jwts(out, end);
  redact_prefixed(out, end);
  return out;
}

std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets, TextEnd end) {
  return redact_credentials(text, SecretForms(secrets), end);
}

RedactedHead redact_credentials_head(std::string_view text, std::size_t chars, const SecretForms& secrets,
                                     std::string (*prepare)(std::string_view)) {
  // A head that shrinks below the characters asked for (blanks folded, long secrets taken out)
  // is read again twice as long: the result is the whole text's, at the cost of what it shows.
  for (std::size_t want = chars + kHeadMargin;; want *= 2) {
    const std::size_t size = chars_prefix_size(text, want);
    const bool whole = size >= text.size();
    const std::string_view head = text.substr(0, size);
    const std::string prepared = prepare ? prepare(head) : std::string(head);
    RedactedHead r{redact_credentials(prepared, secrets, whole ? TextEnd::whole : TextEnd::head)};
    const std::size_t keep = chars_prefix_size(r.text, chars);
    if (keep < r.text.size()) {
      r.text.resize(keep);
      r.cut = true;
      return r;
    }
    if (whole) return r;
  }
}

RedactedHead redact_credentials_head(std::string_view text, std::size_t chars,
                                     std::span<const std::string_view> secrets,
                                     std::string (*prepare)(std::string_view)) {
  return redact_credentials_head(text, chars, SecretForms(secrets), prepare);
}

}  // namespace gax_base

#include "gax_base/redact.hpp"

#include <emmintrin.h>
#include <string.h>  // explicit_bzero
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "gax_base/base64.hpp"
#include "gax_base/fork.hpp"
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

// Spans of a text (begin, end), in order unless said.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Whether t[from, to) holds `what` (of no base64url character) outside the runs `pure` (in order,
// of base64url characters only), which cannot hold it: a long token is not searched.
template <class What>
bool holds_outside(std::string_view t, std::size_t from, std::size_t to, const Spans* pure, What what) {
  t = t.substr(0, to);
  if (!pure || pure->empty()) return t.find(what, from) != std::string_view::npos;
  std::size_t at = from;
  if (pure)
    for (auto [b, e] : *pure) {
      if (e <= at) continue;
      if (b >= t.size()) break;
      if (b > at && t.substr(at, b - at).find(what) != std::string_view::npos) return true;
      at = std::max(at, e);
    }
  return at < t.size() && t.substr(at).find(what) != std::string_view::npos;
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

// What skip_word_bytes passes over: letters, digits and '_'; those and '-' (base64url); or those
// and "-./+=" (a token's characters).
enum class Skip { word, b64url, token };

// The bytes of x in [lo, hi]: shifted so that the range starts at the least signed byte, one
// compare (bytes with the high bit, negative, fall out of every range).
template <char Lo, char Hi>
[[gnu::always_inline]] inline __m128i in_range(__m128i x) {
  static_assert(Lo >= 0 && Hi >= Lo);
  return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - Lo))),
                        _mm_set1_epi8(static_cast<char>(-128 + (Hi - Lo) + 1)));
}

template <Skip S>
[[gnu::always_inline]] inline __m128i skipped_bytes(__m128i x) {
  __m128i in = _mm_or_si128(in_range<'a', 'z'>(_mm_or_si128(x, _mm_set1_epi8(0x20))), in_range<'0', '9'>(x));
  in = _mm_or_si128(in, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
  if constexpr (S == Skip::b64url) in = _mm_or_si128(in, _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
  if constexpr (S == Skip::token) {
    in = _mm_or_si128(in, in_range<'-', '/'>(x));
    in = _mm_or_si128(in, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('='))));
  }
  return in;
}

// From i, past the bytes `S` names before `to`, sixteen at a time, and sixty-four at a time over
// a long run (a token of kilobytes). The last few bytes before `to` are left to the caller.
template <Skip S>
std::size_t skip_word_bytes(std::string_view t, std::size_t i, std::size_t to) {
  const auto at = [&](std::size_t k) {
    return skipped_bytes<S>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + k)));
  };
  while (i + 64 <= to) {
    const __m128i all = _mm_and_si128(_mm_and_si128(at(i), at(i + 16)), _mm_and_si128(at(i + 32), at(i + 48)));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
    i += 64;
  }
  while (i + 16 <= to) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(at(i)));
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(std::countr_zero(~mask));
    i += 16;
  }
  return i;
}

// The pieces of `Least` bytes or more that some texts (the forms of the secrets) share with
// another text, found at a fraction of the cost of that text's length: the forms' `Gram`-byte
// runs at every place are kept in a table, the text's Gram-byte runs at every (Least - Gram + 1)th
// place are looked up (any shared piece of Least holds one of them), and a hit is widened to all
// the bytes the two share there. The table is made once for as long as the secrets are the same
// (SecretForms), the look-ups are paid by every text. With `Fold`, the forms are kept in ASCII
// small letters and the text is read so as it is looked at (no copy of it is made).
template <std::size_t Gram, std::size_t Least, bool Fold>
class PieceSet {
  static_assert(Gram <= 8 && Gram <= Least);

 public:
  void add(std::string form) {
    if constexpr (Fold)
      for (char& c : form) c = ascii_lower(c);
    forms_.push_back(std::move(form));
  }

  // The table: each gram's entry in the bucket its hash names, the buckets one after another
  // (a counting sort: no probing, whatever the grams).
  void seal() {
    std::size_t count = 0;
    for (const auto& f : forms_) count += f.size() >= Least ? f.size() - Gram + 1 : 0;
    if (count == 0) return;
    count_ = count;
    std::size_t buckets = 16;
    while (buckets < count) buckets *= 2;
    mask_ = buckets - 1;
    starts_.assign(buckets + 1, 0);
    const auto each_gram = [&](auto f) {
      for (std::uint32_t i = 0; i < forms_.size(); ++i) {
        const std::string& form = forms_[i];
        if (form.size() < Least) continue;
        for (std::size_t at = 0; at + Gram <= form.size(); ++at) f(raw_gram(form.data() + at), i, at);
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
    drop_repeats(buckets);
  }
  bool empty() const { return starts_.empty(); }

  // What it holds of the secrets (their forms, their grams, the bits of their hashes) wiped.
  void wipe() noexcept {
    for (auto& f : forms_)
      if (!f.empty()) explicit_bzero(f.data(), f.size());
    if (entries_) explicit_bzero(entries_.get(), count_ * sizeof(Entry));
    if (!filter_.empty()) explicit_bzero(filter_.data(), filter_.size() * sizeof(filter_[0]));
  }

  // What a caller makes of a shared piece: none of its concern, taken (what it covers is not
  // looked at again but for its last Least bytes, where any piece going on past it holds a gram
  // of the table), or enough.
  enum class Seen { no, taken, enough };
  // Calls `hit(form, form_begin, text_begin, text_end)` for each piece of Least bytes or more
  // that `text` shares with a form, until it answers Seen::enough.
  template <class Hit>
  void find(std::string_view text, Hit hit) const {
    if (starts_.empty()) return;
    // Where a piece is widened back to: not into one taken but for its last Least bytes, so a
    // long secret is walked once.
    std::size_t floor = 0;
    for (std::size_t p = 0; p + Gram <= text.size(); p += kStride) {
      const std::uint64_t gram = text_gram(text.data() + p), h = mix(gram);
      if (const std::size_t bit = (h >> 32) & filter_mask_; (filter_[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const std::size_t b = h & mask_;
      std::size_t widest_end = 0;
      for (std::size_t e = starts_[b]; e < starts_[b + 1]; ++e) {
        if (entries_[e].gram != gram) continue;
        const std::string& form = forms_[entries_[e].form];
        const std::size_t at = entries_[e].at;
        std::size_t left = 0;
        while (p - left > floor && left < at && text_char(text[p - left - 1]) == form[at - left - 1]) ++left;
        const std::size_t right = shared_run(text, p + Gram, form, at + Gram);
        if (left + Gram + right < Least) continue;
        const Seen seen = hit(entries_[e].form, at - left, p - left, p + Gram + right);
        if (seen == Seen::enough) return;
        if (seen == Seen::taken) widest_end = std::max(widest_end, p + Gram + right);
      }
      // On from the first place looked at from widest_end - Least on (the loop adds kStride).
      if (widest_end > Least) {
        p = std::max(p, (widest_end - Least - 1) / kStride * kStride);
        floor = std::max(floor, widest_end - Least);
      }
    }
  }

 private:
  static constexpr std::size_t kStride = Least - Gram + 1;
  static std::uint64_t raw_gram(const char* p) {
    std::uint64_t g = 0;
    std::memcpy(&g, p, Gram);
    return g;
  }
  static std::uint64_t text_gram(const char* p) {
    if constexpr (Fold) return ascii_lower8(raw_gram(p));
    return raw_gram(p);
  }
  static char text_char(char c) { return Fold ? ascii_lower(c) : c; }

  // A gram a form holds many times (a repetitive secret, "A1b2C3d4" again and again) would have
  // each of its places widened at every look-up. Of one held more than kKeptRepeats times in a
  // form, the first and the last few places are kept: in a repeating stretch the first place
  // widens furthest to the right and the last furthest to the left, so what a look-up takes out
  // is the same.
  static constexpr std::size_t kKeptRepeats = 8;
  void drop_repeats(std::size_t buckets) {
    std::size_t out = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      const std::size_t begin = starts_[b], end = starts_[b + 1];
      starts_[b] = static_cast<std::uint32_t>(out);
      std::sort(entries_.get() + begin, entries_.get() + end, [](const Entry& x, const Entry& y) {
        return std::tie(x.gram, x.form, x.at) < std::tie(y.gram, y.form, y.at);
      });
      for (std::size_t k = begin; k < end;) {
        std::size_t run = k + 1;
        while (run < end && entries_[run].gram == entries_[k].gram && entries_[run].form == entries_[k].form) ++run;
        for (std::size_t e = k; e < run; ++e)
          if (run - k <= kKeptRepeats || e < k + kKeptRepeats / 2 || e >= run - kKeptRepeats / 2)
            entries_[out++] = entries_[e];
        k = run;
      }
    }
    starts_[buckets] = static_cast<std::uint32_t>(out);
  }
  // How many bytes text[t...] (read as the table reads it) and the form's form[f...] share,
  // sixteen at a time: a long secret echoed whole is walked at the speed of a compare.
  static std::size_t shared_run(std::string_view text, std::size_t t, std::string_view form, std::size_t f) {
    std::size_t n = 0;
    while (t + n + 16 <= text.size() && f + n + 16 <= form.size()) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + t + n));
      if constexpr (Fold) {
        // Capitals take the case bit (bytes with the high bit are negative, so in no range).
        const __m128i capital =
            _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
        x = _mm_or_si128(x, _mm_and_si128(capital, _mm_set1_epi8(0x20)));
      }
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(form.data() + f + n));
      const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
      if (same != 0xFFFF) return n + static_cast<std::size_t>(std::countr_zero(~same));
      n += 16;
    }
    while (t + n < text.size() && f + n < form.size() && text_char(text[t + n]) == form[f + n]) ++n;
    return n;
  }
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
  std::size_t count_ = 0;
  std::vector<std::uint32_t> starts_;  // bucket b's entries: [starts_[b], starts_[b + 1])
  std::unique_ptr<Entry[]> entries_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> filter_;
  std::size_t filter_mask_ = 0;
};

// The long forms of the secrets, in one table for the pieces of a text (kSecretPiece bytes or
// more, in any case).
using LongForms = PieceSet<8, kSecretPiece, true>;
// A long secret's base64, as the characters it alone decides at each of the three alignments of
// its groups (the URL-safe alphabet): a text's base64, read in that alphabet, is matched against
// them as it stands, exactly, so no text is decoded.
using Base64Forms = PieceSet<8, kSecretPiece, false>;

void wipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// ---- Words ------------------------------------------------------------------------------------

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_small(char c) { return c >= 'a' && c <= 'z'; }
bool vowel(char c) {
  switch (c | 0x20) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y': return true;
    default: return false;
  }
}

// A run of letters in one case (or capitalised) read as a word: one letter, an acronym of at most
// five capitals ("API", "HTTP"), or at most 24 letters holding a vowel with no more than five
// consonants in a row ("authentication", "Date", "strength"; not "Nlcjpw" nor "xkcdqr").
bool word_like(std::string_view w) {
  if (w.size() <= 1) return true;
  if (w.size() <= 5 && std::all_of(w.begin(), w.end(), ascii_upper)) return true;
  if (w.size() > 24) return false;
  std::size_t vowels = 0, run = 0, longest = 0;
  for (char c : w) {
    if (vowel(c)) {
      ++vowels;
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return vowels > 0 && longest <= 5;
}

// Whether a name or identifier is made of words: cut at every character that is no letter or
// digit, between letters and digits, and where camelCase or PascalCase starts a word
// ("createdDateTime", "HTTPServer"), each run of letters is word_like and each run of digits has
// at most 8 ("llama3", "8b", "v2", "20241022").
bool made_of_words(std::string_view v) {
  // A part between signs that turns from letters to digits and back more than twice ("4f9a8b7c")
  // is no name ("llama3", "gpt4o" are).
  for (std::size_t i = 0, runs = 0; i < v.size(); ++i) {
    if (!redact_alnum(v[i])) {
      runs = 0;
      continue;
    }
    if (i == 0 || !redact_alnum(v[i - 1]) || ascii_digit(v[i]) != ascii_digit(v[i - 1]))
      if (++runs > 3) return false;
  }
  std::size_t i = 0;
  while (i < v.size()) {
    if (ascii_digit(v[i])) {
      std::size_t end = i;
      while (end < v.size() && ascii_digit(v[end])) ++end;
      if (end - i > 8) return false;
      i = end;
      continue;
    }
    if (!ascii_letter(v[i])) {
      ++i;
      continue;
    }
    // A run of letters standing alone (between signs or digits) may be an abbreviation of up to
    // three ("lm", "sk", "db"); one that camelCase cuts out of a longer run may not ("Qw" of
    // "QwErTy").
    std::size_t begin = i, end = i + 1;
    while (end < v.size() && ascii_letter(v[end])) ++end;
    if (end - begin <= 3) {
      i = end;
      continue;
    }
    for (std::size_t k = begin + 1; k < end; ++k) {
      const bool starts = ascii_upper(v[k]) &&
                          (ascii_small(v[k - 1]) || (k + 1 < end && ascii_small(v[k + 1]) && ascii_upper(v[k - 1])));
      if (!starts) continue;
      if (!word_like(v.substr(begin, k - begin))) return false;
      begin = k;
    }
    if (!word_like(v.substr(begin, end - begin))) return false;
    i = end;
  }
  return true;
}

// Whether a word after a mark could be a credential (the rule in redact.hpp).
bool could_be_credential_word(std::string_view w) {
  while (!w.empty() && std::string_view(".,:;!?").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  std::size_t letters = 0, digits = 0, alnum = 0;
  bool symbol = false;
  for (char c : w) {
    letters += ascii_letter(c);
    digits += ascii_digit(c);
    symbol = symbol || c == '+' || c == '=';
    if (letters > 0 && digits > 0) return true;  // known at once for most (a long one too)
  }
  alnum = letters + digits;
  if (symbol && alnum >= 4) return true;
  if (letters == 0) return digits >= 16;
  return alnum >= 12 && !made_of_words(w);
}

// The same for a value that may hold blanks (a quoted one): whether any of its words could be.
bool could_be_credential(std::string_view v) {
  std::size_t from = 0;
  while (from < v.size()) {
    std::size_t end = from;
    while (end < v.size() && v[end] != ' ' && v[end] != '\t') ++end;
    if (end > from && could_be_credential_word(v.substr(from, end - from))) return true;
    from = end + 1;
  }
  return false;
}

// Whether a text is made of words joined by '-' or '_' alone ("EMPTY", "lm-studio",
// "sk-no-key-required"): a placeholder a local server's documentation gives for its key.
bool placeholder_key(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '_') return false;
  for (char c : s)
    if (!ascii_letter(c) && c != '-' && c != '_') return false;
  return made_of_words(s);
}

}  // namespace

struct SecretForms::Prepared {
  std::vector<std::string> secrets;  // as given: what a cached entry is known by
  // Forms matched after ASCII case folding: each long secret as it is (and as read through the
  // escapes one holds), by pieces.
  LongForms folded;
  Base64Forms base64;
  // The short secrets, matched exactly.
  std::vector<std::string> exact;

  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    for (auto& s : secrets) wipe(s);
    for (auto& s : exact) wipe(s);
    folded.wipe();
    base64.wipe();
  }
};

namespace {

std::shared_ptr<const SecretForms::Prepared> prepare_forms(std::vector<std::string> kept) {
  auto prepared = std::make_shared<SecretForms::Prepared>();
  SecretForms::Prepared& p = *prepared;
  for (const std::string& secret : kept) {
    if (secret.size() < kCaseAndPieces) {
      p.exact.push_back(secret);
      continue;
    }
    p.folded.add(secret);  // folded as it is read
    if (may_hold_escapes(secret))
      if (DecodedView own = decoded_view(secret); own.changed) {
        if (own.bytes.size() >= kSecretPiece) p.folded.add(own.bytes);
        wipe(own.bytes);
      }
    for (std::size_t align = 0; align < 3; ++align) p.base64.add(base64_core(secret, align));
  }
  p.folded.seal();
  p.base64.seal();
  p.secrets = std::move(kept);
  return prepared;
}

// The forms of the last few credentials, so that one used call after call (a 16 KB bearer) is
// prepared once. Bounded; an entry dropped is wiped when its last user lets it go. A forked child
// that inherits the lock held goes without the cache.
struct FormsCache {
  static constexpr std::size_t kEntries = 4;
  ForkAwareMutex lock;
  std::vector<std::shared_ptr<const SecretForms::Prepared>> entries;  // the most recent last
};

FormsCache& forms_cache() {
  static auto* cache = new FormsCache;  // lives for the process: no destructor races a late call
  return *cache;
}

bool same_secrets(const SecretForms::Prepared& p, const std::vector<std::string_view>& kept) {
  if (p.secrets.size() != kept.size()) return false;
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (p.secrets[k] != kept[k]) return false;
  return true;
}

}  // namespace

SecretForms::SecretForms(std::span<const std::string_view> secrets) {
  std::vector<std::string_view> kept;
  for (std::string_view secret : secrets)
    if (secret.size() >= kLeastSecret && !placeholder_key(secret)) kept.push_back(secret);
  if (kept.empty()) return;
  FormsCache& cache = forms_cache();
  {
    auto held = lock_unless_inherited(cache.lock);
    if (held.owns_lock()) {
      for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (!same_secrets(**it, kept)) continue;
        prepared_ = *it;
        std::rotate(it, it + 1, cache.entries.end());
        return;
      }
    }
  }
  prepared_ = prepare_forms(std::vector<std::string>(kept.begin(), kept.end()));
  auto held = lock_unless_inherited(cache.lock);
  if (!held.owns_lock()) return;
  if (cache.entries.size() >= FormsCache::kEntries) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back(prepared_);
}

namespace {

// Spans of `text` holding a secret: text[from, to) is looked at; a base64 text holding a secret
// goes whole, with its padding, as far as `text` goes.
void secret_spans_raw(std::string_view text, std::size_t from, std::size_t to, const SecretForms::Prepared& forms,
                      Spans& spans) {
  const std::string_view part = text.substr(from, to - from);
  for (const auto& f : forms.exact)
    for (auto hit = part.find(f); hit != std::string_view::npos; hit = part.find(f, hit + 1))
      spans.emplace_back(from + hit, from + hit + f.size());
  if (forms.folded.empty() || part.size() < kSecretPiece) return;
  const std::size_t first_span = spans.size();
  forms.folded.find(part, [&](std::size_t, std::size_t, std::size_t begin, std::size_t end) {
    spans.emplace_back(from + begin, from + end);
    return LongForms::Seen::taken;
  });
  // Base64 is read in one alphabet: the standard one's '+' and '/' as the URL-safe '-' and '_' (a
  // copy of what is looked at, when it holds one of them).
  std::string b64;
  const auto look = [&](std::size_t at, std::size_t end) {
    if (end < at + kSecretPiece) return;
    std::string_view looked = part.substr(at, end - at);
    if (looked.find('+') != std::string_view::npos || looked.find('/') != std::string_view::npos) {
      b64.assign(looked);
      for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
      looked = b64;
    }
    forms.base64.find(looked, [&](std::size_t, std::size_t, std::size_t begin, std::size_t stop) {
      // The whole base64 text: its other characters hold the secret's first and last bits.
      begin += from + at;
      stop += from + at;
      while (begin > 0 && base64_value(text[begin - 1]) >= 0) --begin;
      while (stop < text.size() && base64_value(text[stop]) >= 0) ++stop;
      while (stop < text.size() && text[stop] == '=') ++stop;
      spans.emplace_back(begin, stop);
      return Base64Forms::Seen::taken;
    });
  };
  // Not inside what is taken out as the secret itself (a long bearer is read once), but for the
  // piece's length at each edge.
  std::size_t gap = 0;
  const std::size_t last_span = spans.size();
  for (std::size_t k = first_span; k < last_span; ++k) {
    const std::size_t begin = spans[k].first - from, end = spans[k].second - from;
    if (begin > gap) look(gap, std::min(part.size(), begin + kSecretPiece));
    gap = std::max(gap, end > kSecretPiece ? end - kSecretPiece : 0);
  }
  look(gap, part.size());
}

// The same, of the text as it stands and as read through its escapes.
void secret_spans(std::string_view text, std::size_t from, std::size_t to, const SecretForms::Prepared& forms,
                  Spans& spans, const Spans* pure = nullptr) {
  if (from >= to) return;
  secret_spans_raw(text, from, to, forms, spans);
  const std::string_view part = text.substr(from, to - from);
  if (!holds_outside(text, from, to, pure, '%') && !holds_outside(text, from, to, pure, '\\')) return;
  if (DecodedView view = decoded_view(part); view.changed) {
    Spans decoded;
    secret_spans_raw(view.bytes, 0, view.bytes.size(), forms, decoded);
    for (auto [begin, end] : decoded) spans.emplace_back(from + view.from[begin], from + view.to[end - 1]);
    wipe(view.bytes);
  }
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// t[from, to) with the spans (sorted, inside it) replaced by kRedacted, appended to `out`; with
// `joined`, a span beginning at `from` goes on from one that `out` ends in. Where the last span
// taken out ends (or 0).
std::size_t append_replaced(std::string& out, std::string_view t, std::size_t from, std::size_t to, const Spans& spans,
                            bool joined = false) {
  std::size_t at = from, last_end = 0;
  for (std::size_t k = 0; k < spans.size();) {
    auto [begin, end] = spans[k];
    for (++k; k < spans.size() && spans[k].first <= end; ++k) end = std::max(end, spans[k].second);
    if (joined && begin <= from) {
      at = last_end = std::min(end, to);
      continue;
    }
    // Whole characters only, so that what is left stays as valid as it was.
    while (begin > at && begin < t.size() && utf8_continuation(t[begin])) --begin;
    while (end < t.size() && utf8_continuation(t[end])) ++end;
    begin = std::max(begin, at);
    end = std::min(end, to);
    if (begin > at) out.append(t, at, begin - at);
    out.append(kRedacted);
    at = last_end = std::max(at, end);
  }
  if (to > at) out.append(t, at, to - at);
  return last_end;
}

// ---- Marked credentials -----------------------------------------------------------------------

// What a mark found at `anchor` takes out: [begin, end); the scan goes on at `end`.
struct Mark {
  std::size_t anchor, begin, end;
};

// A text read for marks: where the known text ends, and whether the source ends there too (else
// a credential that runs into the end may go on past it, and is taken out to the end).
struct Marked {
  std::string_view t;
  bool head;
  const Spans* pure = nullptr;  // runs of t known to be of base64url characters only, in order
  bool runs_on(std::size_t end) const { return head && end >= t.size(); }
};

bool word_start(std::string_view t, std::size_t i) { return i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_'); }

bool iequals_at(std::string_view t, std::size_t i, std::string_view word) {
  return t.size() >= i + word.size() && ascii_iequals(t.substr(i, word.size()), word);
}

std::size_t word_end(std::string_view t, std::size_t from, const Spans* pure = nullptr) {
  // A known run of base64url characters reached from `from`, none of which ends a word, is passed
  // over.
  if (pure)
    for (auto [b, e] : *pure) {
      if (e <= from || e > t.size()) continue;
      std::size_t reached = b;
      if (b > from) {
        reached = skip_word_bytes<Skip::token>(t, from, b);
        while (reached < b && char_is(t[reached], kNameChar)) ++reached;
      }
      if (reached == b) from = e;
      break;
    }
  for (;;) {
    from = skip_word_bytes<Skip::token>(t, from, t.size());  // none of those ends a word
    if (from >= t.size() || redact_stop(t[from])) return from;
    ++from;
  }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The word at j (to the next stop) when it could be a credential: its end, else 0.
std::size_t credential_word_at(const Marked& m, std::size_t j) {
  std::size_t end = word_end(m.t, j, m.pure);
  if (end == j || iequals_at(m.t, j, kRedacted)) return 0;
  if (m.runs_on(end)) return end;
  std::string_view w = m.t.substr(j, end - j);
  if (w.size() > 1 && w.back() == '\\') w.remove_suffix(1);  // an escaped quote's backslash
  return could_be_credential_word(w) ? end : 0;
}

// "Bearer <token>" and "Basic <token>": the scheme and its blanks stay.
std::optional<Mark> scheme_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if ((t[i] | 0x20) != 'b' || !word_start(t, i)) return std::nullopt;
  for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
    if (!iequals_at(t, i, scheme)) continue;
    std::size_t j = i + scheme.size();
    if (j >= t.size() || !blank(t[j])) continue;
    while (j < t.size() && blank(t[j])) ++j;
    if (const std::size_t end = credential_word_at(m, j); end > 0) return Mark{i, j, end};
  }
  return std::nullopt;
}

bool redact_name_char(char c) { return char_is(c, kNameChar); }

// The last word of a name: after its last '_', '-' or '.', and after the last capital that starts
// a word in camelCase or PascalCase ("refreshToken", "SharedAccessKey", "APIKey").
std::string_view last_word(std::string_view name) {
  const auto sep = name.find_last_of("_-.");
  const std::string_view seg = sep == std::string_view::npos ? name : name.substr(sep + 1);
  for (std::size_t k = seg.size(); k-- > 1;) {
    const bool starts =
        ascii_upper(seg[k]) &&
        (ascii_small(seg[k - 1]) || (k + 1 < seg.size() && ascii_small(seg[k + 1]) && ascii_upper(seg[k - 1])));
    if (starts) return seg.substr(k);
  }
  return seg;
}

// A name whose value is a credential: its last word is one of kWords, or it (or its last part
// after '_', '-' or '.') is one of kWhole, in any letter case.
bool credential_name(std::string_view name) {
  static constexpr std::string_view kWords[] = {"key", "secret", "token", "password", "passwd", "pwd", "signature"};
  static constexpr std::string_view kWhole[] = {
      "apikey",         "sig",       "code_verifier", "assertion",       "accesstoken",
      "refreshtoken",   "idtoken",   "sessiontoken",  "authtoken",       "clientsecret",
      "secretkey",      "accesskey", "accountkey",    "sharedaccesskey", "sharedaccesssignature",
      "subscriptionkey"};
  if (name.empty()) return false;
  const std::string_view word = last_word(name);
  for (std::string_view w : kWords)
    if (ascii_iequals(word, w)) return true;
  const auto sep = name.find_last_of("_-.");
  const std::string_view seg = sep == std::string_view::npos ? name : name.substr(sep + 1);
  for (std::string_view w : kWhole)
    if (ascii_iequals(name, w) || ascii_iequals(seg, w)) return true;
  return false;
}

bool authorization_name(std::string_view name) {
  return ascii_iequals(name, "authorization") || ascii_iequals(name, "proxy-authorization");
}

// The quote at `i` ('"', '\'' or an escaped '\"' inside a JSON text): its length, 0 for none.
std::size_t quote_at(std::string_view t, std::size_t i) {
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) return 1;
  if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == '"') return 2;
  return 0;
}

// An Authorization header's value from j: "<scheme> <credentials>" or "<credentials>".
std::optional<Mark> authorization_value(const Marked& m, std::size_t anchor, std::size_t j) {
  const std::string_view t = m.t;
  const std::size_t first_end = word_end(t, j, m.pure);
  if (first_end == j) return std::nullopt;
  std::size_t k = first_end;
  while (k < t.size() && blank(t[k])) ++k;
  if (k > first_end && k < t.size() && !redact_stop(t[k])) {
    if (const std::size_t end = credential_word_at(m, k); end > 0) return Mark{anchor, k, end};
    return std::nullopt;
  }
  if (m.runs_on(k) && k > first_end) return Mark{anchor, k, k};  // the credentials may follow
  if (const std::size_t end = credential_word_at(m, j); end > 0) return Mark{anchor, j, end};
  return std::nullopt;
}

// name=value, name: value and "name": "value" of the credential names; the name, its separator
// and the quotes stay.
std::optional<Mark> named_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if (i > 0 && (redact_name_char(t[i - 1]) || t[i - 1] == '\\')) return std::nullopt;
  const std::size_t open = quote_at(t, i);
  if (open == 0 && !redact_name_char(t[i])) return std::nullopt;
  const std::size_t name_begin = i + open;
  std::size_t j = name_begin;
  while (j < t.size() && redact_name_char(t[j])) ++j;
  if (j == name_begin || j - name_begin > 64) return std::nullopt;
  const std::string_view name = t.substr(name_begin, j - name_begin);
  if (open != 0) {
    if (t.compare(j, open, t.substr(i, open)) != 0) return std::nullopt;
    j += open;
  }
  if (j >= t.size()) return std::nullopt;
  bool equals = false;
  if (t[j] == '=' && open == 0) {
    ++j;
    equals = true;
  } else {
    std::size_t k = j;
    while (k < t.size() && blank(t[k])) ++k;
    if (k >= t.size() || t[k] != ':') return std::nullopt;
    j = k + 1;
    while (j < t.size() && blank(t[j])) ++j;
  }
  if (j >= t.size()) return std::nullopt;
  const bool authorization = authorization_name(name);
  if (!authorization && !credential_name(name)) return std::nullopt;
  std::size_t begin = j, end = j;
  const std::size_t q = quote_at(t, j);
  if (q != 0) {
    begin = end = j + q;
    // The value runs to its closing quote; a JSON text's own escapes are skipped over.
    while (end < t.size() && t.compare(end, q, t.substr(j, q)) != 0) end += (q == 1 && t[end] == '\\') ? 2 : 1;
    end = std::min(end, t.size());
  } else {
    if (t[j] == '{' || t[j] == '[') return std::nullopt;  // a JSON object or list, not a value of its own
    end = word_end(t, j, m.pure);
  }
  if (end == begin || iequals_at(t, begin, kRedacted)) return std::nullopt;
  if (authorization) {
    // Its scheme stays; what follows it is judged, inside its quotes when quoted.
    if (q == 0) return authorization_value(m, i, begin);
    const Marked inside{t.substr(0, end), m.head && end >= t.size()};
    return authorization_value(inside, i, begin);
  }
  // In a query or a connection string ("?key=…&", ";Password=…;") the value is a value whatever
  // it looks like.
  const bool listed = equals && ((i > 0 && (t[i - 1] == '?' || t[i - 1] == '&' || t[i - 1] == ';')) ||
                                 (end < t.size() && (t[end] == '&' || t[end] == ';')));
  const std::string_view value = t.substr(begin, end - begin);
  if (listed || m.runs_on(end) || (q != 0 ? could_be_credential(value) : could_be_credential_word(value)))
    return Mark{i, begin, end};
  return std::nullopt;
}

// scheme://user:password@host: the user information goes. In a head, an address that runs into
// its end may have its '@' past it.
std::optional<Mark> user_info_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if (t[i] != ':' || t.compare(i, 3, "://") != 0) return std::nullopt;
  std::size_t end = i + 3;
  while (end < t.size() && !redact_stop(t[end]) && t[end] != '/' && t[end] != '?') ++end;
  const auto at = t.substr(i + 3, end - i - 3).rfind('@');
  if (at == std::string_view::npos && m.runs_on(end) && end > i + 3) return Mark{i, i + 3, end};
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return Mark{i, i + 3, i + 3 + at};
}

std::size_t b64url_run(std::string_view t, std::size_t i) {
  std::size_t n = 0;
  while (i + n < t.size() && redact_b64url(t[i + n])) ++n;
  return n;
}

// A JWT: "eyJ" then base64url, '.', base64url, '.', and a signature that may be empty. In a head,
// one that runs into its end goes too.
std::optional<Mark> jwt_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if (t[i] != 'e' || t.compare(i, 3, "eyJ") != 0 || (i > 0 && redact_b64url(t[i - 1]))) return std::nullopt;
  std::size_t p = i + b64url_run(t, i);
  if (m.runs_on(p)) return Mark{i, i, t.size()};
  if (p >= t.size() || t[p] != '.') return std::nullopt;
  const std::size_t second = b64url_run(t, p + 1);
  if (m.runs_on(p + 1 + second)) return Mark{i, i, t.size()};
  if (second == 0 || p + 1 + second >= t.size() || t[p + 1 + second] != '.') return std::nullopt;
  p += 1 + second + 1;
  p += b64url_run(t, p);
  return Mark{i, i, p};
}

// Tokens that announce themselves: the key prefixes of providers and hosts, unless what follows
// the prefix is made of words (a deployment "sk-finetune-llama3-8b-instruct-v2").
std::optional<Mark> prefixed_mark(const Marked& m, std::size_t i) {
  static constexpr std::string_view kPrefixes[] = {
      "sk-",   "sk_",  "rk_",   "pk_live_",    "AIza",   "AKIA",  "ASIA",  "ghp_",  "gho_",
      "ghu_",  "ghs_", "ghr_",  "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xoxr-",
      "xoxs-", "hf_",  "ya29.", "gsk_",        "tvly-",  "r8_",   "npm_"};
  constexpr std::size_t kLeast = 16;  // characters after the prefix (an AWS key id has 16)
  const std::string_view t = m.t;
  if (!char_is(t[i], kPrefixStart)) return std::nullopt;
  if (!word_start(t, i) || (i > 0 && t[i - 1] == '-')) return std::nullopt;
  for (std::string_view prefix : kPrefixes) {
    if (t[i] != prefix[0] || t.compare(i, prefix.size(), prefix) != 0) continue;
    std::size_t end = i + prefix.size();
    while (end < t.size() && (redact_b64url(t[end]) || t[end] == '.')) ++end;
    // A head's last word may be a key that goes on past it.
    const bool runs_on = m.runs_on(end);
    while (!runs_on && end > i + prefix.size() && t[end - 1] == '.') --end;  // a sentence's full stop
    if (runs_on) return Mark{i, i, end};
    if (end - i - prefix.size() < kLeast) return std::nullopt;
    // A name is words joined by signs; a key's random run has none.
    const std::string_view rest = t.substr(i + prefix.size(), end - i - prefix.size());
    if (rest.find_first_of("-_.") != std::string_view::npos && made_of_words(rest)) return std::nullopt;
    return Mark{i, i, end};
  }
  return std::nullopt;
}

// How near a base64url run's end a mark inside it may start ("…-Bearer <token>"): more than a
// scheme's name and its blank.
constexpr std::size_t kNoMarkInRun = 16;

// The marks of t[from, to), each reached from where the one before it ends, in `marks`.
void find_marks(const Marked& m, std::size_t from, std::size_t to, std::vector<Mark>& marks) {
  const std::string_view t = m.t;
  const bool colon_or_equals =
      holds_outside(t, from, t.size(), m.pure, ':') || holds_outside(t, from, t.size(), m.pure, '=');
  const bool url = colon_or_equals && holds_outside(t, from, t.size(), m.pure, std::string_view("://"));
  std::size_t next_pure = 0;  // the first of m.pure that may hold i or follow it
  for (std::size_t i = from; i < to;) {
    // After a letter, a digit or '_' no mark starts but a URL's "://": a word is passed over.
    if (i > 0 && !word_start(t, i) && t[i] != ':') {
      // Inside a run of base64url characters (a long token, a long value) no mark starts either but
      // near its end: each place follows a name's character (no named value), and a word starting
      // there follows '-' (no key prefix, no JWT) with no blank for a scheme to stand before.
      // A run known to be of them is passed over without a look.
      std::size_t run = i;
      if (m.pure)
        while (next_pure < m.pure->size() && (*m.pure)[next_pure].second <= i) ++next_pure;
      if (m.pure && next_pure < m.pure->size() && (*m.pure)[next_pure].second <= to) {
        const auto [b, e] = (*m.pure)[next_pure];
        if (b > i) {
          run = skip_word_bytes<Skip::b64url>(t, i, b);
          while (run < b && redact_b64url(t[run])) ++run;
        }
        if (run >= b) run = skip_word_bytes<Skip::b64url>(t, e, to);
      } else {
        run = skip_word_bytes<Skip::b64url>(t, i, to);
      }
      if (run > i + kNoMarkInRun) i = run - kNoMarkInRun;
      i = skip_word_bytes<Skip::word>(t, i, to);
      while (i < to && (redact_alnum(t[i]) || t[i] == '_')) ++i;
      if (i < to && t[i] != ':') ++i;
      continue;
    }
    std::optional<Mark> found = scheme_mark(m, i);
    if (!found && colon_or_equals) found = named_mark(m, i);
    if (!found && url) found = user_info_mark(m, i);
    if (!found) found = jwt_mark(m, i);
    if (!found) found = prefixed_mark(m, i);
    if (!found) {
      ++i;
      continue;
    }
    if (found->end > found->begin) marks.push_back(*found);
    i = std::max(found->end, i + 1);
  }
}

// What a head holds past what is settled: enough for a secret's piece in its longest form (each
// character as a JSON "\u0041" escape) and a marked form's name, so that one crossing it is seen
// whole.
constexpr std::size_t kHeadMargin = 256;

// Whether a prepared text may be split between t[i - 1] and t[i]: two printable ASCII characters
// that are not blanks.
bool split_point(std::string_view t, std::size_t i) {
  const auto graphic = [](char c) { return c > ' ' && c < 0x7F; };
  return i > 0 && i < t.size() && graphic(t[i - 1]) && graphic(t[i]);
}

// From i, past a token's characters before `to` (as skip_word_bytes<Skip::token>), with where the
// base64url characters from i end (at most there) in `b64url_end`, in the same pass.
std::size_t skip_token_bytes(std::string_view t, std::size_t i, std::size_t to, std::size_t& b64url_end) {
  const auto load = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + k)); };
  const auto rest = [](__m128i x) {
    return _mm_or_si128(in_range<'-', '/'>(x),
                        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('='))));
  };
  bool b64url = true;
  while (i + 16 <= to) {
    if (i + 64 <= to) {
      __m128i token = _mm_set1_epi8(-1), b = token;
      for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i x = load(i + k), bk = skipped_bytes<Skip::b64url>(x);
        b = _mm_and_si128(b, bk);
        token = _mm_and_si128(token, _mm_or_si128(bk, rest(x)));
      }
      if (_mm_movemask_epi8(token) == 0xFFFF && (!b64url || _mm_movemask_epi8(b) == 0xFFFF)) {
        i += 64;
        continue;
      }
    }
    const __m128i x = load(i), b = skipped_bytes<Skip::b64url>(x);
    const auto token = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(b, rest(x))));
    if (b64url) {
      if (const auto bm = static_cast<unsigned>(_mm_movemask_epi8(b)); bm != 0xFFFF) {
        b64url = false;
        b64url_end = i + static_cast<std::size_t>(std::countr_zero(~bm));
      }
    }
    if (token != 0xFFFF) {
      const std::size_t end = i + static_cast<std::size_t>(std::countr_zero(~token));
      if (b64url) b64url_end = end;
      return end;
    }
    i += 16;
  }
  if (b64url) b64url_end = i;
  return i;
}

// Where a word ends in a source text: where a credential's text ends, or a control character
// (which the caller's preparation may make a blank).
bool word_break(char c) { return redact_stop(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Reads a text through its marks and secrets piece by piece: each round looks at what is not yet
// settled (at most a margin looked at again), settles all of it but a margin, and no part of the
// text is read again from its start.
class HeadReader {
 public:
  HeadReader(std::string_view raw, const SecretForms::Prepared* forms, std::string (*prepare)(std::string_view))
      : raw_(raw), forms_(forms), prepare_(prepare) {}

  // What the text gives, until more than `chars` characters are shown or the text ends.
  RedactedHead read(std::size_t chars) {
    // Bytes: a text of more bytes than characters takes more rounds.
    std::size_t step = chars + kHeadMargin, shown = 0;
    grow(step);
    std::string out;
    for (;;) {
      const std::string_view t = text();
      const bool whole = read_ == raw_.size();
      std::vector<Mark> marks;
      Spans spans;
      collect(t, whole, marks, spans);
      std::size_t settle = t.size();
      if (!whole) settle = settle_point(t, marks, spans);
      if (settle <= settled_) {
        if (whole) return RedactedHead{std::move(out), false};
        // A credential runs on past what is read: read further, twice as far each time.
        step *= 2;
        grow(step);
        continue;
      }
      Spans before;
      for (auto [b, e] : spans)
        if (b < settle) before.emplace_back(b, std::min(e, settle));
      std::sort(before.begin(), before.end());
      const std::size_t size_before = out.size();
      // A credential ending where the last round settled, and one beginning there, are one.
      const std::size_t last_end = append_replaced(out, t, settled_, settle, before, taken_to_ == settled_);
      taken_to_ = last_end;
      shown += chars_count(std::string_view(out).substr(size_before));
      settled_ = settle;
      if (shown > chars) {
        RedactedHead r{std::move(out), true};
        r.text.resize(chars_prefix_size(r.text, chars));
        return r;
      }
      if (whole && settled_ == t.size()) return RedactedHead{std::move(out), false};
      grow(step);
    }
  }

 private:
  // The prepared text, or the source itself while the preparation has left all of it as it is (a
  // message of plain words and tokens is not copied).
  std::string_view text() const { return changed_ ? std::string_view(prepared_) : raw_.substr(0, read_); }

  // Reads `bytes` more of the source, on to the end of the word that falls in (so that a long
  // credential is read in one piece) and a margin past it, and to a point where it may be split.
  void grow(std::size_t bytes) {
    if (read_ >= raw_.size()) return;
    std::size_t end = std::min(raw_.size(), read_ + bytes);
    // The run of a token's characters the read first goes on through (a long credential): the
    // preparation leaves it as it is, so the most of it is taken as it stands.
    const std::size_t run_begin = end;
    std::size_t b64url_end = end;
    end = skip_token_bytes(raw_, end, raw_.size(), b64url_end);
    const std::size_t run_end = end;
    for (;;) {
      if (end >= raw_.size() || word_break(raw_[end])) break;
      ++end;
      end = skip_word_bytes<Skip::token>(raw_, end, raw_.size());
    }
    // And a margin past it, so that the word is seen to end.
    end = std::min(raw_.size(), end + kHeadMargin);
    while (end < raw_.size() && utf8_continuation(raw_[end])) ++end;
    if (prepare_) {
      while (end < raw_.size() && !split_point(raw_, end)) ++end;
      // Cut inside the run, each cut between two of its characters.
      constexpr std::size_t kLongRun = 256;
      if (run_end - run_begin >= kLongRun) {
        take(read_, run_begin + 1, false);
        // Where the middle stands in the text, and the base64url run it begins with.
        const std::size_t at = changed_ ? prepared_.size() : run_begin + 1;
        if (const std::size_t pure = std::min(b64url_end, run_end - 1); pure > run_begin + 1 + kLongRun / 2)
          pure_.emplace_back(at, at + (pure - run_begin - 1));
        take(run_begin + 1, run_end - 1, true);
        take(run_end - 1, end, false);
      } else {
        take(read_, end, false);
      }
    }
    read_ = end;
  }

  // raw_[from, to) prepared (or, `as_is`, as it stands), after what is prepared before it.
  void take(std::size_t from, std::size_t to, bool as_is) {
    const std::string_view source = raw_.substr(from, to - from);
    if (as_is) {
      if (changed_) append(source);
      return;
    }
    std::string piece = prepare_(source);
    if (!changed_) {
      if (piece == source) return;
      changed_ = true;
      // What is read so far and as much again, at most the rest of the source.
      const std::size_t have = from + piece.size();
      prepared_.reserve(have + std::min(have, raw_.size() - to));
      prepared_.assign(raw_.substr(0, from));
    }
    append(std::move(piece));
  }

  void append(std::string piece) {
    if (prepared_.empty() && prepared_.capacity() < piece.size()) {
      prepared_ = std::move(piece);
      return;
    }
    append(std::string_view(piece));
  }
  void append(std::string_view piece) {
    // Room for as much again: a long text is read in few rounds, each not copying again what the
    // ones before prepared.
    if (prepared_.capacity() < prepared_.size() + piece.size())
      prepared_.reserve(std::max(2 * prepared_.size(), prepared_.size() + piece.size()));
    prepared_ += piece;
  }

  // The marks and the secrets of what is not settled: secrets are looked for outside the marks
  // (and a little into them, for one that crosses a mark's edge), for a mark goes whole.
  void collect(std::string_view t, bool whole, std::vector<Mark>& marks, Spans& spans) const {
    const Marked m{t, !whole, &pure_};
    find_marks(m, settled_, t.size(), marks);
    for (const Mark& k : marks) spans.emplace_back(k.begin, k.end);
    if (!forms_) return;
    constexpr std::size_t kEdge = 6 * kSecretPiece;
    std::size_t gap = settled_;
    for (const Mark& k : marks) {
      if (k.begin > gap) secret_spans(t, gap, std::min(t.size(), k.begin + kEdge), *forms_, spans, &pure_);
      gap = std::max(gap, k.end > kEdge ? k.end - kEdge : 0);
    }
    if (gap < t.size()) secret_spans(t, gap, t.size(), *forms_, spans, &pure_);
  }

  // Where what is read may be settled: a margin before its end, moved past a credential that
  // crosses there, or back before one that runs on to the end.
  std::size_t settle_point(std::string_view t, const std::vector<Mark>& marks, const Spans& spans) const {
    if (t.size() <= kHeadMargin) return 0;
    Spans reach;  // from where each credential's reading starts to its end
    for (const Mark& k : marks) reach.emplace_back(k.anchor, k.end);
    for (auto [b, e] : spans) reach.emplace_back(b, e);
    std::sort(reach.begin(), reach.end());
    std::size_t s = t.size() - kHeadMargin;
    for (std::size_t k = 0; k < reach.size();) {
      std::size_t b = reach[k].first, e = reach[k].second;
      for (++k; k < reach.size() && reach[k].first < e; ++k) e = std::max(e, reach[k].second);
      if (b < s && s < e) s = e < t.size() ? e : b;
      if (b >= s) break;
    }
    return s;
  }

  static std::size_t chars_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !utf8_continuation(c);
    return n;
  }

  std::string_view raw_;
  const SecretForms::Prepared* forms_;
  std::string (*prepare_)(std::string_view);
  std::string prepared_;
  bool changed_ = false;  // the preparation changed some of what is read: the text is prepared_
  Spans pure_;            // runs of the text of base64url characters only, in order
  std::size_t read_ = 0, settled_ = 0;
  std::size_t taken_to_ = std::string_view::npos;  // where the last credential taken out ends
};

}  // namespace

std::string redact_secrets(std::string_view text, const SecretForms& secrets) {
  if (!secrets.prepared_ || text.empty()) return std::string(text);
  Spans spans;
  secret_spans(text, 0, text.size(), *secrets.prepared_, spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  append_replaced(out, text, 0, text.size(), spans);
  return out;
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return redact_secrets(text, SecretForms(secrets));
}

std::string redact_credentials(std::string_view text, const SecretForms& secrets, TextEnd end) {
  const Marked m{text, end == TextEnd::head};
  std::vector<Mark> marks;
  find_marks(m, 0, text.size(), marks);
  Spans spans;
  for (const Mark& k : marks) spans.emplace_back(k.begin, k.end);
  if (secrets.prepared_) secret_spans(text, 0, text.size(), *secrets.prepared_, spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  append_replaced(out, text, 0, text.size(), spans);
  return out;
}

std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets, TextEnd end) {
  return redact_credentials(text, SecretForms(secrets), end);
}

RedactedHead redact_credentials_head(std::string_view text, std::size_t chars, const SecretForms& secrets,
                                     std::string (*prepare)(std::string_view)) {
  return HeadReader(text, secrets.prepared_.get(), prepare).read(chars);
}

RedactedHead redact_credentials_head(std::string_view text, std::size_t chars,
                                     std::span<const std::string_view> secrets,
                                     std::string (*prepare)(std::string_view)) {
  return redact_credentials_head(text, chars, SecretForms(secrets), prepare);
}

}  // namespace gax_base

// The call's own secrets and the forms they are looked for in (SecretForms). Promise: a secret
// of kCaseAndPieces characters or more shows in no text the redactor gives, neither as it is, nor
// in any letter case, percent-encoded, through JSON's escapes, in base64 (either alphabet, at any
// alignment, the whole base64 run going), nor by any piece of kSecretPiece characters or more in
// those forms (a head may end in a shorter piece, where it stops, as redact.hpp says); a shorter
// secret (kLeastSecret or more) shows neither as it is nor as a word of its own in any case; placeholders aren't looked
// for. The forms are prepared once while the same secrets are among the last few met, and wiped
// when dropped; a text then costs its own length, not the secrets'.
#include <emmintrin.h>
#include <string.h>  // explicit_bzero
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_base/internal/redact_common.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"

namespace gax_base::redact_internal {
namespace {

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
}  // namespace
}  // namespace gax_base::redact_internal

namespace gax_base {

struct SecretForms::Prepared {
  std::vector<std::string> secrets;  // as given: what a cached entry is known by
  // Forms matched after ASCII case folding: each long secret as it is (and as read through the
  // escapes one holds), by pieces.
  redact_internal::LongForms folded;
  redact_internal::Base64Forms base64;
  // The short secrets, matched exactly.
  std::vector<std::string> exact;

  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    for (auto& s : secrets) redact_internal::wipe(s);
    for (auto& s : exact) redact_internal::wipe(s);
    folded.wipe();
    base64.wipe();
  }
};

}  // namespace gax_base

namespace gax_base::redact_internal {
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

// Spans of `text` holding a secret: text[from, to) is looked at; a base64 text holding a secret
// goes whole, with its padding, as far as `text` goes.
void secret_spans_raw(std::string_view text, std::size_t from, std::size_t to, const SecretForms::Prepared& forms,
                      Spans& spans) {
  const std::string_view part = text.substr(from, to - from);
  for (const auto& f : forms.exact) short_secret_spans(part, from, f, spans);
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

}  // namespace

// As secret_spans_raw, of the text as it stands and as read through its escapes.
void secret_spans(std::string_view text, std::size_t from, std::size_t to, const SecretForms::Prepared& forms,
                  Spans& spans, const Spans* pure) {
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

}  // namespace gax_base::redact_internal

namespace gax_base {

SecretForms::SecretForms(std::span<const std::string_view> secrets) {
  std::vector<std::string_view> kept;
  for (std::string_view secret : secrets)
    if (secret.size() >= kLeastSecret && !redact_internal::placeholder_key(secret)) kept.push_back(secret);
  if (kept.empty()) return;
  redact_internal::FormsCache& cache = redact_internal::forms_cache();
  {
    auto held = lock_unless_inherited(cache.lock);
    if (held.owns_lock()) {
      for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (!redact_internal::same_secrets(**it, kept)) continue;
        prepared_ = *it;
        std::rotate(it, it + 1, cache.entries.end());
        return;
      }
    }
  }
  prepared_ = redact_internal::prepare_forms(std::vector<std::string>(kept.begin(), kept.end()));
  auto held = lock_unless_inherited(cache.lock);
  if (!held.owns_lock()) return;
  if (cache.entries.size() >= redact_internal::FormsCache::kEntries) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back(prepared_);
}

std::string redact_secrets(std::string_view text, const SecretForms& secrets) {
  if (!secrets.prepared_ || text.empty()) return std::string(text);
  redact_internal::Spans spans;
  redact_internal::secret_spans(text, 0, text.size(), *secrets.prepared_, spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  redact_internal::append_replaced(out, text, 0, text.size(), spans);
  return out;
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return redact_secrets(text, SecretForms(secrets));
}

}  // namespace gax_base

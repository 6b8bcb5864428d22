// The call's own secrets and the forms they are looked for in (SecretForms). Promise: a secret
// of kCaseAndPieces characters or more shows in no text the redactor gives, neither as it is, nor
// in any letter case, percent-encoded, through JSON's escapes, in base64 (either alphabet, at any
// alignment, the whole base64 run going), nor by any piece of kSecretPiece characters or more in
// those forms (a head may end in a shorter piece, where it stops, as redact.hpp says); a shorter
// secret (kLeastSecret or more) shows neither as it is nor as a word of its own in any case; placeholders aren't looked
// for. The forms are prepared once while the same secrets are among the last few met, and wiped
// when dropped; a text then costs its own length, not the secrets'. Preparing them costs a pass
// over the secrets (their keys, FormKeys), so that a secret met for the first time, or one of more
// taking turns than are kept, costs a call little; the tables that read a text at the least cost
// (PieceSet) are made for secrets met call after call, and each way gives the same text.
#include <emmintrin.h>
#include <string.h>  // explicit_bzero
#include <algorithm>
#include <array>
#include <atomic>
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

std::uint32_t load_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint64_t load_u64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 16 bytes at p with their ASCII capitals as small letters (bytes with the high bit are
// negative, so in no range).
__m128i ascii_lower16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i capital =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(x, _mm_and_si128(capital, _mm_set1_epi8(0x20)));
}

// How many bytes text[t...] and form[f...] share in any letter case, sixteen at a time.
std::size_t folded_run(std::string_view text, std::size_t t, std::string_view form, std::size_t f) {
  std::size_t n = 0;
  while (t + n + 16 <= text.size() && f + n + 16 <= form.size()) {
    const __m128i x = ascii_lower16(text.data() + t + n), y = ascii_lower16(form.data() + f + n);
    const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (same != 0xFFFF) return n + static_cast<std::size_t>(std::countr_zero(~same));
    n += 16;
  }
  while (t + n < text.size() && f + n < form.size() && ascii_lower(text[t + n]) == ascii_lower(form[f + n])) ++n;
  return n;
}

// A gram a form holds many times (a repetitive secret, "A1b2C3d4" again and again) would have each
// of its places widened at every look-up. Of one held more than kKeptRepeats times in a form, the
// first and the last few places are widened: in a repeating stretch the first place widens
// furthest to the right and the last furthest to the left, so what a look-up takes out is the same.
constexpr std::size_t kKeptRepeats = 8;
// Whether the k-th of a form's n places of a gram (in order) is widened.
constexpr bool kept_repeat(std::size_t k, std::size_t n) {
  return n <= kKeptRepeats || k < kKeptRepeats / 2 || k >= n - kKeptRepeats / 2;
}

// The pieces of `Least` bytes or more that some texts (the forms of the secrets) share with
// another text, found at a fraction of the cost of that text's length: the forms' `Gram`-byte
// runs at every place are kept in a table, the text's Gram-byte runs at every (Least - Gram + 1)th
// place are looked up (any shared piece of Least holds one of them), and a hit is widened to all
// the bytes the two share there. With `Fold`, the forms are kept in ASCII small letters and the
// text is read so as it is looked at (no copy of it is made). The table costs a pass over every
// place of the forms and a sort of each bucket, some milliseconds for a 16 KB bearer: it is made
// only for secrets met call after call (or, for the base64 forms, once a text holds a piece of
// them), and the texts of others are read through their keys (FormKeys below) to the same result.
template <std::size_t Gram, std::size_t Least, bool Fold>
class PieceSet {
  static_assert(Gram <= 8 && Gram <= Least);

 public:
  void reserve(std::size_t forms) { forms_.reserve(forms); }  // a short form moved leaves a copy unwiped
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

  // Of a gram held more than kKeptRepeats times in a form, the first and the last few places.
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
          if (kept_repeat(e - k, run - k)) entries_[out++] = entries_[e];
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

// A long form of a secret: the secret as given (`secret`, its index), or as read through its
// escapes (`secret` -1), and the slot of its first key.
struct LongForm {
  const char* data;
  std::uint32_t size, slot;
  std::int32_t secret;
  std::string_view text() const { return {data, size}; }
};

// The long forms' keys: each form's 4 bytes (folded) at every kKeyStride-th place, in a hash
// table made in one pass over a fifth of the forms' places. Any 8 bytes of a form hold one of
// them, so that:
// - every place of a text's gram of 8 in every form holding it is found by looking up the 5 keys
//   the gram holds (find_folded: the table's search, read through the keys);
// - a base64 text holding kSecretPiece characters of a secret's base64 holds 8 of the secret's
//   bytes whole, read from its bits at one of four phases, and so a key (holds_base64_piece).
// A secret met for the first time (a 16 KB bearer) is so prepared in microseconds, not the
// milliseconds of the tables.
constexpr std::size_t kKey = 4, kKeyStride = 5;
constexpr std::size_t kSampleGram = 8;  // the tables' Gram
static_assert(kKeyStride == kSampleGram - kKey + 1);

std::uint32_t ascii_lower4(std::uint32_t x) { return static_cast<std::uint32_t>(ascii_lower8(x)); }

class FormKeys {
 public:
  // `forms`: their slots one after another, from 0.
  void build(const std::vector<LongForm>& forms) {
    std::size_t slots = 0;
    for (const LongForm& f : forms) slots = f.slot + keys_of(f);
    if (slots == 0) return;
    // About two keys to a bucket; a bit of their hash, sixteen bits or more to a key, answers most
    // look-ups of a text's keys, which are in no form.
    bucket_bits_ = 4;
    while ((std::size_t{1} << bucket_bits_) < slots / 2) ++bucket_bits_;
    filter_bits_ = bucket_bits_ + 5;
    slots_ = slots;
    heads_ = std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{1} << bucket_bits_);
    std::fill_n(heads_.get(), std::size_t{1} << bucket_bits_, kNone);
    next_ = std::make_unique_for_overwrite<std::uint32_t[]>(slots);
    filter_ = std::make_unique<std::uint64_t[]>(filter_words());
    std::uint32_t* const heads = heads_.get();
    std::uint32_t* const next = next_.get();
    std::uint64_t* const filter = filter_.get();
    const unsigned bucket_shift = 32 - bucket_bits_, filter_shift = 32 - filter_bits_;
    // Each form folded a stretch at a time, sixteen bytes at once, its keys read from the stretch.
    constexpr std::size_t kStretch = 80 * kKeyStride * 16;
    alignas(16) char folded[kStretch + 16];
    std::size_t used = 0;
    for (const LongForm& f : forms) {
      std::uint32_t slot = f.slot;
      for (std::size_t base = 0; base + kKey <= f.size; base += kStretch) {
        const std::size_t size = std::min<std::size_t>(f.size - base, kStretch + kKey - 1);
        used = std::max(used, size);
        std::size_t k = 0;
        for (; k + 16 <= size; k += 16)
          _mm_store_si128(reinterpret_cast<__m128i*>(folded + k), ascii_lower16(f.data + base + k));
        for (; k < size; ++k) folded[k] = ascii_lower(f.data[base + k]);
        for (std::size_t at = 0; at + kKey <= size && at < kStretch; at += kKeyStride, ++slot) {
          const std::uint32_t h = hash(load_u32(folded + at));
          std::uint32_t* const head = heads + (h >> bucket_shift);
          next[slot] = *head;
          *head = slot;
          const std::uint32_t bit = h >> filter_shift;
          filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
      }
    }
    explicit_bzero(folded, used);
  }
  bool empty() const { return slots_ == 0; }

  // Whether `key` (folded) may be one of the keys: most that are not are answered so.
  bool may_hold(std::uint32_t key) const {
    const std::uint32_t bit = hash(key) >> (32 - filter_bits_);
    return (filter_[bit / 64] >> (bit % 64) & 1) != 0;
  }

  // Calls `f(form, at)` for each place of a form holding `key` (folded), while it answers true.
  template <class F>
  void each(std::uint32_t key, const std::vector<LongForm>& forms, F f) const {
    if (!may_hold(key)) return;
    for (std::uint32_t slot = heads_[hash(key) >> (32 - bucket_bits_)]; slot != kNone; slot = next_[slot]) {
      const LongForm& form = *(std::upper_bound(forms.begin(), forms.end(), slot,
                                                [](std::uint32_t s, const LongForm& x) { return s < x.slot; }) -
                               1);
      const std::size_t at = std::size_t{slot - form.slot} * kKeyStride;
      if (ascii_lower4(load_u32(form.data + at)) == key && !f(form, at)) return;
    }
  }

  // What it holds of the secrets (the bits of their keys' hashes, their places) wiped.
  void wipe() noexcept {
    if (slots_ == 0) return;
    explicit_bzero(heads_.get(), (std::size_t{1} << bucket_bits_) * sizeof(std::uint32_t));
    explicit_bzero(next_.get(), slots_ * sizeof(std::uint32_t));
    explicit_bzero(filter_.get(), filter_words() * sizeof(std::uint64_t));
  }

  static std::size_t keys_of(const LongForm& f) { return f.size >= kKey ? (f.size - kKey) / kKeyStride + 1 : 0; }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  static std::uint32_t hash(std::uint32_t key) { return key * 0x9E3779B1U; }
  std::size_t filter_words() const { return ((std::size_t{1} << filter_bits_) + 63) / 64; }
  unsigned bucket_bits_ = 0, filter_bits_ = 0;
  std::size_t slots_ = 0;
  std::unique_ptr<std::uint32_t[]> heads_, next_;  // a bucket's first slot, a slot's next in its bucket
  std::unique_ptr<std::uint64_t[]> filter_;
};

void wipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}
}  // namespace
}  // namespace gax_base::redact_internal

namespace gax_base {

struct SecretForms::Prepared {
  std::vector<std::string> secrets;  // as given: what a cached entry is known by
  // The short secrets, matched exactly.
  std::vector<std::string> exact;
  // The long ones, matched after ASCII case folding (as they are, and as read through the escapes
  // one holds) and in base64 (as they are), through their keys.
  std::vector<std::string> decoded;  // the long secrets read through their escapes, where that changes them
  std::vector<redact_internal::LongForm> forms;
  redact_internal::FormKeys keys;
  // The tables, made once texts have been read through the keys for about as long as making the
  // tables takes (`looked_up` counts the keys looked up); the base64 one as soon as a text holds a
  // piece of a secret's base64, for such a text is read through it.
  mutable std::atomic<std::size_t> looked_up{0};
  mutable std::atomic<redact_internal::LongForms*> folded{nullptr};
  mutable std::atomic<redact_internal::Base64Forms*> base64{nullptr};

  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    for (auto& s : secrets) redact_internal::wipe(s);
    for (auto& s : exact) redact_internal::wipe(s);
    for (auto& s : decoded) redact_internal::wipe(s);
    keys.wipe();
    if (auto* f = folded.load(std::memory_order_acquire)) {
      f->wipe();
      delete f;
    }
    if (auto* b = base64.load(std::memory_order_acquire)) {
      b->wipe();
      delete b;
    }
  }
};

}  // namespace gax_base

namespace gax_base::redact_internal {
namespace {

using Prepared = SecretForms::Prepared;

std::shared_ptr<const Prepared> prepare_forms(std::vector<std::string> kept) {
  auto prepared = std::make_shared<Prepared>();
  Prepared& p = *prepared;
  p.secrets = std::move(kept);
  // Room made first: a short string moved as a vector grows would leave a copy unwiped, and the
  // forms point into the decoded ones.
  p.exact.reserve(p.secrets.size());
  p.decoded.reserve(p.secrets.size());
  std::uint32_t slot = 0;
  const auto add = [&](std::string_view form, std::int32_t secret) {
    p.forms.push_back({form.data(), static_cast<std::uint32_t>(form.size()), slot, secret});
    slot += static_cast<std::uint32_t>(FormKeys::keys_of(p.forms.back()));
  };
  for (std::size_t k = 0; k < p.secrets.size(); ++k) {
    const std::string& secret = p.secrets[k];
    if (secret.size() < kCaseAndPieces) {
      p.exact.push_back(secret);
      continue;
    }
    add(secret, static_cast<std::int32_t>(k));
    if (may_hold_escapes(secret))
      if (DecodedView own = decoded_view(secret); own.changed) {
        if (own.bytes.size() >= kSecretPiece) {
          p.decoded.push_back(own.bytes);
          add(p.decoded.back(), -1);
        }
        wipe(own.bytes);
      }
  }
  p.keys.build(p.forms);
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

// A table made by the first text that needs it, from the long secrets in their order (as the forms
// are); another thread making it at the same time gives its own up.
template <class Table, class Make>
const Table& made_once(std::atomic<Table*>& slot, Make make) {
  if (const Table* table = slot.load(std::memory_order_acquire)) return *table;
  auto made = std::make_unique<Table>();
  make(*made);
  Table* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  made->wipe();
  return *expected;
}

const Base64Forms& base64_table(const Prepared& p) {
  return made_once(p.base64, [&](Base64Forms& table) {
    table.reserve(3 * p.secrets.size());
    for (const std::string& secret : p.secrets)
      if (secret.size() >= kCaseAndPieces)
        for (std::size_t align = 0; align < 3; ++align) table.add(base64_core(secret, align));
    table.seal();
  });
}

// Texts are read through the keys until that has cost about what the tables take to make: about
// kLookUps keys looked up for each byte of the long forms (the tables hold some five grams to the
// byte, each of which costs about what ten look-ups do). A secret met once, or one of more taking
// turns than the cache holds, is read through its keys alone; one met call after call, through the
// tables.
constexpr std::size_t kLookUps = 50;

const LongForms& folded_table(const Prepared& p) {
  return made_once(p.folded, [&](LongForms& table) {
    table.reserve(p.forms.size());
    for (const LongForm& f : p.forms) table.add(std::string(f.text()));
    table.seal();
  });
}

void count_look_ups(const Prepared& p, std::size_t looked) {
  std::size_t bytes = 0;
  for (const LongForm& f : p.forms) bytes += f.size;
  if (p.looked_up.fetch_add(looked, std::memory_order_relaxed) + looked < kLookUps * bytes) return;
  base64_table(p);
  folded_table(p);
}

// A gram (or base64 key) with more places than this in the forms is of a secret so repetitive
// that its keys are no shortcut: its texts are read through the tables, which keep a few places of
// each gram.
constexpr std::size_t kMostPlaces = 16 * kKeptRepeats;

// Calls `hit(begin, end)` for the pieces of kSecretPiece bytes or more that `text` shares with a
// long form in any case, as LongForms::find does (the same pieces, in the same order), through
// the keys: the places of a text's gram that the table would hold are those of the 5 keys it holds.
// Adds the keys looked up (and the places found) to `looked`; false, having given up, where a gram
// has more than kMostPlaces places.
template <class Hit>
bool find_folded(std::string_view text, const Prepared& p, Hit hit, std::size_t& looked) {
  constexpr std::size_t kStride = kSecretPiece - kSampleGram + 1;
  struct Place {
    std::uint32_t form, at;
  };
  std::vector<Place> places;
  std::size_t floor = 0;
  for (std::size_t t = 0; t + kSampleGram <= text.size(); t += kStride) {
    const std::uint64_t gram = ascii_lower8(load_u64(text.data() + t));
    // Each place holding the gram holds a key at one of its first kKeyStride bytes.
    unsigned maybe = 0;
    for (unsigned o = 0; o < kKeyStride; ++o)
      maybe |= static_cast<unsigned>(p.keys.may_hold(static_cast<std::uint32_t>(gram >> (8 * o)))) << o;
    looked += kKeyStride;
    if (maybe == 0) continue;
    places.clear();
    for (unsigned o = 0; o < kKeyStride; ++o) {
      if ((maybe >> o & 1) == 0) continue;
      p.keys.each(static_cast<std::uint32_t>(gram >> (8 * o)), p.forms, [&](const LongForm& f, std::size_t key_at) {
        if (key_at < o || key_at - o + kSampleGram > f.size) return true;
        const std::size_t at = key_at - o;
        if (ascii_lower8(load_u64(f.data + at)) != gram) return true;
        places.push_back({static_cast<std::uint32_t>(&f - p.forms.data()), static_cast<std::uint32_t>(at)});
        return places.size() <= kMostPlaces;
      });
      if (places.size() > kMostPlaces) return false;
    }
    if (places.empty()) continue;
    // A repetitive secret's gram may have many places: each counts as a look-up, and only those
    // widened are put in order.
    looked += places.size();
    const auto before = [](const Place& x, const Place& y) { return std::tie(x.form, x.at) < std::tie(y.form, y.at); };
    if (places.size() <= kKeptRepeats)
      std::sort(places.begin(), places.end(), before);
    else if (std::any_of(places.begin(), places.end(), [&](const Place& x) { return x.form != places[0].form; }))
      std::sort(places.begin(), places.end(), [](const Place& x, const Place& y) { return x.form < y.form; });
    std::size_t widest_end = 0;
    for (std::size_t k = 0; k < places.size();) {
      std::size_t run = k + 1;
      while (run < places.size() && places[run].form == places[k].form) ++run;
      const std::string_view form = p.forms[places[k].form].text();
      if (run - k > kKeptRepeats) {
        // The first and the last few in order at either end, the others (not widened) between them.
        std::nth_element(places.begin() + k, places.begin() + k + kKeptRepeats / 2, places.begin() + run, before);
        std::nth_element(places.begin() + k + kKeptRepeats / 2, places.begin() + run - kKeptRepeats / 2,
                         places.begin() + run, before);
        std::sort(places.begin() + k, places.begin() + k + kKeptRepeats / 2, before);
        std::sort(places.begin() + run - kKeptRepeats / 2, places.begin() + run, before);
      } else {
        std::sort(places.begin() + k, places.begin() + run, before);
      }
      for (std::size_t e = k; e < run; ++e) {
        if (!kept_repeat(e - k, run - k)) continue;
        const std::size_t at = places[e].at;
        std::size_t left = 0;
        while (t - left > floor && left < at && ascii_lower(text[t - left - 1]) == ascii_lower(form[at - left - 1]))
          ++left;
        const std::size_t right = folded_run(text, t + kSampleGram, form, at + kSampleGram);
        if (left + kSampleGram + right < kSecretPiece) continue;
        hit(t - left, t + kSampleGram + right);
        widest_end = std::max(widest_end, t + kSampleGram + right);
      }
      k = run;
    }
    // On from the first place looked at from widest_end - kSecretPiece on (the loop adds kStride).
    if (widest_end > kSecretPiece) {
      t = std::max(t, (widest_end - kSecretPiece - 1) / kStride * kStride);
      floor = std::max(floor, widest_end - kSecretPiece);
    }
  }
  return true;
}

// The six bits of `secret` from bit `bit` on (the first bit the high one of the first byte).
unsigned secret_six(std::string_view secret, std::size_t bit) {
  const std::size_t byte = bit / 8;
  unsigned v = static_cast<unsigned>(static_cast<unsigned char>(secret[byte])) << 8;
  if (byte + 1 < secret.size()) v |= static_cast<unsigned char>(secret[byte + 1]);
  return (v >> (10 - bit % 8)) & 63;
}

// Whether the base64 characters `run` (of either alphabet, every one) hold kSecretPiece or more in
// a row that a long secret's base64 shows, at any alignment of the secret in its groups of three:
// the characters' bits as the secret's bits from an even bit on. Such a piece holds 8 of the
// secret's bytes whole, read from the run's bits at one of four bit phases, and so a key: the run's
// 4 bytes from every even bit are looked up, and a place holding them exactly is widened character
// by character. Adds the keys looked up (and the places found) to `looked`. Answers true too where
// a key has more than kMostPlaces places: the table, which keeps a few, decides.
bool holds_base64_piece(std::string_view run, const Prepared& p, std::size_t& looked) {
  const std::size_t bits = 6 * run.size(), bytes = bits / 8;
  // The run's bits read as bytes from bit `phase` on (the first the high bit of the first byte),
  // as they are and folded as the keys are; then a few zeros.
  std::array<char, 3 * 256> small;
  std::string large;
  char* raw = small.data();
  if (3 * (bytes + 16) > small.size()) {
    large.assign(3 * (bytes + 16), '\0');
    raw = large.data();
  }
  char* const packed = raw + bytes + 16;
  char* const folded = packed + bytes + 16;
  std::memset(raw, 0, 3 * (bytes + 16));
  std::uint32_t acc = 0;
  std::size_t have = 0, out = 0;
  for (char c : run) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      packed[out++] = static_cast<char>(acc >> have);
    }
  }
  if (have > 0) packed[out] = static_cast<char>(acc << (8 - have));
  bool found = false;
  for (unsigned phase = 0; phase < 8 && !found; phase += 2) {
    const std::size_t size = (bits - phase) / 8;
    if (size < kKey) break;
    for (std::size_t q = 0; q < size; ++q)
      raw[q] = static_cast<char>((static_cast<unsigned char>(packed[q]) << phase) |
                                 (static_cast<unsigned char>(packed[q + 1]) >> (8 - phase)));
    for (std::size_t q = 0; q < size; q += 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, raw + q, 8);
      x = ascii_lower8(x);
      std::memcpy(folded + q, &x, 8);
    }
    for (std::size_t q = 0; q + kKey <= size && !found; ++q) {
      const std::uint32_t key = load_u32(folded + q);
      ++looked;
      if (!p.keys.may_hold(key)) continue;
      const std::uint32_t exact = load_u32(raw + q);
      const std::size_t b = phase + 8 * q;  // the run's bit the 4 bytes begin at
      std::size_t places = 0;
      p.keys.each(key, p.forms, [&](const LongForm& f, std::size_t at) {
        ++looked;
        if (++places > kMostPlaces) return !(found = true);
        if (f.secret < 0 || load_u32(f.data + at) != exact) return true;
        const std::string_view secret = f.text();
        // Character i of the run stands for the secret's bits from 6i - b + 8at on.
        const auto shown_at = [&](std::size_t i) -> bool {
          if (6 * i + 8 * at < b) return false;
          const std::size_t bit = 6 * i + 8 * at - b;
          return bit + 6 <= 8 * secret.size() && secret_six(secret, bit) == static_cast<unsigned>(base64_value(run[i]));
        };
        const std::size_t first = (b + 5) / 6;  // a character within the 4 bytes
        std::size_t begin = first, end = first;
        while (end < run.size() && shown_at(end)) ++end;
        while (begin > 0 && shown_at(begin - 1)) --begin;
        found = end - begin >= kSecretPiece;
        return !found;
      });
    }
  }
  explicit_bzero(raw, 3 * (bytes + 16));  // the run may be a secret's base64
  return found;
}

// Whether a text holds a run of base64 characters holding a piece of a secret's base64.
bool holds_base64(std::string_view t, const Prepared& p, std::size_t& looked) {
  for (std::size_t i = 0; i < t.size();) {
    if (base64_value(t[i]) < 0) {
      ++i;
      continue;
    }
    std::size_t stop = i;
    while (stop < t.size() && base64_value(t[stop]) >= 0) ++stop;
    if (stop - i >= kSecretPiece && holds_base64_piece(t.substr(i, stop - i), p, looked)) return true;
    i = stop;
  }
  return false;
}

// Spans of `text` holding a secret: text[from, to) is looked at; a base64 text holding a secret
// goes whole, with its padding, as far as `text` goes. Read through the tables once they are made,
// else through the keys: the same spans in the same order.
void secret_spans_raw(std::string_view text, std::size_t from, std::size_t to, const Prepared& forms, Spans& spans) {
  const std::string_view part = text.substr(from, to - from);
  for (const auto& f : forms.exact) short_secret_spans(part, from, f, spans);
  if (forms.forms.empty() || part.size() < kSecretPiece) return;
  const LongForms* table = forms.folded.load(std::memory_order_acquire);
  std::size_t looked = 0;
  const std::size_t first_span = spans.size();
  const auto take = [&](std::size_t begin, std::size_t end) { spans.emplace_back(from + begin, from + end); };
  if (!table && !find_folded(part, forms, take, looked)) {
    // A secret too repetitive for its keys: read through the tables, made now.
    spans.resize(first_span);
    table = &folded_table(forms);
  }
  if (table)
    table->find(part, [&](std::size_t, std::size_t, std::size_t begin, std::size_t end) {
      take(begin, end);
      return LongForms::Seen::taken;
    });
  // Base64 is read in one alphabet: the standard one's '+' and '/' as the URL-safe '-' and '_' (a
  // copy of what is looked at, when it holds one of them). Through the keys, only what holds a
  // piece of a secret's base64 is read through the table of them.
  std::string b64;
  const auto look = [&](std::size_t at, std::size_t end) {
    if (end < at + kSecretPiece) return;
    std::string_view looked_at = part.substr(at, end - at);
    if (!table && !holds_base64(looked_at, forms, looked)) return;
    if (looked_at.find('+') != std::string_view::npos || looked_at.find('/') != std::string_view::npos) {
      b64.assign(looked_at);
      for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
      looked_at = b64;
    }
    base64_table(forms).find(looked_at, [&](std::size_t, std::size_t, std::size_t begin, std::size_t stop) {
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
  if (looked > 0) count_look_ups(forms, looked);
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

#include "gax_nlp/fallback.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "gax_base/unicode.hpp"

namespace gax_nlp {
namespace {

// ICU's offsets are 32-bit.
struct Word {
  std::uint32_t start, end;
};

// Word bounds a thread keeps room for between calls (1 MiB).
constexpr std::size_t kScratchKeep = (std::size_t{1} << 20) / sizeof(Word);

// One word break iterator per thread, built once: building one looks the rules up in ICU's service
// cache under a lock and allocates its caches, which costs more than segmenting a short text.
// `setText` resets it fully, so a reused iterator segments exactly as a new one does.
icu::BreakIterator* word_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

// Whether a segment holds a letter or digit. Segments mostly start with one (words) or are one
// ASCII space or punctuation mark, so ASCII is decided by the byte itself.
bool holds_alphanumeric(std::string_view seg) {
  std::size_t pos = 0;
  while (pos < seg.size()) {
    const auto b = static_cast<unsigned char>(seg[pos]);
    if (b < 0x80) {
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
      ++pos;
      continue;
    }
    if (gax_base::is_alphanumeric(gax_base::next_code_point(seg, pos))) return true;
  }
  return false;
}

// Calls `emit(start, end)` for each word segment of `valid` (well-formed UTF-8: the offsets index
// it) that holds a letter or digit, in order. ICU reads the UTF-8 in place.
template <class Emit>
void for_each_word(std::string_view valid, Emit&& emit) {
  if (valid.empty()) return;
  icu::BreakIterator* it = word_iterator();
  if (!it) return;
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, valid.data(), static_cast<int64_t>(valid.size()), &status);
  if (U_FAILURE(status)) return;
  it->setText(&ut, status);
  if (U_SUCCESS(status)) {
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      const auto s = static_cast<std::uint32_t>(start), e = static_cast<std::uint32_t>(end);
      if (holds_alphanumeric(valid.substr(s, e - s))) emit(s, e);
    }
  }
  // The iterator keeps a shallow copy of `ut`, pointing at the caller's bytes. Nothing reads it
  // before the next call's `setText` replaces it (closing a UTF-8 UText reads no text either), so
  // it is left as is: pointing the iterator at an empty text here would cost as much as the
  // segmentation of a short sentence.
  utext_close(&ut);
}

// The word segments of `valid` that hold a letter or digit.
std::vector<Word> words(std::string_view valid) {
  std::vector<Word> out;
  for_each_word(valid, [&](std::uint32_t s, std::uint32_t e) { out.push_back({s, e}); });
  return out;
}

bool capitalised(std::string_view w) {
  std::size_t pos = 0;
  const char32_t first = gax_base::next_code_point(w, pos);
  const bool upper_first = (first >= 'A' && first <= 'Z') || (first >= 0xC0 && gax_base::is_uppercase(first));
  if (!upper_first || pos >= w.size()) return false;
  while (pos < w.size()) {
    const char32_t c = gax_base::next_code_point(w, pos);
    if ((c >= 'a' && c <= 'z') || (c >= 0xAA && gax_base::is_lowercase(c))) return true;
  }
  return false;
}

bool ends_sentence(std::string_view before) {
  while (!before.empty() && gax_base::is_white_space(static_cast<unsigned char>(before.back())))
    before.remove_suffix(1);
  const auto trimmed = gax_base::trim_white_space(before);
  if (trimmed.empty()) return true;
  const char c = trimmed.back();
  return c == '.' || c == '!' || c == '?';
}

}  // namespace

std::string NlpError::message() const {
  switch (kind) {
    case Kind::unsupported: return "nlp: unsupported on this platform";
    case Kind::invalid_input: return "nlp: invalid input: " + detail;
    case Kind::no_result: return "nlp: framework returned no result";
  }
  return detail;
}

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> out;
  std::string repaired;
  if (!gax_base::is_valid_utf8(text)) {
    repaired = gax_base::utf8_lossy(text);
    text = repaired;
  }
  // The bounds go to a per-thread scratch list first, so the result is allocated once at its exact
  // size instead of growing (and being moved) word by word; the scratch keeps its memory between
  // calls unless a huge text made it large.
  thread_local std::vector<Word> scratch;
  scratch.clear();
  for_each_word(text, [&](std::uint32_t s, std::uint32_t e) { scratch.push_back({s, e}); });
  out.reserve(scratch.size());
  for (const auto& w : scratch) out.emplace_back(text.substr(w.start, w.end - w.start));
  if (scratch.capacity() > kScratchKeep) std::vector<Word>().swap(scratch);
  return out;
}

std::vector<NamedEntity> extract_named_entities(std::string_view text) {
  std::vector<NamedEntity> out;
  if (!gax_base::is_valid_utf8(text)) return out;
  const auto ws = words(text);
  for (std::size_t i = 0; i < ws.size();) {
    std::string_view w = text.substr(ws[i].start, ws[i].end - ws[i].start);
    if (!capitalised(w) || ends_sentence(text.substr(0, ws[i].start))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < ws.size()) {
      std::string_view next = text.substr(ws[j].start, ws[j].end - ws[j].start);
      if (!capitalised(next) || ends_sentence(text.substr(0, ws[j].start))) break;
      ++j;
    }
    const std::size_t start = ws[i].start, end = ws[j - 1].end;
    out.push_back({std::string(text.substr(start, end - start)), "entity", {start, end}});
    i = j;
  }
  return out;
}

namespace {

// Common words of the Latin-script languages the identifier knows (ISO 639-3 codes).
const std::map<std::string, std::set<std::string>>& stopwords() {
  static const std::map<std::string, std::set<std::string>>& m = *new std::map<std::string, std::set<std::string>>{
      {"eng", {"the", "and", "is", "of", "to", "in", "that", "it", "was", "for", "with", "this", "are", "you", "be"}},
      {"spa", {"el", "la", "de", "que", "y", "en", "los", "es", "por", "con", "una", "para", "las", "del", "está"}},
      {"fra", {"le", "la", "les", "de", "et", "est", "un", "une", "des", "que", "dans", "pour", "pas", "je", "nous"}},
      {"deu",
       {"der", "die", "und", "das", "ist", "nicht", "ein", "eine", "zu", "mit", "ich", "sie", "auf", "den", "es"}},
      {"ita", {"il", "di", "che", "e", "la", "un", "una", "per", "non", "sono", "gli", "della", "è", "con", "questo"}},
      {"por", {"o", "de", "que", "e", "do", "da", "em", "um", "uma", "não", "para", "os", "com", "é", "você"}},
      {"nld", {"de", "het", "een", "en", "van", "is", "niet", "dat", "ik", "op", "zijn", "met", "voor", "je", "wij"}},
      {"swe", {"och", "att", "det", "som", "en", "är", "jag", "inte", "på", "med", "för", "har", "vi", "av", "till"}},
      {"dan", {"og", "det", "at", "en", "er", "jeg", "ikke", "til", "på", "med", "har", "de", "af", "for", "vi"}},
      {"nob", {"og", "det", "at", "en", "er", "jeg", "ikke", "til", "på", "med", "har", "som", "av", "for", "vi"}},
      {"fin", {"ja", "on", "ei", "se", "että", "hän", "minä", "olen", "oli", "mutta", "kun", "niin", "tämä", "me"}},
      {"pol", {"i", "w", "nie", "na", "się", "jest", "to", "że", "z", "do", "jak", "ale", "czy", "jestem", "tak"}},
      {"ces", {"a", "je", "se", "na", "to", "že", "v", "s", "jsem", "ale", "jak", "není", "tak", "jsou", "by"}},
      {"tur", {"ve", "bir", "bu", "da", "de", "için", "ne", "ben", "çok", "ile", "mi", "var", "gibi", "değil"}},
      {"ron", {"și", "de", "la", "în", "nu", "este", "un", "o", "că", "pe", "cu", "sunt", "din", "mai", "eu"}},
      {"hun", {"a", "az", "és", "hogy", "nem", "is", "egy", "van", "meg", "de", "ez", "én", "csak", "már"}},
      {"vie", {"và", "của", "là", "có", "không", "tôi", "một", "những", "được", "cho", "với", "này", "người"}},
      {"ind", {"dan", "yang", "di", "itu", "dengan", "untuk", "tidak", "ini", "dari", "dalam", "akan", "saya", "ada"}},
      {"epo", {"kaj", "la", "estas", "de", "en", "mi", "ne", "al", "por", "kun", "sed", "ĝi", "li", "ŝi"}},
  };
  return m;
}

const std::map<std::string, std::string>& two_letter() {
  static const std::map<std::string, std::string>& m = *new std::map<std::string, std::string>{
      {"eng", "en"}, {"spa", "es"}, {"fra", "fr"}, {"deu", "de"}, {"ita", "it"}, {"por", "pt"},
      {"nld", "nl"}, {"rus", "ru"}, {"ukr", "uk"}, {"pol", "pl"}, {"ces", "cs"}, {"swe", "sv"},
      {"dan", "da"}, {"nob", "nb"}, {"fin", "fi"}, {"tur", "tr"}, {"ara", "ar"}, {"heb", "he"},
      {"hin", "hi"}, {"ben", "bn"}, {"jpn", "ja"}, {"kor", "ko"}, {"cmn", "zh"}, {"vie", "vi"},
      {"tha", "th"}, {"ind", "id"}, {"ell", "el"}, {"ron", "ro"}, {"hun", "hu"}};
  return m;
}

std::optional<std::string> identify_code(std::string_view text) {
  std::map<std::string, int> scripts;
  bool ukrainian_letters = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = gax_base::next_code_point(text, pos);
    UErrorCode st = U_ZERO_ERROR;
    const UScriptCode sc = uscript_getScript(static_cast<UChar32>(c), &st);
    if (U_FAILURE(st) || !gax_base::is_alphabetic(c)) continue;
    if (c == U'і' || c == U'ї' || c == U'є' || c == U'ґ' || c == U'І' || c == U'Ї' || c == U'Є' || c == U'Ґ')
      ukrainian_letters = true;
    switch (sc) {
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA: scripts["jpn"] += 4; break;
      case USCRIPT_HAN: scripts["han"] += 1; break;
      case USCRIPT_HANGUL: scripts["kor"] += 1; break;
      case USCRIPT_CYRILLIC: scripts["cyr"] += 1; break;
      case USCRIPT_ARABIC: scripts["ara"] += 1; break;
      case USCRIPT_HEBREW: scripts["heb"] += 1; break;
      case USCRIPT_DEVANAGARI: scripts["hin"] += 1; break;
      case USCRIPT_BENGALI: scripts["ben"] += 1; break;
      case USCRIPT_THAI: scripts["tha"] += 1; break;
      case USCRIPT_GREEK: scripts["ell"] += 1; break;
      case USCRIPT_LATIN: scripts["lat"] += 1; break;
      default: break;
    }
  }
  if (scripts.empty()) return std::nullopt;
  auto top = std::max_element(scripts.begin(), scripts.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
  if (scripts.contains("jpn") && top->first == "han") return "jpn";
  if (top->first == "han") return "cmn";
  if (top->first == "cyr") return ukrainian_letters ? "ukr" : "rus";
  if (top->first != "lat") return top->first;
  std::map<std::string, int> hits;
  for (const auto& w : tokenize_words(text)) {
    const std::string lower = gax_base::to_lower(w);
    for (const auto& [lang, set] : stopwords()) {
      if (set.contains(lower)) ++hits[lang];
    }
  }
  if (hits.empty()) return std::nullopt;
  auto best =
      std::max_element(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return best->first;
}

}  // namespace

std::expected<std::optional<std::string>, NlpError> identify_language(std::string_view text) {
  if (gax_base::is_blank(text)) return std::unexpected(NlpError{NlpError::Kind::invalid_input, "empty text"});
  auto code = identify_code(gax_base::is_valid_utf8(text) ? std::string(text) : gax_base::utf8_lossy(text));
  if (!code) return std::optional<std::string>{};
  auto it = two_letter().find(*code);
  return std::optional<std::string>(it == two_letter().end() ? *code : it->second);
}

}  // namespace gax_nlp

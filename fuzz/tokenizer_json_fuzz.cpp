// The tokenizer.json reader and the tokenizer it builds. The input's first byte picks what is
// fuzzed: the whole file (any bytes), or a text encoded with a small fixed tokenizer. Nothing may
// crash; a loaded tokenizer encodes and decodes any text without failing on valid vocabularies,
// and plain text of the fixed tokenizer decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_base/unicode.hpp"
#include "gax_gguf/tokenizer.hpp"

namespace {

// Every byte is a token, and a few merges: every valid text encodes and round-trips.
const char* kFixed = R"({"added_tokens": [{"id": 300, "content": "<|im_end|>", "special": true, "normalized": false}],
 "normalizer": {"type": "NFC"},
 "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
   {"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}, "behavior": "Isolated", "invert": false},
   {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]},
 "decoder": {"type": "ByteLevel"},
 "model": {"type": "BPE", "vocab": VOCAB, "merges": ["\u0120 t", "h e", "\u0120t he"]}})";

const gax_gguf::Tokenizer& fixed() {
  static const gax_gguf::Tokenizer t = [] {
    // The byte alphabet: printable bytes stand for themselves, the others for 256 + n.
    std::string vocab = "{";
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      std::string c;
      gax_base::append_utf8(c, static_cast<char32_t>(printable ? b : 256 + extra++));
      if (c == "\"" || c == "\\") c = "\\" + c;
      vocab += "\"" + c + "\": " + std::to_string(b) + ",";
    }
    vocab += "\"\u0120t\": 256, \"he\": 257, \"\u0120the\": 258}";
    std::string json = kFixed;
    json.replace(json.find("VOCAB"), 5, vocab);
    auto tok = gax_gguf::Tokenizer::from_json(json);
    if (!tok) std::abort();
    return std::move(*tok);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto tok = gax_gguf::Tokenizer::from_json(rest);
    if (!tok) return 0;
    for (std::string_view text : {"Hello world", "  a\n\nb <|im_end|>", ""}) {
      auto ids = tok->encode(text);
      if (ids) (void)tok->decode(*ids);
    }
    return 0;
  }
  const std::string text = gax_base::utf8_lossy(rest);
  const auto& tok = fixed();
  auto plain = tok.encode_plain(text);
  if (!plain) std::abort();
  auto back = tok.decode(*plain);
  if (!back) std::abort();
  // NFC may recompose characters; a text already composed comes back unchanged.
  auto again = tok.encode_plain(*back);
  if (!again || *again != *plain) std::abort();
  if (!tok.encode(text)) std::abort();
  return 0;
}

#include "gax_gguf/tokenizer.hpp"

#include <gtest/gtest.h>

#include "gax_gguf/test_support.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using gax_gguf::Tokenizer;
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(GAX_GGUF_TESTDATA) / "tiny_tokenizer.json";

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Tokenizer fixture() {
  auto t = Tokenizer::from_file(kFixture);
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

// The fixture with one part of its JSON replaced.
std::string fixture_with(std::string_view key, const boost::json::value& v) {
  auto doc = boost::json::parse(read_text(kFixture)).as_object();
  doc[key] = v;
  return boost::json::serialize(doc);
}

// Texts that exercise the split pattern: contractions, digits, runs of space before words and at
// the end, Unicode space, line breaks, punctuation, accents (composed and not), other scripts,
// emoji, and added tokens inside and around words.
const std::vector<std::string> kTexts = {
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "It's what we're doing: I'VE, they'll, she'd",
    "12345 and 6.78 and 1,000,000",
    "spaces    before and after   ",
    "  leading",
    "a\u3000\u3000b \u00a0c\u2003\u2003 d",
    "line one\nline two\r\n\r\nthree\n\n\n  indented\n",
    "tab\there\t\tand\t",
    "def main():\n    return the_answer  # the end\n",
    "Caf\u00e9 cr\u00e8me, nai\u0308ve r\u00e9sum\u00e9 \u2014 \u00fcber stra\u00dfe",
    "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440. \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3002",
    "emoji \U0001F600\U0001F680!! ???",
    "<|im_start|>user\nhi there<|im_end|>\n<|im_start|>assistant\n",
    "x<think>inner</think>y <tool_call>{\"a\": 1}</tool_call>",
    "<|endoftext|><|endoftext|>",
    "",
    "!!!...,,,;;;",
    "\n",
    " ",
};

std::string node_binary() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

TEST(TokenizerReference, EncodingAndDecodingAgreeWithTheIndependentTokenizer) {
  const std::string node = node_binary();
  const fs::path package = fs::path(GAX_NPM_DIR) / "node_modules" / "@huggingface" / "tokenizers";
  if (node.empty()) GTEST_SKIP() << "no node at /usr/bin/node or /usr/local/bin/node to run the independent tokenizer";
  ASSERT_TRUE(fs::exists(package)) << package << " is missing: run scripts/setup.sh";
  const fs::path dir = gax_gguf::test_models::scratch_root() / "gax_tokenizer_reference";
  fs::create_directories(dir);
  boost::json::array texts;
  for (const auto& t : kTexts) texts.emplace_back(t);
  {
    std::ofstream f(dir / "texts.json", std::ios::binary);
    f << boost::json::serialize(texts);
  }
  // Each word quoted for the shell: a clone's path may hold spaces.
  auto quoted = [](const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string cmd =
      quoted(node) + " " + quoted((fs::path(GAX_GGUF_TESTDATA) / "tokenize_reference.mjs").string()) + " " +
      quoted(GAX_NPM_DIR) + " " + quoted(kFixture.string()) + " " + quoted((dir / "texts.json").string());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  const auto expected = boost::json::parse(out).as_array();
  ASSERT_EQ(expected.size(), kTexts.size());

  const Tokenizer tok = fixture();
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    std::vector<std::uint32_t> want;
    for (const auto& id : expected[i].at("ids").as_array())
      want.push_back(static_cast<std::uint32_t>(id.to_number<std::int64_t>()));
    auto got = tok.encode(kTexts[i]);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << "text " << i << ": " << kTexts[i];
    auto text = tok.decode(*got);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::string(expected[i].at("decoded").as_string())) << "text " << i;
  }
  fs::remove_all(dir);
}

TEST(TokenizerEncode, AddedTokensAreControlTokensOnlyOutsidePlainText) {
  const Tokenizer tok = fixture();
  const auto im_start = tok.token_id("<|im_start|>");
  const auto im_end = tok.token_id("<|im_end|>");
  ASSERT_TRUE(im_start && im_end);
  auto with = tok.encode("<|im_start|>hi<|im_end|>");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->front(), *im_start);
  EXPECT_EQ(with->back(), *im_end);

  // Plain text: the same characters, but no id of an added token, and they decode back.
  auto plain = tok.encode_plain("<|im_start|>hi<|im_end|>");
  ASSERT_TRUE(plain);
  for (auto id : *plain) EXPECT_EQ(tok.id_to_token(id).has_value() && !tok.is_special(id), true) << id;
  EXPECT_EQ(std::find(plain->begin(), plain->end(), *im_start), plain->end());
  EXPECT_EQ(std::find(plain->begin(), plain->end(), *im_end), plain->end());
  EXPECT_EQ(tok.decode(*plain).value(), "<|im_start|>hi<|im_end|>");
}

TEST(TokenizerEncode, NormalizesToComposedFormBeforeSplitting) {
  const Tokenizer tok = fixture();
  EXPECT_EQ(tok.encode("cafe\u0301").value(), tok.encode("caf\u00e9").value());
}

TEST(TokenizerDecode, SkipsSpecialTokensOnlyWhenAsked) {
  const Tokenizer tok = fixture();
  const auto ids = tok.encode("<|im_start|>a<think>b</think><|im_end|>").value();
  EXPECT_EQ(tok.decode(ids).value(), "a<think>b</think>");  // <think> is added but not special
  EXPECT_EQ(tok.decode(ids, false).value(), "<|im_start|>a<think>b</think><|im_end|>");
  // An id the vocabulary does not list stands for no text, between listed ids too.
  const std::vector<std::uint32_t> unknown = {999999};
  EXPECT_EQ(tok.decode(unknown).value(), "");
  std::vector<std::uint32_t> padded = ids;
  padded.insert(padded.begin() + 2, static_cast<std::uint32_t>(tok.vocab_size()));
  padded.push_back(999999);
  EXPECT_EQ(tok.decode(padded).value(), "a<think>b</think>");
  EXPECT_EQ(tok.decode_bytes(padded, false).value(), "<|im_start|>a<think>b</think><|im_end|>");
  // Half of a multi-byte character decodes to the replacement character.
  const auto euro = tok.encode("\u20ac").value();
  ASSERT_GT(euro.size(), 1u);
  EXPECT_EQ(tok.decode(std::span(euro).first(1)).value(), "\ufffd");
}

TEST(TokenizerLookup, AddedVocabularyFirstThenModelVocabulary) {
  const Tokenizer tok = fixture();
  EXPECT_EQ(tok.token_id("<|endoftext|>"), 456u);
  EXPECT_EQ(tok.token_id("a"), 97u);  // a byte of the model vocabulary
  EXPECT_EQ(tok.token_id("</s>"), std::nullopt);
  EXPECT_TRUE(tok.is_special(456));
  EXPECT_FALSE(tok.is_special(tok.token_id("<think>").value()));
  EXPECT_EQ(tok.vocab_size(), 463u);
}

TEST(TokenizerTemplate, TemplateProcessingWrapsTheSequence) {
  boost::json::value post = boost::json::parse(R"({
    "type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "<|im_end|>", "type_id": 0}}],
    "pair": [],
    "special_tokens": {"<|endoftext|>": {"id": "<|endoftext|>", "ids": [456], "tokens": ["<|endoftext|>"]},
                       "<|im_end|>": {"id": "<|im_end|>", "ids": [458], "tokens": ["<|im_end|>"]}}})");
  auto tok = Tokenizer::from_json(fixture_with("post_processor", post));
  ASSERT_TRUE(tok) << tok.error();
  const auto plain = tok->encode("Hello world", false).value();
  auto ids = tok->encode("Hello world").value();
  ASSERT_EQ(ids.size(), plain.size() + 2);
  EXPECT_EQ(ids.front(), 456u);
  EXPECT_EQ(ids.back(), 458u);
  EXPECT_EQ(std::vector(ids.begin() + 1, ids.end() - 1), plain);
  EXPECT_EQ(tok->decode(ids).value(), "Hello world");
}

TEST(TokenizerLoad, UnsupportedOrMalformedFilesGetMessages) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", "invalid JSON: incomplete JSON"},
      {"not an object", "[]", "the tokenizer file is not a JSON object"},
      {"no model", "{}", "the tokenizer file has no model"},
      {"word piece", fixture_with("model", boost::json::parse(R"({"type": "WordPiece", "vocab": {}})")),
       "unsupported tokenizer model type 'WordPiece'"},
      {"unigram", fixture_with("model", boost::json::parse(R"({"type": "Unigram", "vocab": []})")),
       "unsupported tokenizer model type 'Unigram'"},
      {"bad merge",
       fixture_with("model", boost::json::parse(R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["ab"]})")),
       "malformed merge \"ab\""},
      {"negative id", fixture_with("model", boost::json::parse(R"({"type": "BPE", "vocab": {"a": -1}, "merges": []})")),
       "the vocabulary entry \"a\" is not a token id"},
      {"huge id",
       fixture_with("model", boost::json::parse(R"({"type": "BPE", "vocab": {"a": 4000000000}, "merges": []})")),
       "vocabulary ids are implausibly large"},
      {"look-behind",
       fixture_with(
           "pre_tokenizer",
           boost::json::parse(R"({"type": "Split", "pattern": {"Regex": "(?<=a)b"}, "behavior": "Isolated"})")),
       "look-around assertions are not supported in split patterns"},
      {"bad regex",
       fixture_with("pre_tokenizer",
                    boost::json::parse(R"({"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated"})")),
       "invalid split pattern: missing ): (a"},
      {"unknown pre-tokenizer", fixture_with("pre_tokenizer", boost::json::parse(R"({"type": "Metaspace"})")),
       "unsupported pre-tokenizer type 'Metaspace'"},
      {"unknown normalizer", fixture_with("normalizer", boost::json::parse(R"({"type": "Precompiled"})")),
       "unsupported normalizer type 'Precompiled'"},
      {"template without its token",
       fixture_with(
           "post_processor",
           boost::json::parse(
               R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}}], "special_tokens": {}})")),
       "the template names the unknown special token '<s>'"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error(), c.error) << c.name;
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/tokenizer.json: No such file or directory");
  // The kinds tell an unreadable file from a malformed one and from one this reader does not take.
  EXPECT_EQ(missing.error().kind, gax_gguf::Error::Kind::io);
  EXPECT_EQ(Tokenizer::from_json("{").error().kind, gax_gguf::Error::Kind::malformed);
  EXPECT_EQ(Tokenizer::from_json(cases[3].json).error().kind, gax_gguf::Error::Kind::unsupported);
  EXPECT_EQ(Tokenizer::from_json(cases[7].json).error().kind, gax_gguf::Error::Kind::limit);
}

TEST(TokenizerPattern, LookAheadBecomesAShortenedSpaceGroup) {
  auto p = gax_gguf::translate_pattern(R"(\s+(?!\S)|\s+)");
  ASSERT_TRUE(p);
  EXPECT_NE(p->find("(?P<gax_ws>"), std::string::npos);
  EXPECT_EQ(gax_gguf::translate_pattern("(?!x)").error(), "look-around assertions are not supported in split patterns");
  EXPECT_EQ(gax_gguf::translate_pattern(R"([\S])").error(), "\\S inside a character class is not supported");
  // A run of spaces before a word leaves its last space to the word.
  const Tokenizer tok = fixture();
  const auto three = tok.encode("a   b", false).value();
  const auto one = tok.encode(" b", false).value();
  ASSERT_GE(three.size(), one.size());
  EXPECT_EQ(std::vector(three.end() - static_cast<std::ptrdiff_t>(one.size()), three.end()), one);
}

}  // namespace

namespace {

TEST(TokenizerEncode, LongPiecesRoundTrip) {
  const gax_gguf::Tokenizer tok =
      gax_gguf::Tokenizer::from_file(std::filesystem::path(GAX_GGUF_TESTDATA) / "tiny_tokenizer.json").value();
  // One piece of 100,000 letters: merging stays n log n.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "there";
  const auto ids = tok.encode_plain(text).value();
  EXPECT_LT(ids.size(), text.size());
  EXPECT_EQ(tok.decode(ids).value(), text);
}

}  // namespace

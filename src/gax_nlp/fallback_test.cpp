#include "gax_nlp/fallback.hpp"

#include <gtest/gtest.h>

namespace gax_nlp {
namespace {

TEST(Tokenize, WordsAsWritten) {
  EXPECT_EQ(tokenize_words("Hello, world! 3.14 don't"), (std::vector<std::string>{"Hello", "world", "3.14", "don't"}));
  EXPECT_TRUE(tokenize_words("").empty());
  EXPECT_TRUE(tokenize_words(" ,.! ").empty());
}

TEST(Entities, CapitalisedRunsOutsideSentenceStarts) {
  struct C {
    std::string_view text;
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> entities;
  };
  const C cases[] = {
      {"I met Alice Smith in Paris. Then Bob left.", {{"Alice Smith", 6, 17}, {"Paris", 21, 26}, {"Bob", 33, 36}}},
      {"We visited Paris, France today", {{"Paris, France", 11, 24}}},
      {"Paris is big", {}},
      {"They met NASA staff", {}},
      {"We bought the iPhone", {}},
      {"Café Zoë sang", {{"Zoë", 6, 10}}},
  };
  for (const auto& c : cases) {
    auto got = extract_named_entities(c.text);
    ASSERT_EQ(got.size(), c.entities.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, std::get<0>(c.entities[i]));
      EXPECT_EQ(got[i].kind, "entity");
      EXPECT_EQ(got[i].byte_range, std::make_pair(std::get<1>(c.entities[i]), std::get<2>(c.entities[i])));
    }
  }
}

TEST(Language, ScriptsAndCommonWords) {
  EXPECT_EQ(identify_language("").error().message(), "nlp: invalid input: empty text");
  EXPECT_EQ(identify_language(" \n\t ").error().message(), "nlp: invalid input: empty text");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"The cat is on the table and it was happy", "en"},
      {"我们今天去公园散步", "zh"},
      {"私は学生です", "ja"},
      {"Der Hund ist nicht in dem Haus und das ist gut", "de"},
      {"Le chat est dans la maison et nous sommes contents", "fr"},
      {"Это очень хороший день", "ru"},
      {"Це дуже гарний день і я щасливий", "uk"},
      {"La kato estas en la domo kaj mi ne scias", "epo"},
  };
  for (const auto& [text, code] : cases) {
    auto r = identify_language(text);
    ASSERT_TRUE(r) << text;
    ASSERT_TRUE(r->has_value()) << text;
    EXPECT_EQ(**r, code) << text;
  }
  EXPECT_FALSE(identify_language("12345 !!!")->has_value());
}

}  // namespace
}  // namespace gax_nlp

namespace gax_nlp {
namespace {

TEST(Tokenize, WordBoundariesTable) {
  struct C {
    std::string_view text;
    std::vector<std::string> words;
  };
  const C cases[] = {
      {"e-mail a.b@example.org", {"e", "mail", "a.b@example.org"}},  // ICU keeps an address whole
      {"1,000.5 apples", {"1,000.5", "apples"}},
      {"Zoë's café", {"Zoë's", "café"}},
      {"東京に行く", {"東京", "に", "行く"}},
      {"«bonjour» — ok?!", {"bonjour", "ok"}},
      {"tab\there\nnew line", {"tab", "here", "new", "line"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_words(c.text), c.words) << c.text;
}

TEST(BadInput, InvalidUtf8NeverFails) {
  const std::string bad = "Hello \xff\xfe Paris \xc3";
  const auto words = tokenize_words(bad);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "Hello");
  EXPECT_NE(std::find(words.begin(), words.end(), "Paris"), words.end());
  EXPECT_TRUE(extract_named_entities(bad).empty());
  auto lang = identify_language("\xff\xfe");
  ASSERT_TRUE(lang);
  EXPECT_FALSE(lang->has_value());
}

}  // namespace
}  // namespace gax_nlp

#include <thread>

namespace gax_nlp {
namespace {

// A thread segments with one iterator it keeps, and keeps the word-bound scratch between calls:
// nothing of one text may show in the next, whatever came before (dictionary-segmented CJK, a text
// cut mid-word, a huge text that outgrows the kept scratch), and a thread's first call agrees with
// its later ones.
TEST(Tokenize, ReusedIteratorSegmentsLikeANewOne) {
  std::string huge;
  while (huge.size() < (640u << 10)) huge += "ab cd. ";  // more words than the scratch a thread keeps
  const std::string texts[] = {
      "東京に行く",
      "Hello, world! 3.14 don't",
      "",
      "e-mail a.b@example.org",
      "Zoë's café",
      "tail without end",
      huge,
      "short",
      "Hello \xff\xfe Paris \xc3",
      "1,000.5 apples",
  };
  std::vector<std::vector<std::string>> fresh;
  for (const auto& t : texts) {
    std::vector<std::string> got;
    std::thread([&] { got = tokenize_words(t); }).join();
    fresh.push_back(std::move(got));
  }
  EXPECT_EQ(fresh[0], (std::vector<std::string>{"東京", "に", "行く"}));
  EXPECT_EQ(fresh[6].size(), 2 * (huge.size() / std::string_view("ab cd. ").size()));
  // The same texts in sequence, then reversed, on this one thread.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < std::size(texts); ++k) {
      const std::size_t i = pass == 0 ? k : std::size(texts) - 1 - k;
      EXPECT_EQ(tokenize_words(texts[i]), fresh[i]) << "pass " << pass << ", text " << i;
    }
  }
  // Entities go through the same iterator.
  EXPECT_EQ(extract_named_entities("I met Alice Smith in Paris.").size(), 2u);
  EXPECT_EQ(tokenize_words("I met Alice"), (std::vector<std::string>{"I", "met", "Alice"}));
}

TEST(Tokenize, ThreadsSegmentAtOnce) {
  std::string text;
  while (text.size() < 20000) text += "The quick brown fox, 3.14 times faster; 東京に行く. ";
  const auto expected = tokenize_words(text);
  ASSERT_FALSE(expected.empty());
  std::vector<std::thread> threads;
  std::vector<int> agreed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) agreed[t] += tokenize_words(text) == expected ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(agreed, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace gax_nlp

// The messages between the keychain and its helper: what the reader takes as whole, as a beginning
// to wait on, and as malformed.
#include "gax_secrets/keychain_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace gax_secrets::keychain_wire {
namespace {

// The message of `fields` as the two sides write it.
std::string written(const std::vector<std::string>& fields) {
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  return std::string(message(views).view());
}

std::vector<std::string> copies(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

TEST(KeychainWire, FieldsOfAnyBytesComeBackAsWritten) {
  const std::vector<std::string> fields = {"store", "", std::string("a\0,:b", 5), std::string(70000, ',')};
  const std::string text = written(fields);
  EXPECT_EQ(text.substr(0, 11), "5:store,0:,");
  const std::string read = text + "9:trailing,";
  auto p = read_message(read, fields.size());
  ASSERT_EQ(p.state, Parse::State::complete);
  EXPECT_EQ(copies(p.fields), fields);
  std::size_t size = 0;
  for (const auto& f : fields) size += field_size(f);
  EXPECT_EQ(size, text.size()) << "a message's size is known before it is written";
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  const Wiped built = message(views);
  EXPECT_EQ(built.str().capacity(), built.size()) << "a message is built in one block of its exact size";
  EXPECT_EQ(p.used, text.size()) << "what follows the message is left";
}

TEST(KeychainWire, EveryProperBeginningWaitsForMore) {
  const std::string text = written({"ok", "v\xc3\xa9"});
  for (std::size_t n = 0; n < text.size(); ++n)
    EXPECT_EQ(read_message(text.substr(0, n), kReplyFields).state, Parse::State::need_more) << n;
  EXPECT_EQ(read_message(text, kReplyFields).state, Parse::State::complete);
}

TEST(KeychainWire, MalformedMessagesAreRefused) {
  const std::string too_long = std::to_string(kMaxField + 1) + ":";
  for (const std::string& bad :
       {std::string(":x,"), std::string("x:"), std::string("2:ab;"), std::string("01:a,"), std::string("-1:a,"),
        std::string("2 :ab,"), std::string("1:a,3:abc;"), too_long, std::string("99999999999999999999999:")}) {
    EXPECT_EQ(read_message(bad, kReplyFields).state, Parse::State::malformed) << bad;
  }
  // A field as long as the limit is read (only its length is looked at here).
  EXPECT_EQ(read_message(std::to_string(kMaxField) + ":abc", kReplyFields).state, Parse::State::need_more);
}

// A `statuses` value and reply text: the whole text is the list, or it is refused.
TEST(KeychainWire, AListIsTheWholeTextOfItsFields) {
  const std::vector<std::string> names = {"gax", "K", "", std::string("a\0,b", 4), std::string(300, ':')};
  const std::string text = written(names);
  ASSERT_TRUE(read_list(text));
  EXPECT_EQ(copies(*read_list(text)), names);
  ASSERT_TRUE(read_list(""));
  EXPECT_TRUE(read_list("")->empty());
  // A cut between two fields is a shorter list; any other leaves a field unfinished.
  std::set<std::size_t> between;
  std::size_t at = 0;
  for (const auto& f : names) between.insert(at += written({f}).size());
  for (std::size_t n = 1; n < text.size(); ++n)
    EXPECT_EQ(read_list(text.substr(0, n)).has_value(), between.contains(n)) << n;
  for (const std::string& bad : {text + "x", text + "3:ab", std::string("1:a;"), std::string(":")})
    EXPECT_EQ(read_list(bad), std::nullopt) << bad;
}

// The bytes of a block `s` holds now, past its size too: what a wipe must have cleared.
bool block_is_clear(const char* block, std::size_t capacity) {
  return std::all_of(block, block + capacity, [](char c) { return c == 0; });
}

TEST(KeychainWire, AWipeClearsTheWholeBlockAndKeepsIt) {
  for (std::size_t n : {std::size_t{5}, std::size_t{5000}}) {
    std::string s(2 * n, 'v');
    s.resize(n);  // a longer content left bytes past the end
    const char* block = s.data();
    const std::size_t capacity = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), block);
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_TRUE(block_is_clear(block, capacity)) << n;
  }
}

TEST(KeychainWire, GrowingAndConsumingKeepTheBytesAndLeaveNoneBehind) {
  std::string s = "first-request";
  reserve_wiped(s, 100);
  EXPECT_EQ(s, "first-request");
  EXPECT_GE(s.capacity(), 100u);
  const std::size_t before = s.capacity();
  reserve_wiped(s, before + 1);
  EXPECT_GE(s.capacity(), 2 * before) << "growing by chunks stays linear";
  s.append("next");
  const char* block = s.data();
  erase_front_wiped(s, 13);
  EXPECT_EQ(s, "next");
  EXPECT_EQ(s.data(), block);
  EXPECT_TRUE(block_is_clear(block + s.size(), s.capacity() - s.size())) << "nothing of the request past the rest";
  erase_front_wiped(s, 4);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(block_is_clear(block, s.capacity()));
}

TEST(KeychainWire, AWipedStringLeavesNothingWhereItWasMovedFrom) {
  std::string small = "short";
  const char* small_block = small.data();
  Wiped a(std::move(small));
  EXPECT_EQ(a.view(), "short");
  EXPECT_TRUE(block_is_clear(small_block, small.capacity())) << "the string it took from";
  Wiped b(std::move(a));
  EXPECT_EQ(b.view(), "short");
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(block_is_clear(a.str().data(), a.str().capacity()));
  Wiped c(std::string(100, 'x'));
  b = std::move(c);
  EXPECT_EQ(b.view(), std::string(100, 'x'));
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace gax_secrets::keychain_wire

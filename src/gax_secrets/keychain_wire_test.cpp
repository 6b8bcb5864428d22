// The messages between the keychain and its helper: what the reader takes as whole, as a beginning
// to wait on, and as malformed.
#include "gax_secrets/keychain_wire.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace gax_secrets::keychain_wire {
namespace {

std::string message(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) put_field(out, f);
  return out;
}

TEST(KeychainWire, FieldsOfAnyBytesComeBackAsWritten) {
  const std::vector<std::string> fields = {"store", "", std::string("a\0,:b", 5), std::string(70000, ',')};
  const std::string text = message(fields);
  EXPECT_EQ(text.substr(0, 11), "5:store,0:,");
  auto p = read_message(text + "9:trailing,", fields.size());
  ASSERT_EQ(p.state, Parse::State::complete);
  EXPECT_EQ(p.fields, fields);
  EXPECT_EQ(p.used, text.size()) << "what follows the message is left";
}

TEST(KeychainWire, EveryProperBeginningWaitsForMore) {
  const std::string text = message({"ok", "v\xc3\xa9"});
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
  const std::string text = message(names);
  EXPECT_EQ(read_list(text), names);
  EXPECT_EQ(read_list(""), std::vector<std::string>{});
  // A cut between two fields is a shorter list; any other leaves a field unfinished.
  std::set<std::size_t> between;
  std::size_t at = 0;
  for (const auto& f : names) between.insert(at += message({f}).size());
  for (std::size_t n = 1; n < text.size(); ++n)
    EXPECT_EQ(read_list(text.substr(0, n)).has_value(), between.contains(n)) << n;
  for (const std::string& bad : {text + "x", text + "3:ab", std::string("1:a;"), std::string(":")})
    EXPECT_EQ(read_list(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace gax_secrets::keychain_wire

#include "gax_secrets/aws_sigv4.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "gax_base/hash.hpp"
#include "gax_base/percent.hpp"
#include "gax_home/env.hpp"
#include "gax_json/value.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/file_backend.hpp"
#include "gax_testing/shell.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_secrets::aws_sigv4 {
namespace {

const AwsCredentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};

std::string header(const Headers& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (n == name) return v;
  }
  return "<absent>";
}

TEST(SigV4, HashesAsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, SignsTheDocumentedCanonicalRequest) {
  Headers h = {{"host", "bedrock-runtime.us-east-1.amazonaws.com"}, {"Content-Type", "  application/json "}};
  SigningInput in{"us-east-1", "bedrock",          "POST",    "/model/a%3Ab/converse", "", &h,
                  "{}",        "20240101T000000Z", "20240101"};
  std::string canonical = canonical_request(in, kCreds);
  EXPECT_EQ(canonical,
            "POST\n/model/a%253Ab/converse\n\n"
            "content-type:application/json\nhost:bedrock-runtime.us-east-1.amazonaws.com\n"
            "x-amz-date:20240101T000000Z\n\ncontent-type;host;x-amz-date\n" +
                sha256_hex("{}"));
  Headers out = signed_headers(kCreds, in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], h[0]);
  EXPECT_EQ(out[1], h[1]) << "sent unchanged";
  EXPECT_EQ(out[2], (std::pair<std::string, std::string>{"x-amz-date", "20240101T000000Z"}));
  EXPECT_EQ(out[3].first, "authorization");
  EXPECT_TRUE(
      out[3].second.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/bedrock/"
                                "aws4_request, SignedHeaders=content-type;host;x-amz-date, Signature="))
      << out[3].second;
  AwsCredentials with_token = kCreds;
  with_token.session_token = "tok";
  Headers tok = signed_headers(with_token, in);
  EXPECT_EQ(header(tok, "x-amz-security-token"), "tok");
  EXPECT_NE(header(tok, "authorization").find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token"),
            std::string::npos);
}

TEST(SigV4, CredentialsNeedBothKeysAndIgnoreAnEmptyToken) {
  struct Case {
    std::map<std::string, std::string> env;
    bool present;
    bool token;
  };
  for (const Case& c : std::vector<Case>{
           {{{"AWS_ACCESS_KEY_ID", "id"}}, false, false},
           {{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", ""}}, false, false},
           {{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, true, false},
           {{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", ""}}, true, false},
           {{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}}, true, true},
       }) {
    gax_testing::TempDir tmp;
    SecretLookup lookup(LookupSources{std::make_shared<gax_home::MapEnv>(c.env),
                                      tmp.path() / "home",
                                      SecretStore(testing::file_backend(tmp.path() / "store")),
                                      {},
                                      {}});
    auto creds = AwsCredentials::from_lookup(lookup);
    EXPECT_EQ(creds.has_value(), c.present);
    if (creds) {
      EXPECT_EQ(creds->session_token.has_value(), c.token);
    }
  }
}

// Botocore's signer (Debian's python3-botocore), an implementation written apart from this one,
// signs the same table of requests; the authorization headers must agree byte for byte.
constexpr const char* kBotocoreSigner = R"PY(
import datetime, json, sys
from unittest import mock
import botocore.auth, botocore.awsrequest, botocore.credentials
out = []
for c in json.load(open(sys.argv[1])):
    creds = botocore.credentials.Credentials(c["id"], c["secret"], c["token"])
    req = botocore.awsrequest.AWSRequest(method="POST", url="https://" + c["host"] + c["path"],
                                         data=bytes.fromhex(c["payload"]),
                                         headers={"Content-Type": c["content_type"]})
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = datetime.datetime.strptime(c["date"], "%Y%m%dT%H%M%SZ")
        botocore.auth.SigV4Auth(creds, "bedrock", c["region"]).add_auth(req)
    out.append(req.headers["Authorization"])
print(json.dumps(out))
)PY";

// What a shell command wrote to its standard output.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(SigV4, AgreesWithAnIndependentSigner) {
  // The import's own error names what is missing (botocore, or a module it needs).
  if (const std::string found = run_output("/usr/bin/python3 -c 'import botocore.auth' 2>&1; echo rc=$?");
      !found.ends_with("rc=0\n")) {
    GTEST_SKIP() << "/usr/bin/python3 cannot import botocore.auth (python3-botocore): " << found;
  }
  struct Case {
    std::string region, model, payload, date;
    std::optional<std::string> token;
    std::string secret = kCreds.secret_access_key;
    std::string content_type = "application/json";
  };
  std::string long_secret(100, 'k');
  std::vector<Case> cases = {
      {"us-east-1", "anthropic.claude-3-haiku-20240307-v1:0", R"({"messages":[]})", "20240101T000000Z"},
      {"us-west-2", "meta.llama3-8b-instruct-v1:0", R"({"a":1})", "20241231T235959Z", "session/token+="},
      {"eu-west-3", "amazon.titan", "", "20240229T120000Z"},
      {"us-east-1", "m", std::string("\x00\xff\x80\x7f binary", 12), "20240615T010203Z"},
      {"ap-south-1", "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.model x~y", std::string(10240, 'x'),
       "20240102T030405Z"},
      {"us-east-1", "caf\xc3\xa9", "{}", "20240101T000000Z", std::nullopt, long_secret},
      {"us-east-1", "m", "{}", "20240101T000000Z", std::nullopt, kCreds.secret_access_key, " application/json "},
  };
  boost::json::array table;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    std::string host = "bedrock-runtime." + c.region + ".amazonaws.com";
    std::string path = "/model/" + gax_base::percent_encode_segment(c.model) + "/converse";
    AwsCredentials creds{"AKIDEXAMPLE", c.secret, c.token};
    Headers h = {{"host", host}, {"content-type", c.content_type}};
    // Named: the input holds views, which a temporary would leave dangling.
    const std::string date_stamp = c.date.substr(0, 8);
    SigningInput in{c.region, "bedrock", "POST", path, "", &h, c.payload, c.date, date_stamp};
    ours.push_back(header(signed_headers(creds, in), "authorization"));
    table.push_back(boost::json::object{{"id", creds.access_key_id},
                                        {"secret", c.secret},
                                        {"token", c.token ? boost::json::value(*c.token) : boost::json::value(nullptr)},
                                        {"host", host},
                                        {"path", path},
                                        {"payload", gax_base::hex_lower(c.payload)},
                                        {"content_type", c.content_type},
                                        {"region", c.region},
                                        {"date", c.date}});
  }
  gax_testing::TempDir tmp;
  auto script = tmp.write("sign.py", kBotocoreSigner);
  auto input = tmp.write("table.json", gax_json::write(table));
  const std::string command =
      "/usr/bin/python3 " + gax_testing::shell_word(script.string()) + " " + gax_testing::shell_word(input.string());
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  auto theirs = gax_json::parse(out);
  ASSERT_TRUE(theirs) << out;
  ASSERT_EQ(theirs->as_array().size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], std::string(theirs->as_array()[i].as_string())) << "case " << i;
  }
}

}  // namespace
}  // namespace gax_secrets::aws_sigv4

#include "gax_base/redact.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gax_base/base64.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/unicode.hpp"

namespace gax_base {
namespace {

constexpr std::string_view kJwt =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.SflKxwRJSMeKKF2QT4fwpMeJf36P";

// A secret of no known shape, with the characters that percent-encoding and JSON escape.
constexpr std::string_view kSecret = "Zq8/rT2+vX9kLm4PaB7nWc3Yd";

std::string json_escaped_all(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) out += std::string("\\u00") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
  return out;
}

std::string slash_escaped(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

std::string upper_cased(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string without_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(RedactCredentials, TakesOutTheCallsOwnSecretsLongestFirst) {
  const std::string_view secrets[] = {"tok", "ab1d", "abcdefgh-own-token-7"};
  // "tok" is too short to be taken out anywhere; the longer secret goes whole, not in part.
  EXPECT_EQ(redact_credentials("the token abcdefgh-own-token-7 and ab1d, tok", secrets),
            "the token [redacted] and [redacted], tok");
  EXPECT_EQ(redact_credentials("", secrets), "");
  // The first step alone takes out only the call's own: a credential's shape stays.
  EXPECT_EQ(redact_secrets("abcdefgh-own-token-7 to https://u:p@h, tok Bearer x1", secrets),
            "[redacted] to https://u:p@h, tok Bearer x1");
}

TEST(RedactCredentials, TakesOutTheCallsSecretInEveryFormItIsEchoed) {
  const std::string s(kSecret);
  const std::string_view secrets[] = {kSecret};
  std::string upper = s;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string b64 = base64_encode(s), b64url = base64url_encode(s);
  struct Form {
    const char* what;
    std::string shown;
    std::string want = "refused [redacted] here";
  } forms[] = {
      {"as it is", s},
      {"upper case", upper},
      {"lower case", ascii_lower(s)},
      {"percent-encoded", percent_encode(s)},
      {"percent-encoded in lower-case hex", ascii_lower(percent_encode(s))},
      {"every byte percent-encoded",
       [&] {
         std::string out;
         static constexpr char kHex[] = "0123456789ABCDEF";
         for (char c : s) out += std::string("%") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
         return out;
       }()},
      {"JSON's \\/", slash_escaped(s)},
      {"JSON's \\u00XX", json_escaped_all(s)},
      {"base64", b64},
      {"base64 without padding", without_padding(b64)},
      {"base64url", b64url},
      {"base64url, padded", b64url + std::string((4 - b64url.size() % 4) % 4, '=')},
      {"base64 of user:secret", base64_encode("user:" + s)},
      {"base64 of us:secret", base64_encode("us:" + s)},
      {"base64 of u:secret", base64_encode("u:" + s)},
      {"base64 of it inside a longer text", base64_encode("{\"k\":\"" + s + "\",\"n\":1}")},
      {"a piece of 12", s.substr(5, 12)},
      {"a piece of 20, upper case", upper.substr(2, 20)},
      {"a piece of 12, percent-encoded", percent_encode(s.substr(1, 12))},
      {"two pieces", s.substr(0, 12) + " and " + s.substr(13), "refused [redacted] and [redacted] here"},
  };
  for (const auto& f : forms) {
    const std::string out = redact_credentials("refused " + f.shown + " here", secrets);
    EXPECT_EQ(out, f.want) << f.what << ": " << f.shown;
  }
  // A piece of 11 is no piece: a secret's characters may stand in ordinary text.
  EXPECT_EQ(redact_credentials("refused " + s.substr(3, 11) + " here", secrets),
            "refused " + s.substr(3, 11) + " here");
}

TEST(RedactCredentials, TakesOutAShortSecretExactlyOrAsAWordOfItsOwn) {
  // Shorter than kCaseAndPieces: its exact characters, whole (as the text stands or read through
  // its escapes), and in another case where it stands as a word of its own; inside a longer name,
  // its base64 and its pieces are what ordinary text may hold.
  const std::string_view secrets[] = {"pw/41x"};
  struct Case {
    std::string text, want;
  } cases[] = {
      {"bad pw/41x!", "bad [redacted]!"},
      {"bad pw%2F41x!", "bad [redacted]!"},
      {"bad pw\\/41x!", "bad [redacted]!"},
      {"bad PW/41X!", "bad [redacted]!"},
      {"bad 'Pw/41X' and PW%2F41X.", "bad '[redacted]' and [redacted]."},
      {"bad PW/41Xy, PW/41X_2, PW/41X-2 and a.PW/41X", "bad PW/41Xy, PW/41X_2, PW/41X-2 and a.PW/41X"},
      {"bad " + base64_encode("pw/41x") + "!", "bad " + base64_encode("pw/41x") + "!"},
      {"bad pw/41 and 41x", "bad pw/41 and 41x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.text, secrets), c.want) << c.text;
  const std::string_view escaped[] = {"p%41ss-word"};
  EXPECT_EQ(redact_credentials("a p%41ss-word b pAss-word c", escaped), "a [redacted] b pAss-word c");
  // A six-letter key in a model's name keeps the name: "Model1" is not looked for in "model1-preview".
  const std::string_view model_like[] = {"Model1"};
  EXPECT_EQ(redact_credentials("model1-preview is not available", model_like), "model1-preview is not available");
}

TEST(RedactCredentials, APlaceholderKeyIsNoSecret) {
  // The keys local servers' documentation tells every user to pass, in messages that hold them as
  // ordinary words in any case.
  struct Case {
    std::string_view key, text;
  } cases[] = {
      {"EMPTY", "messages: the list must not be empty."},
      {"ollama", "error loading model: /home/u/.ollama/models/blobs/sha256-6a0746a1ec1aef3e"},
      {"none", "tool_choice is 'none' but tools were given"},
      {"lm-studio", "Load it in LM Studio first (lm-studio load)."},
      {"not-needed", "an api key is not-needed here"},
      {"sk-no-key-required", "key sk-no-key-required accepted"},
      {"NONE", "Value None is not allowed"},
  };
  for (const auto& c : cases) {
    const std::string_view secrets[] = {c.key};
    EXPECT_EQ(redact_credentials(c.text, secrets), c.text) << c.key;
    EXPECT_EQ(redact_credentials_head(c.text, 300, SecretForms(secrets)).text, c.text) << c.key;
  }
  // Any other key is looked for, however short or long, whether or not it is made of words.
  for (std::string_view key :
       {std::string_view("lm-studio-2"), std::string_view("sk-1234"), std::string_view("kqzvxbtrwplm"),
        std::string_view("ollama7xQ2mR9vT4kL8p"), std::string_view("api_key_here"), std::string_view("ollama-local")}) {
    const std::string_view secrets[] = {key};
    EXPECT_EQ(redact_credentials("refused " + std::string(key) + " here", secrets), "refused [redacted] here") << key;
  }
}

// A key the user chose for a local server, made of words, is the user's own: echoed as it is or in
// another case it goes, whole and from a head, while a documented placeholder beside it keeps its
// words.
TEST(RedactCredentials, AKeyOfTheUsersOwnMadeOfWordsIsLookedFor) {
  for (std::string_view key : {std::string_view("supersecretkey"), std::string_view("OpenSesame"),
                               std::string_view("correct-horse-battery-staple")}) {
    const std::string_view secrets[] = {key, "EMPTY", "ollama"};
    const std::string k(key);
    for (const std::string& echoed : {k, upper_cased(k), ascii_lower(k)}) {
      const std::string text = "Invalid API key: " + echoed + ". The list is empty; see ~/.ollama/models";
      const std::string want = "Invalid API key: [redacted]. The list is empty; see ~/.ollama/models";
      EXPECT_EQ(redact_credentials(text, secrets), want) << echoed;
      EXPECT_EQ(redact_credentials_head(text, 300, secrets).text, want) << echoed;
      EXPECT_EQ(redact_credentials("{\"message\":\"" + json_escaped_all(echoed) + " refused\"}", secrets),
                "{\"message\":\"[redacted] refused\"}")
          << echoed;
    }
  }
}

TEST(RedactCredentials, NoPieceOfARepetitiveSecretIsShown) {
  // A secret that repeats itself (its grams held many times): every piece of 12 goes, at every
  // place a text may start and end it, whole, in pieces and three times over.
  std::string secret = "eyJ";
  for (int k = 0; k < 40; ++k) secret += "A1b2C3d4";
  secret += "tail9XyZ";
  const std::string_view secrets[] = {secret};
  for (std::size_t from = 0; from < 24; ++from) {
    for (std::size_t size : {std::size_t{12}, std::size_t{13}, std::size_t{40}, secret.size()}) {
      const std::string piece = secret.substr(from, size);
      for (const std::string& text : {"x " + piece + " y", "x " + piece + piece + piece + " y"}) {
        const std::string out = redact_credentials(text, secrets);
        for (std::size_t p = 0; p + kSecretPiece <= secret.size(); ++p)
          ASSERT_EQ(out.find(secret.substr(p, kSecretPiece)), std::string::npos) << from << " " << size << ": " << out;
        EXPECT_TRUE(out.starts_with("x ") && out.ends_with(" y")) << out;
      }
    }
  }
}

TEST(RedactCredentials, TheSameSecretsGiveTheSameFormsCallAfterCall) {
  // Prepared once and kept: a second set, and the first again after others pushed it out, are
  // read as the first was.
  const std::string bearer = std::string(kSecret) + "-2Kb-" + std::string(2000, 'Q') + "x9";
  for (int round = 0; round < 3; ++round) {
    for (int other = 0; other < 6; ++other) {
      const std::string key = "key-" + std::to_string(other) + "-" + std::string(kSecret);
      const std::string_view secrets[] = {bearer, key};
      const SecretForms forms(secrets);
      EXPECT_EQ(redact_credentials("a " + bearer.substr(3, 20) + " b " + key + " c", forms),
                "a [redacted] b [redacted] c");
    }
  }
}

// Sets of secrets other than the test's, enough to push its own out of the forms kept: the next
// SecretForms of its secrets prepares them anew, as for secrets met for the first time.
void forget_forms() {
  for (int k = 0; k < 6; ++k) {
    const std::string key = "push-out-" + std::to_string(k) + "-q7W2x9Lk4Rm8";
    const std::string_view others[] = {key};
    const SecretForms forms(others);
  }
}

TEST(RedactCredentials, EveryPieceOfASecretGoesTheFirstTimeItIsMetAndAfter) {
  // The second secret's pieces are read through the first's forms too; 38 bytes: its pieces
  // start at every place of the groups its forms are read by. The third is read as it is and
  // through its escape, and its pieces across the escape only so.
  const std::string first = "Hq3Vt8Lz1Wc6Nf4Rb9Xk2Pm7Sd5Jg0Ya3Te8U";
  const std::string secret = "Zq8rT2vX9kLm4PaB7nWc3Yd-Fh6Gj1Ks5Ru0Ew";
  const std::string escaped = "Wm9Lp2Xq7%41Tz5Kd4Rb8Nc6Hf", unescaped = "Wm9Lp2Xq7ATz5Kd4Rb8Nc6Hf";
  const std::string_view secrets[] = {first, secret, escaped};
  // Each form a piece may be echoed in: whether it goes as a whole base64 run.
  struct Form {
    const char* what;
    std::string (*make)(const std::string&);
    bool base64 = false;
  };
  static const Form kForms[] = {
      {"as it is", [](const std::string& p) { return p; }},
      {"upper case",
       [](const std::string& p) {
         std::string t = p;
         for (char& c : t) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
         return t;
       }},
      {"percent-encoded, every byte",
       [](const std::string& p) {
         std::string out;
         static constexpr char kHex[] = "0123456789ABCDEF";
         for (char c : p) out += std::string("%") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
         return out;
       }},
      {"JSON's \\u00XX", [](const std::string& p) { return json_escaped_all(p); }},
      {"an escape on each side", [](const std::string& p) { return "\\/" + p + "%2F"; }},
      {"base64, aligned", [](const std::string& p) { return base64_encode(p); }, true},
      {"base64, a byte in", [](const std::string& p) { return base64_encode("u" + p + "v"); }, true},
      {"base64url, two bytes in", [](const std::string& p) { return base64url_encode("u:" + p); }, true},
      {"base64 from inside a group", [](const std::string& p) { return base64_encode("{\"k\":\"" + p).substr(5); },
       true},
  };
  std::vector<std::string> texts;
  std::vector<bool> runs;  // the text's form is base64
  for (std::size_t from = 0; from + kSecretPiece <= secret.size(); ++from)
    for (std::size_t size : {kSecretPiece, kSecretPiece + 1, std::size_t{19}})
      for (const Form& f : kForms) {
        if (from + size > secret.size()) continue;
        const std::string shown = f.make(secret.substr(from, size));
        // At the text's very start and end, between words, and twice over.
        for (const std::string& t : {shown, "x " + shown + " y", shown + "," + shown}) {
          texts.push_back(t);
          runs.push_back(f.base64);
        }
      }
  for (std::size_t from = 0; from < 10; ++from) {
    texts.push_back("x " + unescaped.substr(from, kSecretPiece) + " y");
    runs.push_back(false);
  }
  const auto shows = [&](const std::string& out, std::size_t k) -> std::string {
    const std::string folded = ascii_lower(out);
    for (const std::string& s : {first, secret, unescaped})
      for (std::size_t p = 0; p + kSecretPiece <= s.size(); ++p)
        if (folded.find(ascii_lower(s.substr(p, kSecretPiece))) != std::string::npos) return "a piece";
    // A base64 run goes whole: not even its first characters stay.
    if (runs[k] && out.find(texts[k].substr(texts[k].starts_with("x ") ? 2 : 0, 4)) != std::string::npos)
      return "part of the run";
    if (texts[k].starts_with("x ") && !(out.starts_with("x ") && out.ends_with(" y"))) return "the words";
    return "";
  };
  // The first time the secrets are met, each text through forms prepared anew.
  std::vector<std::string> first_time;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    forget_forms();
    first_time.push_back(redact_credentials(texts[k], SecretForms(secrets)));
    EXPECT_EQ(shows(first_time.back(), k), "") << texts[k] << " -> " << first_time.back();
  }
  // Met call after call: the same texts through the same forms, long read.
  const SecretForms forms(secrets);
  std::string filler;
  for (int k = 0; filler.size() < 8000; ++k) filler += "word" + std::to_string(k * 7919 % 10007) + "Ab-";
  for (int k = 0; k < 3; ++k) (void)redact_secrets(filler, forms);
  for (std::size_t k = 0; k < texts.size(); ++k)
    EXPECT_EQ(redact_credentials(texts[k], forms), first_time[k]) << texts[k];
  // Eleven bytes are no piece, the first time and after.
  for (std::size_t from = 0; from + kSecretPiece - 1 <= secret.size(); from += 3) {
    const std::string text = "x " + secret.substr(from, kSecretPiece - 1) + " y";
    forget_forms();
    EXPECT_EQ(redact_credentials(text, SecretForms(secrets)), text);
    EXPECT_EQ(redact_credentials(text, forms), text);
  }
}

TEST(RedactCredentials, TextsReadFromSeveralThreadsWhileTheTablesAreMadeGiveTheSameText) {
  // A secret met for the first time, its texts read from four threads at once, long enough that
  // its tables are made (by whichever threads get there) while the others read through its keys.
  const std::string secret = "Lx4Qw8Ze2Rt6Yu0Io9Pa3Sd7Fg1Hj5Kc";
  const std::string_view secrets[] = {secret};
  const std::vector<std::string> texts = {
      "refused " + secret + " here",
      "a piece " + secret.substr(7, 14) + " and " + ascii_lower(secret.substr(3, 12)),
      "in base64: " + base64_encode("u:" + secret) + ", percent-encoded: " + percent_encode(secret),
      "none of it: " + secret.substr(0, 11) + " " + secret.substr(20, 11),
  };
  std::vector<std::string> want;
  for (const std::string& t : texts) {
    forget_forms();
    want.push_back(redact_credentials(t, SecretForms(secrets)));
  }
  forget_forms();
  const SecretForms forms(secrets);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t k = 0; k < texts.size(); ++k)
          if (redact_credentials(texts[k], forms) != want[k]) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(want[0], "refused [redacted] here");
  EXPECT_EQ(want[3], texts[3]);
}

TEST(RedactCredentials, TakesOutTheMarkedForms) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Access token is invalid: " + std::string(kJwt), "Access token is invalid: [redacted]"},
      {"expired: " + std::string(kJwt.substr(0, kJwt.rfind('.') + 1)) + " (no signature)",
       "expired: [redacted] (no signature)"},
      {"Authorization: Bearer opaque.token-1", "Authorization: Bearer [redacted]"},
      {"sent BASIC dXNlcjpwYXNz, refused", "sent BASIC [redacted], refused"},
      {"see https://h.example/p?key=AIzaSyA-1&x=1 now", "see https://h.example/p?key=[redacted]&x=1 now"},
      {"access_token=abc&client_secret=s3cr3t", "access_token=[redacted]&client_secret=[redacted]"},
      {"aws_secret_access_key=wJalrXUtnFEMI/K7MDENG", "aws_secret_access_key=[redacted]"},
      {"x-api-key: 0f1e2d3c4b5a refused", "x-api-key: [redacted] refused"},
      {R"(body {"api_key" : "k1 k2", "n": 1})", R"(body {"api_key" : "[redacted]", "n": 1})"},
      {R"(nested {\"client_secret\":\"abc123\"})", R"(nested {\"client_secret\":\"[redacted]\"})"},
      {"'password': 'hunter2'", "'password': '[redacted]'"},
      {"db.password=x1; SIGNATURE=y2", "db.password=[redacted]; SIGNATURE=[redacted]"},
      {"sig=abc&code_verifier=def", "sig=[redacted]&code_verifier=[redacted]"},
      {"proxy http://user:pw@proxy.example:8080/x", "proxy http://[redacted]@proxy.example:8080/x"},
      {"Incorrect API key provided: sk-proj-AbCdEfGh1234567890xyz.", "Incorrect API key provided: [redacted]."},
      {"key AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI is invalid", "key [redacted] is invalid"},
      {"AKIAIOSFODNN7EXAMPLE", "[redacted]"},
      {"hf_abcdefghijklmnopqrstuvwxyz012345", "[redacted]"},
      // Auth-params after a scheme, each read by its name.
      {"Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
       "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=[redacted]"},
      {"sent Bearer token=abc123def, refused", "sent Bearer token=[redacted], refused"},
      // After a key's name a short identifier keeps, but a word and digits in small letters is what
      // a person picks for a password: it goes.
      {"api_key: hunter2 was refused", "api_key: [redacted] was refused"},
      {"token: abc123 expired", "token: [redacted] expired"},
      {"publicKey: abc1 unknown", "publicKey: [redacted] unknown"},
      {"Invalid key: hunter2", "Invalid key: [redacted]"},
      {"api_key: Hunter2", "api_key: [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
}

TEST(RedactCredentials, KeepsIdsHashesPathsAndWordsThatTellTheUserWhy) {
  for (std::string_view text : {
           "(Please include the request ID req_0f9e8d7c6b5a49382716a5b4c3d2e1f0 in your message.)",
           "Item with id 'rs_68a5f0d1c3e08190b2a4c6e8f0a1b2c30d1e2f3a4b5c6d7e' not found.",
           "Previous response with id 'resp_68a5f0d1c3e08190b2a4c6e8f0a1b2c30d1e2f3a4b5c6d7e' not found.",
           "error loading model: "
           "/home/u/.models/blobs/sha256-6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa",
           "The folder "
           "AAMkAGVmMDEzMTM4LTZmYWUtNDdkNC1hMDZiLTU1OGY5OTZhYmY4OABGAAAAAAAiQ8W967B7TKBjgx9rVEURBwAiIsqMbYjsT5e-"
           "T7KzowPTAAAAAAEMAAAiIsqMbYjsT5e-T7KzowPTAAAYbvZDAAA= was not found",
           "Drive b!-RIj2DuyvEyV1T4NlOaMHk8XkS_I8MdFlUCq1BlcjgmhRfAj3-Z8RY2VpuvV_tpd is read-only",
           "This model's maximum context length is 128000 tokens. However, your messages resulted in 130503 "
           "tokens. Please reduce the length of the messages.",
           "refresh 8xLOxBtZp8sA7bR2nQ9kF3vH6mJ1cW4tY0uI5oP/Zx+Qa== end",
           "hex 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
           "The model `meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8` does not exist",
           "model: claude-3-5-sonnet-20241022-v2",
           "ErrorAccessDenied: Access is denied. Check credentials and try again.",
           "request-id 5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a",
           "GET /me/mailFolders/inbox/messages2024?$top=10&$skiptoken=abc",
           "monkey=banana, turkey: stuffed, max_tokens=4096, token_type: bearer",
           "internationalization_and_localization_settings",
           "task-sk-abcdefghijklmnopqrstuvwxyz is a name, not a key",
           "see https://api.example/v1/models?limit=2 for the list",
           "basic",
           "Bearer",
       })
    EXPECT_EQ(redact_credentials(text), text);
}

// Messages built as the services build theirs, each with a word after a mark the rules know: the
// word tells why, and is no credential.
TEST(RedactCredentials, KeepsEveryWordAfterAMarkThatIsNoCredential) {
  for (std::string_view text : {
           "Basic authentication is disabled for this tenant; use modern authentication.",
           "Missing required key: model",
           "Unexpected token: '}' at position 45",
           "Invalid token: signature verification failed",
           R"(Invalid filter clause: {"key": "subject"} is not supported)",
           R"(Invalid filter clause: {\"key\": \"subject\"})",
           "A Bearer token required by this API was not sent",
           "Bearer token missing; Basic auth is not allowed",
           "password: must be at least 8 characters",
           "Invalid orderby key: createdDateTime",
           "sort key: received_date_time is not indexed",
           "The deployment sk-finetune-llama3-8b-instruct-v2 does not exist",
           "Model sk_classifier_distilbert_base_v1 is loading",
           "token_count=5, the password policy, max_tokens: 5",
           "see http://localhost:8080/v1/models and write to admin@contoso.example",
           "Authorization: header missing or malformed",
           "Authorization: Bearer",
           R"("Authorization": "required")",
           "x-api-key: missing",
           "Ocp-Apim-Subscription-Key: header required",
           "apiKey: required; api_key: invalid; api-key: expired",
           R"({"clientSecret": "required", "refreshToken": "expired", "sessionToken": "revoked"})",
           "secretAccessKey: invalid; AccountKey: not set; SharedAccessKey: unknown",
           "SharedAccessSignature: expired; Pwd: too short; Password: too weak",
           "signature: invalid; secret: not found; passwd: empty; sig: unknown",
           "client_secret: expired (AADSTS7000222)",
           "refresh_token: has been revoked",
           "monkey=banana, turkey: stuffed, keyboard: missing, tokenizer: tiktoken2",
           "key: and token: and secret: are names",
           "token: 130503 tokens, key: 45",
           "access_token: Bearer",
           "Invalid key: MicrosoftGraphUserProfilePhotoAttachment",
           "sk-no-key-required is the placeholder",
           "Access is denied. Check credentials and try again.",
           // A challenge's parameters, their values kept.
           R"(WWW-Authenticate: Bearer realm="", error="invalid_token", error_description="The access token expired")",
           R"(Bearer realm="graph", error="insufficient_scope", scope="Mail.Read User.Read" was sent back)",
           R"(WWW-Authenticate: Basic realm="api", charset="UTF-8")",
           "WWW-Authenticate: Basic realm=api2",
           // Cursors hold continuation ids, no credentials.
           "Invalid skipToken: 'RFNwdAIAAQAAABg6MTIzNDU2Nzg5MDEyMzQ1Njc4OTA' for this query",
           "GET /v1/files?pageSize=10&pageToken=CiAKGjBpNDd2Nmp2Zml2cXRwYjBpOXA2 failed",
           "page_token=7a9c3e1f2b4d6a8c0e is stale; nextToken: AAMA-EFRSURBSGl4Ym9 expired",
           R"({"continuationToken": "+RID:~Bb0TAJ8kLwABAAAAAAAAAA==#RT:1", "nextPageToken": "CAUQAA2"})",
           "syncToken=s4f8a1b2c3d; deltaToken: d9e8f7a6b5c4; cursor: c1d2e3f4a5b6 are out of date",
           // A URL after a mark keeps all but its user information and credential-named query values.
           "Key: https://kv-prod.vault.azure.net/keys/signing-key/4f1c9a2b7e3d4c5f8a6b0d1e2f3a4b5c is disabled",
           R"({"key": "https://kv-prod.vault.azure.net/keys/signing-key/4f1c9a2b7e3d", "n": 1})",
           "token: https://login.example/oauth2/v2.0/token?tenant=t1 was unreachable",
           // A short identifier after the name of a key a machine makes.
           "Unsupported signature: HS256",
           "signature: RS256 is not allowed; use ES384",
           "Invalid key: gpt-4o-mini",
           "Unknown model key: claude-3-5-haiku-20241022, try llama3.1:8b",
           // A type's or a package's name after a key's name, its abbreviations with no vowel.
           "token: 'System.IdentityModel.Tokens.Jwt.JwtSecurityToken' is not valid",
           "key: 'System.Security.Cryptography.Xml.SignedXml' could not be loaded",
           "Invalid token: System.Net.Http.HttpRequestException was thrown",
           "token: org.springframework.security.oauth2.jwt.JwtDecoder failed.",
           // An address or a resource's name after a mark: in brackets, a host's with no scheme, an
           // ARN, a URN, as an Authorization header's value.
           "key: (https://kv-prod.vault.azure.net/keys/signing-key/4f1c9a2b7e3d) is disabled",
           "Key: kv-prod.vault.azure.net/keys/signing-key/4f1c9a2b7e3d is disabled",
           "token: login.microsoftonline.com/72f988bf-86f1-41af-91ab-2d7cd011db47/oauth2/v2.0/token failed",
           "key: arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab is disabled",
           "Authorization: https://login.example/t1/oauth2/authorize refused",
           // A challenge's auth-params by their names: "authorization" there names the server.
           R"(Bearer authorization="https://login.windows.net/72f988bf-86f1-41af", resource="00000003-0000-c000")",
           R"(Bearer authorization="https://login.microsoftonline.com/common/4f1c9a2b", error="invalid_token")",
           // A lock's token names the lock (WebDAV), no credential.
           "Lock token: opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a0c91e6be4",
           "lock token: urn:uuid:e71d4fae-5dec-22d6-fea5-00a0c91e6be4 is held by another owner",
           // Model names of any shape after a key's name.
           "Invalid key: qwen3-235b-a22b",
           "Unknown model key: gpt4o-mini",
           "key: mixtral-8x7b-32768 not found",
           "model key: meta-llama/Llama-3.1-8B-Instruct is not served",
           "key: command-r7b-12-2024 not found",
           "model key: accounts/fireworks/models/llama-v3-70b-instruct",
           // A plan's or a tier's name after "Basic".
           "The plan 'Basic B1' does not allow this",
           "Basic B2 tier: scale up to Standard S1",
           "SKU: Basic B3.",
           // A URL's user name with no password.
           "git clone ssh://git@github.com/acme/tools.git failed",
           "fetch https://deploy@gitlab.example/acme/repo.git failed",
           "push to ssh://git@ssh.dev.azure.com/v3/org/project/repo refused",
       })
    EXPECT_EQ(redact_credentials(text), text);
}

// A credential under each common spelling of its name, in the forms messages show them.
TEST(RedactCredentials, TakesOutACredentialUnderEverySpellingOfItsName) {
  constexpr std::string_view kValue = "Zq8rT2vX9kLm4PaB";
  const std::string v(kValue);
  for (std::string text : {
           "client_secret=" + v,
           "clientSecret: " + v,
           R"({"clientSecret": ")" + v + R"("})",
           R"({"refreshToken":")" + v + R"("})",
           R"({"sessionToken": ")" + v + R"(", "n": 1})",
           R"({"secretAccessKey": ")" + v + R"("})",
           R"({\"ClientSecret\":\")" + v + R"(\"})",
           "AccountName=acct;AccountKey=" + v + ";EndpointSuffix=core.windows.net",
           "Endpoint=sb://ns.example/;SharedAccessKeyName=root;SharedAccessKey=" + v,
           "SharedAccessSignature=" + v + "; expired",
           "apiKey: " + v,
           "api-key: " + v,
           "X-Api-Key: " + v,
           "Ocp-Apim-Subscription-Key: " + v,
           "Authorization: Token " + v,
           "Authorization: Digest " + v,
           "Authorization: Bearer " + v,
           "Authorization: " + v,
           R"("Authorization": "Bearer )" + v + R"(")",
           "proxy-authorization: Basic " + v,
           "db.password=" + v,
           "AWS_SECRET_ACCESS_KEY=" + v,
           "accesstoken=" + v,
           "APIKEY: " + v,
       }) {
    std::string want = text;
    want.replace(want.find(v), v.size(), kRedacted);
    EXPECT_EQ(redact_credentials(text), want) << text;
  }
  // In a query or a connection string, and in a URL's user information, a named value is a value
  // whatever it looks like.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"GET /token?client_id=app&client_secret=hunter&x=1", "GET /token?client_id=app&client_secret=[redacted]&x=1"},
      {"https://h.example/p?key=subject", "https://h.example/p?key=[redacted]"},
      {"Server=db;User Id=u;Password=hunter;", "Server=db;User Id=u;Password=[redacted];"},
      {"Server=db;Uid=u;Pwd=secret;", "Server=db;Uid=u;Pwd=[redacted];"},
      {"https://admin:password@db.example/x", "https://[redacted]@db.example/x"},
      // What follows a mark that could be a credential: letters and digits, base64's signs, a long
      // run that is no word.
      {"password: hunter2", "password: [redacted]"},
      {"Bearer dXNlcjpwYXNz", "Bearer [redacted]"},
      {"Basic YWxhZGRpbjpvcGVu+c2VzYW1l==", "Basic [redacted]"},
      {"token: kqzvxbtrwplmnd", "token: [redacted]"},
      {"key: 1234567890123456", "key: [redacted]"},
      {"secret: QwErTyUiOpAsDfGh", "secret: [redacted]"},
      {R"({"password": "correct horse 9battery"})", R"({"password": "[redacted]"})"},
      {"key sk-proj-AbCdEfGh1234567890xyz is invalid", "key [redacted] is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
}

// The spellings a credential still had to itself: an Authorization header's credentials with no
// scheme, Digest's response, blanks round '=', a name's words in any case, a passphrase,
// credentials, a cookie, and a URL's user information holding any sign. Each with a random key, a
// hex key, an AWS secret and a short password, and an ordinary word after it that stays.
TEST(RedactCredentials, TakesOutACredentialUnderItsLastSpellings) {
  const std::string values[] = {"Zq8rT2vX9kLm4PaBc7Wd3Yn6Hs1Fj5Gk", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b",
                                "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "hunter2"};
  // Each spelling, "{}" standing for the value.
  const std::string_view spellings[] = {
      "Authorization: {} was sent",
      "proxy-authorization: {} was sent",
      R"("Authorization": "{}" was sent)",
      R"(Authorization: Digest username="Mufasa", realm="api", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(uri="/dir/index.html", response="{}", opaque="5ccc069c403ebaf9f0171e9517f40e41" was refused)",
      "Authorization: Digest username=Mufasa, response={}, qop=auth was refused",
      "aws_secret_access_key = {} was rotated",
      "aws_secret_access_key ={} was rotated",
      "AWS_SECRET_ACCESS_KEY= {} was rotated",
      "PassWord: {} expired",
      "PASSWORD: {} expired",
      "passWord={} expired",
      "pass_word : {} expired",
      "passphrase: {} rejected",
      "PassPhrase={} rejected",
      "credentials: {} rejected",
      R"({"credentials": "{}", "then": "stays"})",
      "Cookie: session={} expired",
      "Cookie: session={}; theme=dark",
      "Set-Cookie: session={}; Path=/; HttpOnly",
      // Every cookie of a Set-Cookie list joined by ',', its attributes kept (Expires holds a ',').
      "Set-Cookie: id={}; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT, session={}; Secure; HttpOnly, lang={}",
      "set-cookie: a={}; Max-Age=3600,b={}; SameSite=Lax",
      R"({"set-cookie": "sid={}; Path=/, csrf={}; Secure", "n": 1})",
      // An authorization code in a redirect's query or a token request's body, a device code.
      "GET /callback?code={}&state=af0ifjsldkj was refused",
      "redirected to https://app.example/cb?state=s1&code={} then failed",
      "grant_type=authorization_code&code={}&redirect_uri=https%3A%2F%2Fapp.example%2Fcb",
      "code={}&grant_type=authorization_code",
      R"({"device_code": "{}", "user_code": "WDJB-MJHT", "interval": 5})",
      "grant_type=urn:ietf:params:oauth:grant-type:device_code&device_code={}&client_id=app",
      "deviceCode: {} expired",
      // A PEM private key block with no name before it, its lines raw or escaped in JSON.
      "key file: -----BEGIN RSA PRIVATE KEY-----\n{}\n-----END RSA PRIVATE KEY----- was rejected",
      R"({"pem": "-----BEGIN EC PRIVATE KEY-----\n{}\n-----END EC PRIVATE KEY-----\n", "n": 1})",
      "-----BEGIN OPENSSH PRIVATE KEY-----\r\n{}\r\n-----END OPENSSH PRIVATE KEY-----",
      "got -----BEGIN ENCRYPTED PRIVATE KEY----- {} -----END ENCRYPTED PRIVATE KEY----- from the vault",
  };
  for (std::string_view spelling : spellings) {
    for (const std::string& v : values) {
      std::string text, want;
      for (std::size_t from = 0;;) {
        const std::size_t at = spelling.find("{}", from);
        text += spelling.substr(from, at - from);
        want += spelling.substr(from, at - from);
        if (at == std::string_view::npos) break;
        text += v;
        want += kRedacted;
        from = at + 2;
      }
      EXPECT_EQ(redact_credentials(text), want) << text;
      EXPECT_EQ(redact_credentials_head(text, 300, {}).text, want) << text;
    }
  }
  // A URL's user information to its '@', whatever signs the password holds (percent-encoded where
  // a URL must encode them).
  for (const std::string& v : {values[0], values[1], percent_encode(values[2]), values[3], std::string("Tr0ub4dor&3"),
                               std::string("p@ss:w;rd!$'()*+,=")}) {
    const std::string text = "GET https://u:" + v + "@host.example/v1/models failed";
    EXPECT_EQ(redact_credentials(text), "GET https://[redacted]@host.example/v1/models failed") << text;
  }
}

// A password after its name is read to the end of its value, whatever signs it holds: a quoted
// one to its closing quote, an unquoted one to the next blank, but what closes the text holding it
// (a quote, a bracket, JSON's escape) and a sentence's full stop or comma.
TEST(RedactCredentials, TakesOutAPasswordToTheEndOfItsValue) {
  const std::string values[] = {"pass;word1", "abc#123",    "P@ss;w0rd",  "Tr0ub4dor&3", "h#nter&2;x",
                                "Pass;Word",  "p@ss(w0rd)", "s3cr3t,pw!", "a&b;c#d1"};
  const std::string_view spellings[] = {
      "password: {} was rejected",
      "PassWord={} was rejected",
      "Password = {} was rejected",
      "passwd:{}\nnext line",
      "pwd: {}.",
      "(password: {}) failed",
      "passphrase: {}, then retry",
      R"({"message": "password: {} is wrong", "n": 1})",
      R"({"message": "password={}"})",
      R"({"error": "invalid password: {}\nsee the log"})",
      "db.password: {}",
  };
  for (std::string_view spelling : spellings) {
    for (const std::string& v : values) {
      const std::size_t at = spelling.find("{}");
      const std::string text = std::string(spelling.substr(0, at)) + v + std::string(spelling.substr(at + 2));
      const std::string want =
          std::string(spelling.substr(0, at)) + std::string(kRedacted) + std::string(spelling.substr(at + 2));
      EXPECT_EQ(redact_credentials(text), want) << text;
      EXPECT_EQ(redact_credentials_head(text, 300, {}).text, want) << text;
    }
  }
  // '&' and ';' end it only in a query, a form body or a connection string, where the next member
  // follows and is kept; a '&' in a connection string and a ';' in a form's value are the value's.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"Server=h;Password=Tr0ub4dor&3;Database=d", "Server=h;Password=[redacted];Database=d"},
      {"Server=h;User ID=u;Password=P@ss&w0rd;Initial Catalog=d",
       "Server=h;User ID=u;Password=[redacted];Initial Catalog=d"},
      {"username=u&password=Tr0ub4dor;3&grant_type=password", "username=u&password=[redacted]&grant_type=password"},
      {"GET /login?user=a&password=abc;def&next=1 failed", "GET /login?user=a&password=[redacted]&next=1 failed"},
      {"GET /login?user=a&password=P@ss;w0rd#top failed", "GET /login?user=a&password=[redacted]#top failed"},
      {"Password=pass;word1", "Password=[redacted]"},
      {"password=Tr0ub4dor&3", "password=[redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
    EXPECT_EQ(redact_credentials_head(c.text, 300, {}).text, c.want) << c.text;
  }
}

// A password read to the end of its value stops where another named value begins, whatever joins
// them, so that the next one is read by its own name (and a challenge's "authorization" that is no
// address is judged as a key).
TEST(RedactCredentials, APasswordEndsWhereAnotherNamedValueBegins) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"password: x1&signature= wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "password: [redacted]&signature= [redacted]"},
      {R"(pwd= hunter2"password": "Zq8rT2vX9kLm4PaB")", R"(pwd= [redacted]"password": "[redacted]")"},
      {"Pwd = abc#123'clientSecret = 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b",
       "Pwd = [redacted]'clientSecret = [redacted]"},
      {"secret: llama3.1:8b", "secret: [redacted]"},
      {"WWW-Authenticate: Bearer authorization=hunter2", "WWW-Authenticate: Bearer authorization=[redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
    EXPECT_EQ(redact_credentials_head(c.text, 300, {}).text, c.want) << c.text;
  }
}

// The key prefixes their issuers document, of the providers the catalogue names and the services
// the runtime talks to, each with a random key after it.
TEST(RedactCredentials, TakesOutAKeyByItsIssuersPrefix) {
  const std::string key = "Zq8rT2vX9kLm4PaBc7Wd3Yn6Hs1Fj5Gk";
  for (const std::string& shown : {
           "xai-" + key,
           "pplx-" + key,
           "nvapi-" + key,
           "csk-" + key,
           "SG." + key.substr(0, 22) + "." + key + "Qw3rTy9UiOp",
           "fw_" + key,
           "GOCSPX-" + key.substr(0, 28),
           "xapp-1-A0123456789-0123456789012-" + key,
           "tgp_v1_" + key,
       }) {
    for (const std::string& text :
         {"Incorrect API key provided: " + shown + ". Retry", "the gateway refused " + shown + " (401)"}) {
      std::string want = text;
      want.replace(want.find(shown), shown.size(), kRedacted);
      EXPECT_EQ(redact_credentials(text), want) << text;
    }
  }
}

// An AWS secret access key beside its access key id, with no name before it, in the shapes a
// credentials file, a shell or a JSON text show them.
TEST(RedactCredentials, TakesOutAnAwsSecretBesideItsKeyId) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "[redacted] [redacted]"},
      {"keys: AKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY,https://console.example",
       "keys: [redacted],[redacted],https://console.example"},
      {"ASIAY34FZKBOKMUTVV7A:Jx9+lR7q0Vd2mZk4Nc8Wb1Ys5Tp3Hg6Fa0Ue2Lq7 expired", "[redacted]:[redacted] expired"},
      {R"(["AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"])", R"(["[redacted]", "[redacted]"])"},
      {"AKIAIOSFODNN7EXAMPLE\twJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\tadmin", "[redacted]\t[redacted]\tadmin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
    EXPECT_EQ(redact_credentials_head(c.text, 300, {}).text, c.want) << c.text;
  }
  // Only a run of 40 stands for the secret: the words after an id stay.
  const std::string_view kept = "AKIAIOSFODNN7EXAMPLE is the key id of the deployment role, with its rotation policy";
  EXPECT_EQ(redact_credentials(kept), "[redacted] is the key id of the deployment role, with its rotation policy");
}

// A PEM private key block goes wherever it stands: whole, cut short where an error's excerpt ends,
// and from a head that stops inside it; a public key, a certificate and the words of a message
// naming the block stay.
TEST(RedactCredentials, TakesOutAPrivateKeyBlockWhereverItStands) {
  std::string body;
  for (int line = 0; line < 40; ++line)
    body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" + std::to_string(line) + "\n";
  const std::string block = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
  EXPECT_EQ(redact_credentials("loaded " + block + "and then failed"),
            "loaded -----BEGIN PRIVATE KEY-----\n[redacted]\n-----END PRIVATE KEY-----\nand then failed");
  // Cut short: what follows the armour goes to the end.
  const std::string cut = "could not parse -----BEGIN RSA PRIVATE KEY-----\n" + body.substr(0, 150);
  EXPECT_EQ(redact_credentials(cut), "could not parse -----BEGIN RSA PRIVATE KEY-----\n[redacted]");
  // A head that stops inside the block shows none of it.
  const RedactedHead head = redact_credentials_head("key: " + block + " tail", 120, {});
  EXPECT_EQ(head.text, "key: -----BEGIN PRIVATE KEY-----\n[redacted]\n-----END PRIVATE KEY-----\n tail");
  for (std::string_view text : {
           "-----BEGIN PRIVATE KEY----- is missing from the file",
           "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo\n-----END "
           "PUBLIC KEY-----",
           "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n-----END "
           "CERTIFICATE-----",
       })
    EXPECT_EQ(redact_credentials(text), text);
}

// "code" names a credential only in a URL's query or a form body: a service's error code, a status
// and a code in a sentence stay.
TEST(RedactCredentials, ACodeIsACredentialOnlyInAQueryOrAFormBody) {
  EXPECT_EQ(redact_credentials("GET /cb?code=SplxlOBeZQQYbYS6WxSbIA&state=xyz"), "GET /cb?code=[redacted]&state=xyz");
  for (std::string_view text : {
           R"({"error": {"code": "AADSTS7000222", "message": "The provided client secret keys are expired."}})",
           "error code=E11000, status code: 429",
           R"({"code": 400, "message": "code: invalid_request"})",
       })
    EXPECT_EQ(redact_credentials(text), text);
}

// A model's name of any shape after a key's name keeps, but a key made of short groups turning
// between letters and digits with no word among them still goes: what the names' rule lets through
// is no key's shape.
TEST(RedactCredentials, AKeyInGroupsIsNoModelsName) {
  for (std::string_view text : {"key: 7VRQ2-HXJ8K-MK9Q2-TTXWB-QH4FD", "key: 7vrq2-hxj8k-mk9q2", "api_key: ab1c-de2f",
                                "token: x9Yz-1bC2-dE3f", "api_key: XloP_KK_-O4I", "key: AIzamf4-XH4LC-erodKNRu7"})
    EXPECT_EQ(redact_credentials(text).find('-'), std::string::npos) << text;
  EXPECT_EQ(redact_credentials("model key: qwen/qwen3-30b-a3b"), "model key: qwen/qwen3-30b-a3b");
}

// A value judged no credential is passed over by the scan only when nothing in it or its name could
// begin a mark: a key, a scheme, a named value or an armour inside one is still read.
TEST(RedactCredentials, AMarkInsideAValueKeptIsStillRead) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"key: models/sk-abcdefghijklmnopqrst", "key: models/[redacted]"},
      {"key: models.AKIAIOSFODNN7EXAMPLE", "key: models.[redacted]"},
      {"key: token:abc123", "key: token:[redacted]"},
      {"sk-Zq8rT2vX9kLm4PaBc7Wd3Yn6Hs1Fj5Gk.key: expired", "[redacted]: expired"},
      {"token: x-Bearer abc123def", "token: x-Bearer [redacted]"},
      {"password: expired-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
       "-----END PRIVATE KEY-----",
       "password: expired-----BEGIN PRIVATE KEY-----\n[redacted]\n-----END PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
    EXPECT_EQ(redact_credentials_head(c.text, 300, {}).text, c.want) << c.text;
  }
}

TEST(RedactCredentials, ARedactedTextStaysAsItIs) {
  const std::string once = redact_credentials("Bearer " + std::string(kJwt) + " token=x1");
  EXPECT_EQ(once, "Bearer [redacted] token=[redacted]");
  EXPECT_EQ(redact_credentials(once), once);
  // So does one that an earlier mask marked in capitals.
  const std::string capitals = R"(Bearer [REDACTED] token=[REDACTED] "api_key": "[REDACTED]")";
  EXPECT_EQ(redact_credentials(capitals), capitals);
}

TEST(RedactCredentials, AHeadsLastWordIsJudgedAsOneThatGoesOn) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"token eyJhbGciOiJSUzI1NiIsInR5cCI6", "token [redacted]"},
      {"token " + std::string(kJwt.substr(0, 50)), "token [redacted]"},
      {"key sk-proj-AbC", "key [redacted]"},
      {"via https://user:pa", "via https://[redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.text, {}, TextEnd::head), c.want) << c.text;
    // The same words ending a whole text are no credential.
    EXPECT_EQ(redact_credentials(c.text), c.text) << c.text;
  }
}

std::string flat(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' && (out.empty() || out.back() == ' '))) out.push_back(c);
  return out;
}

TEST(RedactCredentialsHead, GivesTheWholeTextsResultFromAHead) {
  const std::string_view secrets[] = {kSecret, "abcd"};
  const std::string filler = "word ";
  std::vector<std::string> texts;
  for (std::size_t n : {0, 10, 59, 60, 61, 200}) {
    std::string t;
    for (std::size_t k = 0; k < n; ++k) t += filler;
    texts.push_back(t + "Bearer abc " + std::string(kSecret) + " end");
  }
  // A secret that stands a little past the characters asked for, after one whose mark is longer.
  texts.push_back("abcd " + std::string(285, 'w') + std::string(kSecret) + " end");
  // Blanks that fold away and long secrets taken out shrink a head below what is asked for.
  texts.push_back(std::string(5000, ' ') + "after the blanks " + std::string(kSecret));
  std::string many;
  for (int k = 0; k < 400; ++k) many += std::string(kSecret);
  texts.push_back(many + " tail");
  // What shrinks as it is read, taken out in pieces read one after another: one long named value,
  // many marks, many runs each taken out, the call's secret echoed, each with words after it.
  texts.push_back(R"({"password": ")" + std::string(60000, 'k') + R"(9"} and the words after it)");
  texts.push_back("password: " + std::string(20000, 'Q') + "7 then the rest");
  std::string jwts, marks, echoes, mixed;
  for (int k = 0; k < 300; ++k) jwts += std::string(kJwt) + " ";
  for (int k = 0; k < 3000; ++k) marks += "[redacted]";
  for (int k = 0; k < 40; ++k) echoes += std::string(kSecret) + "-" + std::string(kSecret) + " ";
  for (int k = 0; k < 200; ++k)
    mixed += "token=x" + std::to_string(k) + " Bearer " + std::string(kJwt) + " w" + (k % 7 ? " " : "\t\t");
  for (const std::string& body : {jwts, marks, echoes, mixed}) texts.push_back(body + " the words after them");
  // Letters outside ASCII beside and inside the runs that are read eight bytes at a time.
  std::string accented;
  for (int k = 0; k < 120; ++k)
    accented += "caf\u00e9_token=abc\u00e9" + std::to_string(k) + " " + std::string(kSecret) + "\u00fc\u00fc ";
  texts.push_back(accented);
  // Long runs of base64url characters, passed over but near their ends: a mark standing at a run's
  // end, a named value or an escaped secret just after one, a value that is one, and blanks that
  // fold away after a stretch the preparation left as it was.
  const std::string run(3000, 'A');
  texts.push_back("id " + run + "-Bearer abc123def456 and words");
  texts.push_back("id " + run + "+api_key=hunter2x9 and words");
  texts.push_back("id " + run + "-" + run + "%2F" + std::string(kSecret) + " end");
  texts.push_back("secret=" + run + "q1 then the words");
  texts.push_back("id " + run + "." + run + "://user:pw1@host words");
  texts.push_back("word " + run + "   " + std::string(kSecret) + "  after");
  // A list read by its names (a Cookie header's cookies, each value a credential) longer than a
  // round settles: its members past the first round are still read as its own.
  std::string cookies = "Cookie: ";
  for (int k = 0; k < 10; ++k) cookies += "c" + std::to_string(k) + "=" + std::string(600, 'v') + "; ";
  texts.push_back(cookies + "session=hunter2 and the words after it");
  for (const auto& t : texts) {
    const std::string whole = redact_credentials(flat(t), secrets);
    const RedactedHead head = redact_credentials_head(t, 300, secrets, [](std::string_view h) { return flat(h); });
    const std::size_t keep = chars_prefix_size(whole, 300);
    EXPECT_EQ(head.text, whole.substr(0, keep)) << t.size();
    EXPECT_EQ(head.cut, keep < whole.size()) << t.size();
  }
  EXPECT_EQ(redact_credentials_head("short", 300, secrets).text, "short");
  EXPECT_FALSE(redact_credentials_head("short", 300, secrets).cut);
}

// A long run of base64url characters is passed over for marks but near its end: what follows it
// is still read, whole and from a head.
TEST(RedactCredentialsHead, AMarkAtTheEndOfALongRunIsRead) {
  const std::string run(3000, 'A');
  const struct {
    std::string text, gone, kept;
  } cases[] = {
      {"id " + run + "-Bearer abc123def456 and words", "abc123def456", "-Bearer [redacted] and words"},
      {"id " + run + "+api_key=hunter2x9 and words", "hunter2x9", "+api_key=[redacted] and words"},
      {"id " + run + "." + run + "://user:pw1@host words", "pw1", "://[redacted]@host words"},
      {"id " + run + "-" + run + "-Basic dXNlcjpwYXNz+Q== end", "dXNlcjpwYXNz", "-Basic [redacted] end"},
  };
  for (const auto& c : cases) {
    const std::string whole = redact_credentials(c.text);
    EXPECT_EQ(whole.find(c.gone), std::string::npos) << c.kept;
    EXPECT_NE(whole.find(c.kept), std::string::npos) << c.kept;
    // From inside the run, so that what follows it is within the characters shown.
    const std::string tail = c.text.substr(c.text.find(c.gone) - 200);
    const std::string head = redact_credentials_head(tail, 300, {}).text;
    EXPECT_EQ(head.find(c.gone), std::string::npos) << c.kept;
    EXPECT_NE(head.find(c.kept), std::string::npos) << c.kept;
  }
}

TEST(RedactCredentialsHead, NoPieceOfASecretCrossingTheCutIsShown) {
  // At every alignment of the secret's copies against the head's end, in each form a long run of
  // them may take, no 12 of the secret's characters are shown.
  const std::string s = "q7W2x9Lk4Rm8Tz3Vb6Nc1Hd5Jf0Gs";
  const std::string_view secrets[] = {s};
  const std::string forms[] = {s, json_escaped_all(s), base64_encode(s)};
  for (const std::string& form : forms) {
    std::string copies;
    while (copies.size() < 12000) copies += form + " ";
    for (std::size_t shift = 0; shift < form.size() + 1; ++shift) {
      const std::string text = std::string(shift, 'x') + " " + copies;
      const RedactedHead head = redact_credentials_head(text, 300, secrets);
      ASSERT_TRUE(head.cut);
      for (std::size_t p = 0; p + kSecretPiece <= s.size(); ++p)
        ASSERT_EQ(head.text.find(s.substr(p, kSecretPiece)), std::string::npos) << shift << " " << form;
      ASSERT_EQ(head.text.find(base64_encode(s).substr(0, 16)), std::string::npos) << shift;
    }
  }
}

}  // namespace
}  // namespace gax_base

// OpenRouter keys from the environment and the secret store (in memory here), the curated rows
// and the gateway aliases, and the gateway's not-configured observation with its file.
#include "gax_inference/engine/openrouter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference::openrouter {
namespace openrouter_test {

using namespace std::chrono_literals;

// Reads in binary so that a check can speak of exact bytes, such as the absence of a final line
// feed. A file that cannot be opened yields empty text, not an error.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ----- Credentials -------------------------------------------------------------------------------

struct Keys {
  // Shared with the SecretStore built in credentials(), so a test can still add keys, make the
  // store fail or count its reads after the Credentials exist.
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::map<std::string, std::string> vars;

  // One environment serves both the Credentials and its SecretLookup, so the key variable and the
  // keychain service name come from the same map. Fill `vars` before the call, since the
  // environment is built here.
  Credentials credentials() {
    auto env = std::make_shared<const gax_home::MapEnv>(vars);
    auto lookup = std::make_shared<gax_secrets::SecretLookup>(
        gax_secrets::LookupSources{env, std::nullopt, gax_secrets::SecretStore(store), {}, {}});
    return Credentials(env, lookup);
  }
  // Must return void, as ASSERT_TRUE requires. A failed put marks the test as failed but leaves
  // only this helper; the test body goes on.
  void put(const std::string& service, const std::string& key, const std::string& value) {
    ASSERT_TRUE(store->put(gax_secrets::SecretRef(service, key), value));
  }
};

// One arrangement of the three key places and what a lookup must make of it. `want_key` and
// `want_source` are both set or both empty. An empty `pasted` or `oauth` means no stored entry,
// which differs from a stored blank such as "   ".
struct Case {
  const char* name;
  std::map<std::string, std::string> vars;
  std::optional<std::string> pasted;
  std::optional<std::pair<std::string, std::string>> oauth;  // service, value
  std::optional<std::string> want_key;
  std::optional<CredentialSource> want_source;
  int store_reads;  // asked of the store by the lookup
};

// Each row runs against a fresh store, so the read counts start from zero. The rows check that the
// order is environment, pasted, OAuth, that a blank value gives way to the next place, and that
// the winning value comes back untrimmed: " env-key " keeps its spaces.
TEST(OpenRouterCredentials, SourcesInOrder) {
  const Case cases[] = {
      {"environment first",
       {{"OPENROUTER_API_KEY", " env-key "}},
       "pasted",
       std::pair{"gax", "oauth"},
       " env-key ",
       CredentialSource::Environment,
       0},
      {"blank environment falls to the pasted key",
       {{"OPENROUTER_API_KEY", "  \t"}},
       "pasted-key",
       std::nullopt,
       "pasted-key",
       CredentialSource::PastedKey,
       1},
      {"blank pasted key falls to the OAuth key",
       {},
       "   ",
       std::pair{"gax", "oauth-key"},
       "oauth-key",
       CredentialSource::OAuthKey,
       2},
      {"OAuth key in the named service",
       {{"GAX_OPENROUTER_OAUTH_KEYCHAIN_SERVICE", "other"}},
       std::nullopt,
       std::pair{"other", "oauth-other"},
       "oauth-other",
       CredentialSource::OAuthKey,
       1},
      {"OAuth key of another service is not seen",
       {{"GAX_OPENROUTER_OAUTH_KEYCHAIN_SERVICE", "other"}},
       std::nullopt,
       std::pair{"gax", "oauth-gax"},
       std::nullopt,
       std::nullopt,
       1},
      {"an empty service name is a name",
       {{"GAX_OPENROUTER_OAUTH_KEYCHAIN_SERVICE", ""}},
       std::nullopt,
       std::pair{"", "oauth-empty"},
       "oauth-empty",
       CredentialSource::OAuthKey,
       1},
      {"nothing anywhere", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
  };
  // Resolving and refreshing part ways in the row with a pasted "   ": resolve_credential skips
  // the blank text and finds the OAuth key after two reads, while refresh_credential_source sees
  // only that an entry exists and names the pasted key.
  for (const auto& c : cases) {
    Keys k;
    k.vars = c.vars;
    if (c.pasted) k.put("gax", "OPENROUTER_API_KEY", *c.pasted);
    // The value goes under the service the row names, whatever the variable says. That is how a
    // key under "gax" stays unseen when the variable points at "other".
    if (c.oauth) k.put(c.oauth->first, "OPENROUTER_OAUTH_API_KEY", c.oauth->second);
    auto creds = k.credentials();
    // Seeds the hint with an outcome that most rows do not expect. If a lookup that finds nothing
    // left the hint alone, credential_source would still answer Environment in the last row and
    // the check below would fail.
    remember_openrouter_credential_source(CredentialSource::Environment);
    auto got = creds.resolve_credential();
    // Both places in one read of the store; a blank key found first costs the second.
    EXPECT_EQ(k.store->lookups(), c.store_reads) << c.name;
    EXPECT_EQ(got.has_value(), c.want_key.has_value()) << c.name;
    // A mismatch in presence is already reported above; the guard keeps an empty optional from
    // being dereferenced.
    if (got && c.want_key) {
      EXPECT_EQ(got->first, *c.want_key) << c.name;
      EXPECT_EQ(got->second, c.want_source) << c.name;
    }
    // The lookup leaves its outcome as the hint (cleared when nothing was found).
    EXPECT_EQ(creds.credential_source(), c.want_source) << c.name;
    // Presence alone agrees with the lookup, except that a stored key that is blank is present.
    EXPECT_EQ(creds.refresh_credential_source(), c.pasted && c.want_source != CredentialSource::Environment
                                                     ? std::optional(CredentialSource::PastedKey)
                                                     : c.want_source)
        << c.name;
  }
  // The hint belongs to the process, not to a Credentials object, so it is cleared here to keep it
  // from reaching the tests that run next.
  remember_openrouter_credential_source(std::nullopt);
}

// Follows the hint through its changes: unset, set by a refresh, then cleared by a lookup against
// a failing store. The order of the checks matters, since each one relies on the hint the previous
// step left.
TEST(OpenRouterCredentials, SourceIsTheHintUntilALookupRuns) {
  Keys k;
  k.put("gax", "OPENROUTER_API_KEY", "pasted");
  auto creds = k.credentials();
  remember_openrouter_credential_source(std::nullopt);
  EXPECT_EQ(creds.credential_source(), std::nullopt) << "the store is never read for the hint";
  // The three presence checks come before the refresh and look at one place each; only the pasted
  // key was stored.
  EXPECT_TRUE(creds.pasted_key_exists());
  EXPECT_FALSE(creds.oauth_key_exists());
  EXPECT_FALSE(creds.environment_key_exists());
  EXPECT_EQ(creds.refresh_credential_source(), CredentialSource::PastedKey);
  EXPECT_EQ(creds.credential_source(), CredentialSource::PastedKey);
  // A store that fails counts as absence.
  k.store->fail_with(gax_secrets::SecretError::unavailable("locked"));
  // The failure stays in force for the calls below, so both the lookup and the refresh meet it.
  // The lookup must also wipe the PastedKey hint that the earlier refresh left, which the next
  // check confirms.
  EXPECT_FALSE(creds.resolve_credential());
  EXPECT_EQ(creds.credential_source(), std::nullopt);
  EXPECT_EQ(creds.refresh_credential_source(), std::nullopt);
  EXPECT_EQ(creds.oauth_keychain_service(), "gax");
  EXPECT_EQ(label(CredentialSource::Environment), "env");
  EXPECT_EQ(label(CredentialSource::PastedKey), "pasted");
  EXPECT_EQ(label(CredentialSource::OAuthKey), "oauth");
  EXPECT_EQ(key_id(CredentialSource::Environment), "OPENROUTER_API_KEY:env");
  EXPECT_EQ(key_id(CredentialSource::PastedKey), "OPENROUTER_API_KEY:pasted");
  EXPECT_EQ(key_id(CredentialSource::OAuthKey), "OPENROUTER_API_KEY:oauth");
  remember_openrouter_credential_source(std::nullopt);
}

// ----- Curated rows ------------------------------------------------------------------------------

TEST(OpenRouterCurated, DirectRowsAndGatewayAliases) {
  // Two trailing slashes, so that a base trimmed of just one would show up in the endpoint and
  // authority checks below.
  const gax_home::MapEnv env(std::map<std::string, std::string>{{"TINDLOW_API_BASE", "https://maker.example.org//"}});
  const auto rows = curated_schemas(env, "https://default.example.org");
  // Twelve models give 12 direct rows and 11 aliases, as the last has no selector. Until then each
  // model takes two rows, so model n has its direct row at index 2(n - 1): the third at 4, the
  // eighth at 14, the twelfth at 22.
  ASSERT_EQ(rows.size(), 23u);

  const ModelSchema& direct = rows[0];
  EXPECT_EQ(direct.id, "openrouter/openai/gpt-5.4");
  EXPECT_EQ(direct.name, "openai/gpt-5.4");
  EXPECT_EQ(direct.provider, "openrouter");
  EXPECT_EQ(direct.family, "gpt-5.4");
  EXPECT_EQ(direct.version, "2026-07-22");
  EXPECT_EQ(direct.context_length, 1050000u);
  EXPECT_EQ(direct.max_output_tokens, 128000u);
  // These are vector comparisons, so the order of capabilities, parameters and tags is checked
  // along with their content.
  EXPECT_EQ(direct.capabilities, (std::vector<ModelCapability>{ModelCapability::Generate, ModelCapability::Code,
                                                               ModelCapability::Reasoning, ModelCapability::ToolUse,
                                                               ModelCapability::Summarize, ModelCapability::Vision}));
  EXPECT_EQ(direct.supported_params,
            (std::vector<GenerateParam>{GenerateParam::MaxTokens, GenerateParam::ResponseFormat,
                                        GenerateParam::ExtendedThinking}));
  EXPECT_EQ(direct.cost.input_per_mtok, 2.5);
  EXPECT_EQ(direct.cost.output_per_mtok, 15);
  EXPECT_EQ(direct.cost.cache_read_input_per_mtok, 0.25);
  // A price that is not given stays absent; it is not stored as zero, which would read as free.
  EXPECT_EQ(direct.cost.cache_write_input_per_mtok, std::nullopt);
  ASSERT_EQ(direct.cost.pricing_tiers.size(), 1u);
  EXPECT_EQ(direct.cost.pricing_tiers[0], (TokenPricingTier{272000, 5, 22.5, 0.5, std::nullopt}));
  EXPECT_EQ(direct.tags,
            (std::vector<std::string>{"builtin", "openrouter", "frontier", "personal-key", "openrouter-baseline"}));
  // get_if yields null when the row holds another kind of source, and the ASSERT then ends the
  // test before the pointer is used.
  const auto* api = std::get_if<source::RemoteApi>(&direct.source);
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->endpoint.ends_with("/api"));
  EXPECT_TRUE(api->endpoint.starts_with("https://"));
  EXPECT_EQ(api->api_key_env, "OPENROUTER_API_KEY");
  EXPECT_TRUE(api->api_key_envs.empty());
  EXPECT_EQ(api->protocol, ApiProtocol::OpenRouter);
  EXPECT_FALSE(direct.available);
  EXPECT_FALSE(openrouter::is_managed_gateway_schema(direct));

  const ModelSchema& alias = rows[1];
  EXPECT_EQ(alias.id, "tindlow/openrouter/frontier-general");
  EXPECT_EQ(alias.name, alias.id);
  EXPECT_EQ(alias.provider, "tindlow");
  EXPECT_EQ(alias.tags, (std::vector<std::string>{"builtin", "openrouter", "frontier", "tindlow", "managed"}));
  // The alias offers fewer parameters than its direct row, which also takes a response format and
  // extended thinking, yet its cost must be the same.
  EXPECT_EQ(alias.supported_params, std::vector<GenerateParam>{GenerateParam::MaxTokens});
  EXPECT_EQ(alias.cost, direct.cost);
  const auto* own = std::get_if<source::Proprietary>(&alias.source);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->endpoint, "https://maker.example.org");
  const auto* pkce = std::get_if<auth::OAuth2Pkce>(&own->auth);
  ASSERT_NE(pkce, nullptr);
  // The sign-in authority is the same trimmed base as the endpoint.
  // canonical_managed_gateway_selector refuses a row in which the two differ.
  EXPECT_EQ(pkce->authority, "https://maker.example.org");
  EXPECT_EQ(pkce->client_id, "tindlow-gax");
  // The {orgId} part stays in the row as a literal placeholder.
  EXPECT_EQ(own->protocol.chat_path, "/api/v1/orgs/{orgId}/inference/responses");
  EXPECT_TRUE(own->protocol.streaming);
  EXPECT_EQ(own->protocol.wire, ProprietaryWire::Responses);
  EXPECT_TRUE(openrouter::is_managed_gateway_schema(alias));

  // The eighth model stores multi_tool_call; the twelfth has no alias.
  EXPECT_EQ(rows[14].id, "openrouter/minimax/minimax-m2.5");
  EXPECT_EQ(rows[14].capabilities[4], ModelCapability::MultiToolCall);
  EXPECT_EQ(rows[22].id, "openrouter/moonshotai/kimi-k3");
  EXPECT_EQ(rows[21].id, "tindlow/openrouter/frontier-deep-next");
  // The third model's tier sets every price.
  EXPECT_EQ(rows[4].cost.pricing_tiers.at(0), (TokenPricingTier{200000, 4, 18, 0.4, 0.375}));

  // Without the variable (or with a blank one) the default base serves.
  const gax_home::MapEnv blank(std::map<std::string, std::string>{{"TINDLOW_API_BASE", "   "}});
  // The default base goes through the same trimming as the variable: its trailing slash is gone
  // from the endpoint.
  const auto defaulted = curated_schemas(blank, "https://default.example.org/");
  EXPECT_EQ(std::get<source::Proprietary>(defaulted[1].source).endpoint, "https://default.example.org");
}

// The first half checks the id alone: the selector must match whole and in the same case, so a
// longer one, a capitalised one and an empty one all fail. The second half starts from a good
// alias row and shows which edits stop it from counting as one.
TEST(OpenRouterCurated, AliasPredicates) {
  EXPECT_TRUE(is_curated_managed_gateway_alias("tindlow/openrouter/open-fast"));
  EXPECT_FALSE(is_curated_managed_gateway_alias("tindlow/openrouter/open-fastx"));
  EXPECT_FALSE(is_curated_managed_gateway_alias("tindlow/openrouter/Open-Fast"));
  EXPECT_FALSE(is_curated_managed_gateway_alias("tindlow/openrouter/"));
  EXPECT_FALSE(is_curated_managed_gateway_alias("openrouter/open-fast"));

  const gax_home::MapEnv env;
  const auto rows = curated_schemas(env, "https://maker.example.org");
  auto alias = rows[1];
  // The untouched row must pass first; otherwise the refusals below would prove nothing about the
  // edits.
  ASSERT_EQ(canonical_managed_gateway_selector(alias), alias.id);
  struct Change {
    const char* name;
    std::function<void(ModelSchema&)> edit;
  };
  const Change changes[] = {
      {"another provider", [](ModelSchema& r) { r.provider = "Tindlow"; }},
      {"another authority",
       [](ModelSchema& r) {
         // Only the authority changes, so it no longer agrees with the endpoint.
         std::get<auth::OAuth2Pkce>(std::get<source::Proprietary>(r.source).auth).authority = "https://x.example.org";
       }},
      {"scopes reordered",
       [](ModelSchema& r) {
         // The same two scopes in another order are refused: the list is compared in sequence, not
         // as a set.
         std::get<auth::OAuth2Pkce>(std::get<source::Proprietary>(r.source).auth).scopes = {"models:list",
                                                                                            "inference:invoke"};
       }},
      {"an extra header",
       [](ModelSchema& r) { std::get<source::Proprietary>(r.source).protocol.extra_headers.entries["x"] = "y"; }},
      {"not streaming", [](ModelSchema& r) { std::get<source::Proprietary>(r.source).protocol.streaming = false; }},
      {"an empty endpoint",
       [](ModelSchema& r) {
         // Both the endpoint and the authority are emptied so that they still agree with each
         // other. The refusal then has to come from the emptiness and not from a mismatch.
         auto& p = std::get<source::Proprietary>(r.source);
         p.endpoint.clear();
         std::get<auth::OAuth2Pkce>(p.auth).authority.clear();
       }},
  };
  for (const auto& c : changes) {
    // Edits a copy, so each change is judged on its own and not on top of the earlier ones.
    auto r = alias;
    c.edit(r);
    EXPECT_FALSE(canonical_managed_gateway_selector(r)) << c.name;
  }
  // Trailing slashes of the endpoint and authority do not matter.
  auto slashed = alias;
  // Only the endpoint gains a slash, so the two addresses differ as text and match only once
  // trimmed.
  std::get<source::Proprietary>(slashed.source).endpoint += "/";
  EXPECT_TRUE(canonical_managed_gateway_selector(slashed));
  // The gateway schema also needs its name and every one of its tags.
  auto renamed = alias;
  renamed.name = "other";
  EXPECT_FALSE(openrouter::is_managed_gateway_schema(renamed));
  auto untagged = alias;
  // Drops "managed", the last tag of the alias row; the other four are not enough.
  untagged.tags.pop_back();
  EXPECT_FALSE(openrouter::is_managed_gateway_schema(untagged));
}

// ----- Gateway observation -----------------------------------------------------------------------

TEST(GatewayDetail, RecognisedAnswers) {
  struct DetailCase {
    int status;
    const char* body;
    std::optional<std::string> want;
  };
  // The rows probe each edge. Statuses 500 and 599 count while 404 and 600 do not.
  // "_not_configured" is exactly the 15 characters needed, and "not_configured", at 14, lacks the
  // leading underscore. A blank message or one that is a number gives way to the code. An "error"
  // that is plain text, or a code outside the error object, is no match.
  const DetailCase cases[] = {
      {503, R"({"error":{"code":"upstream_not_configured","message":"  none set \n"}})", "none set"},
      {503,
       R"({"error":{"code":"upstream_not_configured","message":"no upstream for key sk-or-v1-0123456789abcdef0123"}})",
       "no upstream for key [redacted]"},
      {503, R"({"error":{"code":"upstream_not_configured","message":"   "}})", "upstream_not_configured"},
      {500, R"({"error":{"code":"_not_configured"}})", "_not_configured"},
      {599, R"({"error":{"code":"x_not_configured","message":5}})", "x_not_configured"},
      {404, R"({"error":{"code":"upstream_not_configured","message":"m"}})", std::nullopt},
      {600, R"({"error":{"code":"upstream_not_configured"}})", std::nullopt},
      {503, R"({"error":{"code":"not_configured"}})", std::nullopt},
      {503, R"({"error":{"code":"upstream_misconfigured"}})", std::nullopt},
      {503, R"({"error":"upstream_not_configured"})", std::nullopt},
      {503, R"({"code":"upstream_not_configured"})", std::nullopt},
      {503, "upstream_not_configured", std::nullopt},
  };
  // No secrets of the call are passed, so the key in the second row is taken out for its own
  // recognisable form.
  for (const auto& c : cases) EXPECT_EQ(gateway_unconfigured_detail(c.status, c.body, {}), c.want) << c.body;
}

// The gateway's words are read as every failed reply's fields are.
TEST(GatewayDetail, ShowsTheMessageAsAFailedRepliesField) {
  constexpr std::string_view kBearer = "tdl7Qm2vX9pLr4Kc8Wn3Zt6Hb1Jy5Fd";
  const std::string_view secrets[] = {kBearer};
  const auto detail = [&](std::string message) {
    return gateway_unconfigured_detail(
        503, R"({"error":{"code":"upstream_not_configured","message":")" + message + R"("}})", secrets);
  };
  EXPECT_EQ(detail("no upstream for Bearer " + std::string(kBearer) + " yet"), "no upstream for Bearer [redacted] yet");
  EXPECT_EQ(detail("none for " + std::string(kBearer)), "none for [redacted]");
  EXPECT_EQ(detail("none for \\\\u0074dl7Qm2vX9pLr4Kc8Wn3"), "none for [redacted]");
  // Controls (a terminal's escape, a line, DEL) as blanks.
  EXPECT_EQ(detail("red \\u001b[31m alert\\nnext\\u007f end"), "red [31m alert next end");
  // A long message is cut to 300 characters, the last the mark of the cut.
  const auto long_detail = detail(std::string(5000, 'm'));
  ASSERT_TRUE(long_detail);
  // The limit counts characters, not bytes: 299 letters and the one ellipsis make 300, though the
  // ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(*long_detail, std::string(299, 'm') + "\u2026");
  // A code is the gateway's text too.
  EXPECT_EQ(gateway_unconfigured_detail(503, R"({"error":{"code":")" + std::string(kBearer) + R"(_not_configured"}})",
                                        secrets),
            "[redacted]_not_configured");
}

// Time moves only when the manual clock is advanced, which lets the test stand exactly on either
// side of the 900 s limit. It follows one note from memory to the file, to a second observation,
// to its expiry and to its removal.
TEST(GatewayObservation, RemembersForNineHundredSeconds) {
  gax_testing::TempDir home;
  auto clock = gax_testing::ManualClock::make();
  GatewayObservation gateway(home.path(), clock);
  // This first question finds no file and settles the loaded state, so the later answers of
  // `gateway` come from memory.
  EXPECT_FALSE(gateway.gateway_unconfigured());

  // The model is a curated alias and an observation is given, so building the error also records
  // the note and writes the file.
  auto err = gateway_unconfigured_error(503, "no upstream", "tindlow/openrouter/open-fast", &gateway);
  EXPECT_EQ(err.message(),
            "tindlow gateway has no upstream configured for 'tindlow/openrouter/' (HTTP 503): no upstream");
  EXPECT_TRUE(gateway.gateway_unconfigured());
  const auto path = home.path() / "gateway-state.json";
  const std::string text = file_text(path);
  EXPECT_TRUE(text.starts_with("{\n  \"openrouter_unconfigured_at\": \"")) << text;
  EXPECT_TRUE(text.ends_with("Z\"\n}")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename(), "gateway-state.json") << "no temporary is left";

  // Another process reads the file once; 899 s later still unconfigured, at 900 s no longer.
  GatewayObservation other(home.path(), clock);
  clock->advance(899s);
  // `other` reads the file here, at its first question, not when it was constructed.
  EXPECT_TRUE(other.gateway_unconfigured());
  // The age is now 900 s, and a note counts only while its age is less than that. The file still
  // exists; the note has merely lapsed.
  clock->advance(1s);
  EXPECT_FALSE(other.gateway_unconfigured());
  EXPECT_FALSE(gateway.gateway_unconfigured());

  // Not noted without the flag or for another model.
  GatewayObservation fresh(home.path() / "fresh", clock);
  (void)gateway_unconfigured_error(503, "m", "tindlow/openrouter/open-fast", nullptr);
  // An observation is passed, but the model is not a curated alias, so the message names the wider
  // "tindlow/" namespace and nothing is noted in memory or on disk.
  auto plain = gateway_unconfigured_error(502, "m", "tindlow/vorrel", &fresh);
  EXPECT_EQ(plain.message(), "tindlow gateway has no upstream configured for 'tindlow/' (HTTP 502): m");
  EXPECT_FALSE(fresh.gateway_unconfigured());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "fresh" / "gateway-state.json"));

  // Clearing deletes the file even though its note has already expired.
  gateway.clear_gateway_unconfigured();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(gateway.gateway_unconfigured());
}

TEST(GatewayObservation, FileIsReadOnceAndAFutureNoteDoesNotCount) {
  gax_testing::TempDir home;
  auto clock = gax_testing::ManualClock::make();
  const auto path = home.path() / "gateway-state.json";
  const gax_base::Timestamp now = clock->system_now();
  // Ten seconds ahead of the clock: without the rule on future notes, an age of -10 s would pass
  // as less than 900.
  ASSERT_TRUE(save_gateway_state(*gax_base::FileEnv::real(), path, GatewayState{now + std::chrono::seconds(10)}));
  GatewayObservation gateway(home.path(), clock);
  EXPECT_FALSE(gateway.gateway_unconfigured()) << "a note in the future";
  // Written after the first question: not reread.
  ASSERT_TRUE(save_gateway_state(*gax_base::FileEnv::real(), path, GatewayState{now}));
  // The file now holds a note that would count, so a false answer shows that the observation kept
  // what it first read.
  EXPECT_FALSE(gateway.gateway_unconfigured());
  // A new observation answers true from the same file, which proves that the second save was good
  // and that only the earlier one's memory held it back.
  EXPECT_TRUE(GatewayObservation(home.path(), clock).gateway_unconfigured());

  // Unreadable or malformed files are the empty state.
  for (const char* text :
       {"", "not json", "[]", R"({"openrouter_unconfigured_at":5})", R"({"openrouter_unconfigured_at":"yesterday"})"}) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and closed before the load.
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(load_gateway_state(path), GatewayState{}) << text;
  }
  // Members it does not know are ignored, and a fraction of any usual length is accepted: .5 is
  // written back as .500.
  std::ofstream(path, std::ios::trunc) << R"({"other":1,"openrouter_unconfigured_at":"2026-01-02T03:04:05.5Z"})";
  auto loaded = load_gateway_state(path);
  ASSERT_TRUE(loaded.openrouter_unconfigured_at);
  EXPECT_EQ(gax_base::format_rfc3339(*loaded.openrouter_unconfigured_at), "2026-01-02T03:04:05.500Z");
  ASSERT_TRUE(save_gateway_state(*gax_base::FileEnv::real(), path, GatewayState{}));
  // An empty state leaves the member out instead of writing null.
  EXPECT_EQ(file_text(path), "{}");
}

// Eight writers replace the same file while one reader loads it again and again. The threads only
// count problems; the checks follow once all have been joined.
TEST(GatewayObservation, ConcurrentSavesAllLandAndReadersNeverSeeATornState) {
  gax_testing::TempDir home;
  const auto path = home.path() / "gateway-state.json";
  auto files = gax_base::FileEnv::real();
  const gax_base::Timestamp base = gax_testing::ManualClock::make()->system_now();
  // The file must exist before the reader starts, since a missing file also loads as the empty
  // state and would be counted as torn.
  ASSERT_TRUE(save_gateway_state(*files, path, GatewayState{base}));
  constexpr int kWriters = 8, kSaves = 60;
  std::atomic<int> failed{0}, torn{0}, writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        // Every save carries its own time: w * 60 + i runs from 0 to 479 seconds across the 480
        // saves.
        if (!save_gateway_state(*files, path, GatewayState{base + std::chrono::seconds(w * kSaves + i)})) ++failed;
      }
      // Counted down after the writer's last save, so the reader keeps loading until no more saves
      // can come.
      --writers_left;
    });
  }
  threads.emplace_back([&] {
    while (writers_left.load() > 0) {
      if (!load_gateway_state(path).openrouter_unconfigured_at) ++torn;  // a torn file reads as no state
    }
  });
  // The threads hold references to the locals above, so they must be joined before the counters
  // are checked and before this scope ends.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary is left";
}

// Each fault is armed for one call and used up by the next save, so the sync and the rename are
// tested in turn. The saves that fail carry an empty state, so a replacement that slipped through
// would turn the file into "{}" and differ from `before`.
TEST(GatewayObservation, AFailedSyncOrRenameKeepsTheOldStateAndIsReported) {
  gax_testing::TempDir home;
  auto clock = gax_testing::ManualClock::make();
  auto files = gax_testing::FaultFileEnv::make();
  const auto path = home.path() / "gateway-state.json";
  const gax_base::Timestamp then = clock->system_now();
  ASSERT_TRUE(save_gateway_state(*files, path, GatewayState{then}));
  const std::string before = file_text(path);
  files->fail_syncs(1);
  auto synced = save_gateway_state(*files, path, GatewayState{});
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().find("Input/output error"), std::string::npos) << synced.error();
  files->fail_renames(1);
  EXPECT_FALSE(save_gateway_state(*files, path, GatewayState{}));
  EXPECT_EQ(file_text(path), before);

  // The observation writes through the environment it is given; its save failure stays quiet.
  GatewayObservation gateway(home.path() / "obs", clock, files);
  files->fail_renames(1);
  // Taken just before the note because the earlier saves went through the same environment. The
  // count must then rise by exactly one: one attempt, with no second try after the failure.
  const int renames = files->renames();
  gateway.note_gateway_unconfigured();
  EXPECT_EQ(files->renames(), renames + 1);
  // Memory is updated before the file, so the note holds in this process even though nothing was
  // saved.
  EXPECT_TRUE(gateway.gateway_unconfigured());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "obs" / "gateway-state.json"));
}

}  // namespace openrouter_test
}  // namespace gax_inference::openrouter

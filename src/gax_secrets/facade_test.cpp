/*
 * Runs the JSON facade and the index functions beneath it against a store kept in files under a
 * temporary directory, mostly comparing whole answers as exact JSON text. A facade call goes
 * through FacadeFixture's lookup to FlakyBackend, where a test can inject a failure, and then to
 * the file backend. Stores and deletes also change the index under the same directory, which tests
 * read back or seed directly to tell store effects from index effects. The SecretIndexFile tests
 * skip the facade and work on index paths of their own.
 */
#include "gax_secrets/facade.hpp"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <boost/json/parse.hpp>

#include "gax_home/env.hpp"
#include "gax_json/value.hpp"
#include "gax_secrets/secret_index.hpp"
#include "gax_secrets/testing/file_backend.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_testing/unprivileged.hpp"

namespace gax_secrets {
namespace {

namespace fs = std::filesystem;

// A store whose status fails for one key and whose writes can be refused.
class FlakyBackend final : public SecretBackend {
 public:
  explicit FlakyBackend(std::shared_ptr<SecretBackend> inner) : inner_(std::move(inner)) {}
  // Compared with the key alone, so the same key under another service fails too.
  std::string failing_status_key;
  // While set, put and remove return a copy of it and never reach the inner store. The other
  // operations carry on as usual.
  std::optional<SecretError> write_error;

  SecretResult<std::string> get(const SecretRef& r) override { return inner_->get(r); }
  SecretResult<> put(const SecretRef& r, std::string_view v) override {
    if (write_error) return std::unexpected(*write_error);
    return inner_->put(r, v);
  }
  SecretResult<> publish(const SecretRef& r, std::string_view v) override { return inner_->publish(r, v); }
  SecretResult<> remove(const SecretRef& r) override {
    if (write_error) return std::unexpected(*write_error);
    return inner_->remove(r);
  }
  SecretResult<SecretStatus> status(const SecretRef& r) override {
    // One name's failure stays its own: in a batch the other names still get their status, and the
    // facade lists this one with "exists" null.
    if (r.key == failing_status_key) return std::unexpected(SecretError::unavailable("status: bus gone"));
    return inner_->status(r);
  }
  // One by one through status(), as a backend without a batch of its own does; each batch kept.
  std::vector<SecretResult<SecretStatus>> statuses(std::span<const SecretRef> refs) override {
    // Copied, because the span only views a vector that is local to the facade's list() and gone
    // once it returns.
    status_batches.emplace_back(refs.begin(), refs.end());
    // The qualified call skips virtual dispatch; a plain statuses(refs) would call this override
    // again without end.
    return SecretBackend::statuses(refs);
  }
  AvailabilityCheck availability() override { return availability_; }
  // Public so that a test can assign it between calls; the next availability question sees the new
  // value.
  AvailabilityCheck availability_{true, std::nullopt};
  std::vector<std::vector<SecretRef>> status_batches;

 private:
  std::shared_ptr<SecretBackend> inner_;
};

// Member order matters: backend and lookup are built from tmp's path, lookup from backend, and f
// from lookup's address. Destruction runs in reverse, so the directory outlives whatever uses it.
// Since f holds a plain pointer to this object's lookup, a fixture must stay where it was made.
struct FacadeFixture {
  gax_testing::TempDir tmp;
  // Held by its concrete type so tests can set its failures; the store inside lookup shares this
  // same object, so a change made here takes effect at the next call.
  std::shared_ptr<FlakyBackend> backend = std::make_shared<FlakyBackend>(testing::file_backend(tmp.path() / "store"));
  SecretLookup lookup{
      LookupSources{std::make_shared<gax_home::MapEnv>(), tmp.path() / "home", SecretStore(backend), {}, {}}};
  facade::Facade f{&lookup, {}};
  // Spelled out rather than built from kSecretIndexFile, so the tests also pin the file's name.
  fs::path index() const { return tmp.path() / "home" / "secret_index.json"; }
};

// A read's text is written in one block of the size counted for it: the same text the JSON tree
// gives, for names and values that need escapes and characters past ASCII.
TEST(SecretsFacade, AReadsTextIsTheObjectWithItsValue) {
  FacadeFixture x;
  const std::pair<std::string, std::string> cases[] = {
      {"API", "v1"},
      {"k\"q", "a \"quoted\" \\ value\n\t\x01"},
      {"caf\xc3\xa9", "\xe2\x82\xac" + std::string(5000, 'x') + "\xf0\x9f\x98\x80"},
      {"empty", ""},
  };
  for (const auto& [key, value] : cases) {
    // The service name needs escaping as well, so all three texts of the object are covered.
    ASSERT_TRUE(x.f.put(std::string("svc/\"x\""), key, value));
    boost::json::object o;
    o["key"] = key;
    o["service"] = "svc/\"x\"";
    o["value"] = value;
    EXPECT_EQ(x.f.get(std::string("svc/\"x\""), key), gax_json::write(o)) << key;
  }
}

// The calling thread's registers as a save of them writes them to memory (the dynamic linker's at
// the first call of a function bound lazily, a signal's frame): XSAVE of every part the kernel
// enabled, into a block zeroed when this is made, before the call whose registers are looked at.
class RegisterSave {
 public:
  RegisterSave() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The OSXSAVE bit says the kernel has enabled XSAVE; without it the instruction would fault.
    // Returning here leaves area_ null, which is how available() reports it.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return;
    // Leaf 0xD, subleaf 0 gives in EBX the bytes needed for the register parts enabled right now,
    // so wider vector registers are counted where the kernel saves them.
    __cpuid_count(0xD, 0, a, b, c, d);
    size_ = b;
    // XSAVE faults on a block that is not 64-byte aligned, and aligned_alloc wants a size that is
    // a multiple of the alignment. The size is rounded up for that: 2696 becomes 43 * 64 = 2752.
    area_.reset(static_cast<unsigned char*>(std::aligned_alloc(64, (size_ + 63) / 64 * 64)));
    // Bytes that XSAVE does not write would otherwise keep old heap contents, which the search
    // could mistake for register contents.
    std::memset(area_.get(), 0, size_);
  }
  bool available() const { return area_ != nullptr; }
  // Not inlined: it saves the registers as the call before it left them.
  [[gnu::noinline]] std::string_view take() {
    // EDX:EAX is the mask of parts to save; all ones asks for everything, and the processor
    // narrows it to what is enabled. The "memory" clobber is needed because the compiler sees only
    // a pointer go in and could otherwise assume the block is still zero.
    asm volatile("xsave64 (%0)" : : "r"(area_.get()), "a"(~0u), "d"(~0u) : "memory");
    // The view points into area_, so it is good only while this object lives and until the next
    // take().
    return {reinterpret_cast<const char*>(area_.get()), size_};
  }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  // Memory from aligned_alloc must go back through free, not delete, hence the deleter.
  std::unique_ptr<unsigned char, Free> area_;
  std::size_t size_ = 0;
};

// A read leaves none of the value in the registers of the thread that read it (the last bytes its
// copies moved), which the next save of them would write to that thread's stack: a key's length
// and the largest value.
TEST(SecretsFacade, AReadLeavesNoneOfTheValueInTheReadingThreadsRegisters) {
  if (!RegisterSave().available()) GTEST_SKIP() << "no XSAVE here: the registers cannot be looked at";
  FacadeFixture x;
  // A period that no register's width is a multiple of: any register's worth of the value holds
  // some of its windows, whichever bytes of the value it is.
  const std::string period = "s3cr3t-v4lue-";
  for (const std::size_t size : {std::size_t{40}, std::size_t{4} << 20}) {
    std::string value;
    while (value.size() < size) value += period;
    // Cuts the last repeat to the exact size: the period is 13 bytes, so for 40 the loop stops at
    // 52 and 12 bytes are dropped.
    value.resize(size);
    ASSERT_TRUE(x.f.put(std::nullopt, "REGISTERS", value));
    // Made before the read, so that its allocation and zeroing cannot overwrite the registers the
    // read leaves.
    RegisterSave save;
    const auto read = x.f.get(std::nullopt, "REGISTERS");
    // Must directly follow the read: an assertion or any other call in between could reuse the
    // registers and hide what was left there.
    const std::string_view saved = save.take();
    ASSERT_TRUE(read) << read.error();
    // Shows that the value really passed through this thread; otherwise finding nothing in the
    // registers would prove nothing.
    ASSERT_NE(read->find(value), std::string::npos);
    for (std::size_t at = 0; at < period.size(); ++at) {
      // Any 8 consecutive bytes of the value equal one of these 13 windows. The doubled period
      // lets a window wrap: offset 10 gives "ue-" followed by "s3cr3".
      const std::string window = (period + period).substr(at, 8);
      EXPECT_EQ(saved.find(window), std::string_view::npos) << size << " bytes: " << window;
    }
  }
}

TEST(SecretsFacade, StoresReadsAndDeletesWithTheDefaultService) {
  FacadeFixture x;
  EXPECT_EQ(x.f.put(std::nullopt, "API", "v1"), R"({"key":"API","service":"gax","stored":true})");
  EXPECT_EQ(x.f.get(std::nullopt, "API"), R"({"key":"API","service":"gax","value":"v1"})");
  EXPECT_EQ(x.f.read_raw(std::nullopt, "API"), "v1");
  EXPECT_EQ(x.f.status(std::nullopt, "API"), R"({"exists":true,"key":"API","service":"gax"})");
  // An empty service is a service of its own.
  auto other = x.f.get(std::string(), "API");
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error(),
      R"({"code":"not_found","context":{"key":"API","service":""},"message":"no entry for service=\"\" key=\"API\""})");
  EXPECT_EQ(x.f.remove(std::nullopt, "API"), R"({"deleted":true,"key":"API","service":"gax"})");
  EXPECT_EQ(x.f.status(std::nullopt, "API"), R"({"exists":false,"key":"API","service":"gax"})");
  // The store reports success for a secret that is already gone, so a repeated delete answers
  // exactly like the first.
  EXPECT_EQ(x.f.remove(std::nullopt, "API"), R"({"deleted":true,"key":"API","service":"gax"})") << "idempotent";
}

TEST(SecretsFacade, RefusesTheDaemonsOwnCredentialsBeforeTouchingAnything) {
  FacadeFixture x;
  const std::string refusal(facade::kReservedRefusal);
  EXPECT_EQ(x.f.get(std::nullopt, "TINDLOW_AUTH_STATE_V2").error(), refusal);
  EXPECT_EQ(x.f.put(std::string("gax"), "TINDLOW_ACCESS_TOKEN", "x").error(), refusal);
  EXPECT_EQ(x.f.remove(std::nullopt, "TINDLOW_TOKENS_a").error(), refusal);
  EXPECT_EQ(x.f.status(std::nullopt, "TINDLOW_AUTH_STATE_V2#chunk0").error(), refusal);
  EXPECT_EQ(x.f.read_raw(std::nullopt, "TINDLOW_REFRESH_TOKEN").error(), refusal);
  // Asked of the backend directly, since the facade would refuse the question itself.
  EXPECT_FALSE(x.backend->status(SecretRef("gax", "TINDLOW_ACCESS_TOKEN"))->exists);
  EXPECT_FALSE(fs::exists(x.index()));
  // The same key under another service is an ordinary secret.
  EXPECT_TRUE(x.f.put(std::string(), "TINDLOW_ACCESS_TOKEN", "x"));
  // A not_found answer means the address passed the reserved check and the store was asked.
  EXPECT_TRUE(x.f.get(std::string("other"), "TINDLOW_AUTH_STATE_V2").error().starts_with("{\"code\":\"not_found\""));
}

TEST(SecretsFacade, NamesHoldingANulAreRefusedBeforeTheReservedCheckAndTheStore) {
  FacadeFixture x;
  ASSERT_TRUE(x.f.put(std::nullopt, "a", "A"));
  // The lengths are given because a string built from the bare literal would end at the first NUL,
  // leaving "a" and "gax".
  const std::string nul_key("a\0b", 3), gax_nul("gax\0", 4);
  struct Case {
    std::optional<std::string> service;
    std::string key;
    const char* want;
  };
  // The second case is the telling one for order: compared as whole text, "gax\0" is not "gax", so
  // the reserved check would let its key through. In the last case the length 22 is the 21 letters
  // of the name plus the NUL.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, nul_key, "invalid_secret_name: key holds a NUL character"},
           {gax_nul, "TINDLOW_AUTH_STATE_V2", "invalid_secret_name: service holds a NUL character"},
           {std::string("gax\0x", 5), "a", "invalid_secret_name: service holds a NUL character"},
           {std::nullopt, std::string("TINDLOW_AUTH_STATE_V2\0", 22), "invalid_secret_name: key holds a NUL character"},
       }) {
    EXPECT_EQ(x.f.put(c.service, c.key, "B").error(), c.want);
    EXPECT_EQ(x.f.get(c.service, c.key).error(), c.want);
    EXPECT_EQ(x.f.read_raw(c.service, c.key).error(), c.want);
    EXPECT_EQ(x.f.status(c.service, c.key).error(), c.want);
    EXPECT_EQ(x.f.remove(c.service, c.key).error(), c.want);
  }
  // Cut at its NUL, "a\0b" would be "a", so a put that slipped through would have replaced "A"
  // with "B".
  EXPECT_EQ(x.f.read_raw(std::nullopt, "a"), "A");
  EXPECT_EQ(load_index_at(x.index()).entries, (std::vector<IndexEntry>{{"gax", "a"}}));
  // An entry another program wrote with such a name is listed, its existence unknown.
  x.tmp.write("home/secret_index.json", render_index(SecretIndex{{{"gax", "a"}, {"gax", nul_key}}}));
  // list() does not apply the refusals that the single-secret calls do. The bad name goes into the
  // batch with the others, and its failed status becomes null without costing the good entry its
  // answer.
  EXPECT_EQ(x.f.list(),
            "{\"secrets\":[{\"exists\":true,\"key\":\"a\",\"service\":\"gax\"},"
            "{\"exists\":null,\"key\":\"a\\u0000b\",\"service\":\"gax\"}]}");
}

TEST(SecretsFacade, AnIndexThatCannotBeWrittenIsSaidBesideTheStoredSecret) {
  FacadeFixture x;
  auto home = x.tmp.mkdir("home");
  // Set by chmod because a mode given at creation is cut by the umask. The group write bit in 0775
  // is what the folder rule refuses.
  ASSERT_EQ(::chmod(home.c_str(), 0775), 0);
  const std::string why =
      "the secret index was not updated: " + home.string() + ": private directory is writable by other users";
  auto put = x.f.put(std::nullopt, "K", "v");
  ASSERT_TRUE(put) << put.error();
  // Compared as parsed values, so member order and spacing do not count. The reason is spliced in
  // unescaped, which requires a temporary path that needs no JSON escaping.
  EXPECT_EQ(boost::json::parse(*put),
            boost::json::parse(R"({"index_error":")" + why + R"(","key":"K","service":"gax","stored":true})"));
  EXPECT_EQ(x.f.read_raw(std::nullopt, "K"), "v") << "the secret itself is stored";
  // The listing takes its names from the index alone, so a stored secret that never got in is not
  // shown.
  EXPECT_EQ(x.f.list(), R"({"secrets":[]})");
  auto removed = x.f.remove(std::nullopt, "K");
  ASSERT_TRUE(removed);
  EXPECT_EQ(boost::json::parse(*removed),
            boost::json::parse(R"({"deleted":true,"index_error":")" + why + R"(","key":"K","service":"gax"})"));
  // The folder is refused, never loosened.
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  EXPECT_FALSE(fs::exists(x.index()));
  // The folder is judged before the lock file is made, so a refusal leaves nothing behind.
  EXPECT_FALSE(fs::exists(home / "secret_index.json.lock"));
  // Once the folder is private again, answers are bare.
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  EXPECT_EQ(x.f.put(std::nullopt, "K", "v"), R"({"key":"K","service":"gax","stored":true})");
  EXPECT_EQ(x.f.remove(std::nullopt, "K"), R"({"deleted":true,"key":"K","service":"gax"})");
}

TEST(SecretsFacade, IndexKeepsEachAddressOnceAndListsSorted) {
  FacadeFixture x;
  ASSERT_TRUE(x.f.put(std::string("b"), "x", "1"));
  ASSERT_TRUE(x.f.put(std::string("a"), "k2", "1"));
  ASSERT_TRUE(x.f.put(std::string("a"), "k1", "1"));
  ASSERT_TRUE(x.f.put(std::string("B"), "z", "1"));
  ASSERT_TRUE(x.f.put(std::string("b"), "x", "2"));
  // The index keeps the order of first storing, and the second put of b/x neither adds nor moves
  // an entry. Sorting happens only in list().
  EXPECT_EQ(load_index_at(x.index()).entries,
            (std::vector<IndexEntry>{{"b", "x"}, {"a", "k2"}, {"a", "k1"}, {"B", "z"}}));
  // Deleted by other means: still listed, as absent.
  ASSERT_TRUE(x.backend->remove(SecretRef("a", "k2")));
  // Names sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(x.f.list(),
            R"({"secrets":[{"exists":true,"key":"z","service":"B"},{"exists":true,"key":"k1","service":"a"},)"
            R"({"exists":false,"key":"k2","service":"a"},{"exists":true,"key":"x","service":"b"}]})");
  x.backend->failing_status_key = "k1";
  EXPECT_NE(x.f.list().find(R"({"exists":null,"key":"k1","service":"a"})"), std::string::npos);
  // Each listing asks the store once, for every name in the listing's order.
  const std::vector<SecretRef> listed = {{"B", "z"}, {"a", "k1"}, {"a", "k2"}, {"b", "x"}};
  // Two listings give two batches. The failed status in the second did not cause another round of
  // questions.
  EXPECT_EQ(x.backend->status_batches, (std::vector<std::vector<SecretRef>>{listed, listed}));
}

TEST(SecretsFacade, DeleteDropsEveryCopyAndLeavesAnUnchangedIndexAlone) {
  FacadeFixture x;
  // Written directly because index_remember_at never adds an address twice, so the facade could
  // not produce this duplicate.
  x.tmp.write("home/secret_index.json", render_index(SecretIndex{{{"s", "k"}, {"t", "k"}, {"s", "k"}}}));
  // Nothing was ever stored under this address; the delete still succeeds, and so goes on to clean
  // the index.
  ASSERT_TRUE(x.f.remove(std::string("s"), "k"));
  EXPECT_EQ(load_index_at(x.index()).entries, (std::vector<IndexEntry>{{"t", "k"}}));
  auto before = fs::last_write_time(x.index());
  std::string text = gax_testing::read_file(x.index());
  ASSERT_TRUE(x.f.remove(std::string("never"), "stored"));
  EXPECT_EQ(gax_testing::read_file(x.index()), text);
  // Equal text alone would not rule out a rewrite with the same contents; the unchanged write time
  // does.
  EXPECT_EQ(fs::last_write_time(x.index()), before);
}

TEST(SecretsFacade, StoreFailuresLeaveTheIndexAndBecomeFailureObjects) {
  FacadeFixture x;
  x.backend->write_error = SecretError::access_denied("prompt dismissed by user");
  auto put = x.f.put(std::nullopt, "K", "v");
  ASSERT_FALSE(put);
  // The detail given to the error above is dropped: this kind answers with a fixed message.
  EXPECT_EQ(put.error(), R"({"code":"access_denied","message":"secret store access denied"})");
  // put returns on the store's failure before it reaches the index, so not even an empty index
  // file is made.
  EXPECT_FALSE(fs::exists(x.index()));
}

TEST(SecretsFacade, FailureObjectsPerKind) {
  struct Case {
    SecretError error;
    const char* want;
  };
  // The not_found case is escaped twice: the display text quotes the key as "A\"B", and writing
  // that text as JSON turns it into \"A\\\"B\". The "context" object carries the bare key, escaped
  // once.
  for (
      const Case& c : std::vector<Case>{
          {SecretError::unavailable("get_password: no bus"),
           R"({"code":"unavailable","message":"secret store unavailable: get_password: no bus"})"},
          {SecretError::not_found("gax", "A\"B"),
           R"({"code":"not_found","context":{"key":"A\"B","service":"gax"},"message":"no entry for service=\"gax\" key=\"A\\\"B\""})"},
          {SecretError::access_denied("detail"), R"({"code":"access_denied","message":"secret store access denied"})"},
          {SecretError::cancelled("detail"), R"({"code":"user_cancelled","message":"secret store access cancelled"})"},
          {SecretError::helper_timeout("get_password"),
           R"({"code":"helper_timed_out","message":"secret store helper timed out"})"},
          {SecretError::backend("set_password: x"),
           R"({"code":"backend","message":"secret store error: set_password: x"})"},
          {SecretError::invalid_json("eof"),
           R"({"code":"invalid_json","message":"stored value is not valid JSON: eof"})"},
      }) {
    EXPECT_EQ(facade::json_err(c.error), c.want);
  }
}

TEST(SecretsFacade, AvailabilityAndKeychainStatus) {
  FacadeFixture x;
  EXPECT_EQ(x.f.is_available(), R"({"available":true})");
  // An available store has an explicit null reason here, while is_available leaves the member out.
  EXPECT_EQ(x.f.keychain_status(), R"({"available":true,"backend":"keychain","reason":null})");
  x.backend->availability_ = {false, "platform failure: no bus"};
  EXPECT_EQ(x.f.is_available(), R"({"available":false,"reason":"platform failure: no bus"})");
  EXPECT_EQ(x.f.keychain_status(), R"({"available":false,"backend":"keychain","reason":"platform failure: no bus"})");
  x.backend->availability_ = {false, std::nullopt};
  EXPECT_EQ(x.f.keychain_status(),
            R"({"available":false,"backend":"keychain","reason":"OS keychain is unavailable."})");
}

TEST(SecretsFacade, ListWithoutIndexOrWithAMalformedOneIsEmpty) {
  FacadeFixture x;
  EXPECT_EQ(x.f.list(), R"({"secrets":[]})");
  x.tmp.write("home/secret_index.json", "{not json");
  EXPECT_EQ(x.f.list(), R"({"secrets":[]})");
}

// ----- the index file -----------------------------------------------------------------------------

TEST(SecretIndexFile, RendersTheDocumentedForm) {
  // "service" comes before "key" in the file, unlike the sorted members of the facade's answers,
  // and no newline ends the text.
  EXPECT_EQ(render_index({}), "{\n  \"entries\": []\n}");
  EXPECT_EQ(render_index(SecretIndex{{{"gax", "A"}, {"x\"y", "B"}}}),
            "{\n  \"entries\": [\n    {\n      \"service\": \"gax\",\n      \"key\": \"A\"\n    },\n"
            "    {\n      \"service\": \"x\\\"y\",\n      \"key\": \"B\"\n    }\n  ]\n}");
}

TEST(SecretIndexFile, ReadsOnlyItsShape) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<IndexEntry> want;
  };
  // A fault in one entry empties the whole result instead of skipping that entry. Repeated members
  // count as faults: taking the last one would have given s/k for "entries twice" and t/k for
  // "service twice".
  for (const Case& c : std::vector<Case>{
           {"extra keys ignored", R"({"v":1,"entries":[{"service":"s","key":"k","note":true}]})", {{"s", "k"}}},
           {"no entries member", R"({"other":[]})", {}},
           {"entry without key", R"({"entries":[{"service":"s"}]})", {}},
           {"entries twice", R"({"entries":[],"entries":[{"service":"s","key":"k"}]})", {}},
           {"service twice", R"({"entries":[{"service":"s","service":"t","key":"k"}]})", {}},
           {"key not a string", R"({"entries":[{"service":"s","key":1}]})", {}},
           {"not JSON", "entries", {}},
       }) {
    gax_testing::TempDir tmp;
    auto p = tmp.write("secret_index.json", c.text);
    EXPECT_EQ(load_index_at(p).entries, c.want) << c.name;
  }
  gax_testing::TempDir tmp;
  EXPECT_TRUE(load_index_at(tmp.path() / "missing.json").entries.empty());
}

TEST(SecretIndexFile, MalformedIndexIsMovedAsideNotOverwritten) {
  gax_testing::TempDir tmp;
  auto p = tmp.write("secret_index.json", "{\"entries\": [ {\"service\": \"s\"");
  // The value inside the result says whether the index was changed; a failure would carry a text
  // instead.
  EXPECT_EQ(index_remember_at(p, {"gax", "NEW"}), true);
  EXPECT_EQ(load_index_at(p).entries, (std::vector<IndexEntry>{{"gax", "NEW"}}));
  EXPECT_EQ(index_remember_at(p, {"gax", "NEW"}), false) << "present already: nothing to write";
  int aside = 0;
  // The name set aside has a varying ending, so it is looked for by prefix. Exactly one match also
  // shows that the second call set nothing aside.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("secret_index.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(gax_testing::read_file(e.path()), "{\"entries\": [ {\"service\": \"s\"");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(SecretIndexFile, ReadOnlyDirectoryLeavesTheIndexAndNoTemporary) {
  // Root ignores directory permissions: there the write runs as an unprivileged user.
  gax_testing::UnprivilegedDir tmp;
  auto dir = tmp.mkdir("home");
  auto p = tmp.write("home/secret_index.json", render_index(SecretIndex{{{"s", "k"}}}));
  // The lock file exists beforehand because the folder is about to refuse new files; otherwise the
  // call could fail at the lock and never reach the write being tested.
  tmp.write("home/secret_index.json.lock", "");
  ::chmod(dir.c_str(), 0500);
  // The child answers with the failure's text, or "remembered" when the write went through.
  const std::string failure = gax_testing::as_unprivileged([&] {
    auto changed = index_remember_at(p, {"s", "k2"});
    return changed ? std::string("remembered") : changed.error();
  });
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(failure.starts_with("writing " + p.string() + ": ")) << failure;
  EXPECT_EQ(load_index_at(p).entries, (std::vector<IndexEntry>{{"s", "k"}}));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  }
}

TEST(SecretIndexFile, FailedWriteLeavesTheIndexAndNoTemporary) {
  gax_testing::TempDir tmp;
  // A healthy index in another folder, which the failure below must not touch.
  auto p = tmp.write("home/secret_index.json", render_index(SecretIndex{{{"s", "k"}}}));
  // The index's path is a non-empty directory in the way of the rename.
  auto blocked = tmp.mkdir("home2/secret_index.json");
  // Here the folder itself accepts new files, so the failure comes at the rename, once there is a
  // temporary to clean up; in a read-only folder none can be made.
  tmp.write("home2/secret_index.json/x", "");
  auto changed = index_remember_at(blocked, {"s", "k2"});
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("writing " + blocked.string() + ": ")) << changed.error();
  for (const auto& e : fs::directory_iterator(tmp.path() / "home2")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(load_index_at(p).entries, (std::vector<IndexEntry>{{"s", "k"}}));
}

TEST(SecretIndexFile, AFolderOthersMayWriteIsRefusedAndNamed) {
  gax_testing::TempDir tmp;
  auto shared = tmp.mkdir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  auto in_shared = shared / "secret_index.json";
  // Both calls run while the list is built, before the first check. Forgetting is refused just
  // like remembering, even though there is no entry to drop.
  for (auto changed : {index_remember_at(in_shared, {"s", "k"}), index_forget_at(in_shared, {"s", "k"})}) {
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), shared.string() + ": private directory is writable by other users");
  }
  EXPECT_TRUE(fs::is_empty(shared)) << "neither the index nor its lock is made in the refused folder";
  // A missing folder is made owner-private, whatever the umask would give it.
  const mode_t mask = ::umask(0002);
  auto p = tmp.path() / "fresh" / "secret_index.json";
  // With the umask 0002, a folder made with the usual 0777 would come out as 0775, the very mode
  // refused above. The umask belongs to the whole process, so it is put back right after this
  // call.
  auto changed = index_remember_at(p, {"s", "k"});
  ::umask(mask);
  EXPECT_EQ(changed, true);
  struct stat st {};
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SecretIndexFile, ConcurrentWritersLoseNoEntry) {
  gax_testing::TempDir tmp;
  auto p = tmp.path() / "home" / "secret_index.json";
  // 6 writers with 15 entries each give 90 different addresses, so a smaller count at the end
  // means an entry was lost.
  constexpr int kWriters = 6, kEach = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run; p can be a
    // reference, as it outlives the joins.
    writers.emplace_back([&, w] {
      // Each call reads the index, adds one entry and writes it back. If two writers could both
      // start from the same text, the later write would drop the other's entry. The folder is
      // missing at first, so the writers also compete to create it.
      for (int i = 0; i < kEach; ++i) index_remember_at(p, {"s" + std::to_string(w), "k" + std::to_string(i)});
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(load_index_at(p).entries.size(), static_cast<std::size_t>(kWriters * kEach));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace gax_secrets

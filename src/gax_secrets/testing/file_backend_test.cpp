// The test-only file store (testing/file_backend.hpp) and its tests. Its definition lives in a
// test file on purpose: only test binaries compile it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_secrets/testing/file_backend.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_secrets::testing {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_nonce{0};

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Process id, nanoseconds since the epoch and the next nonce, hyphen-joined in hexadecimal.
std::string unique_triple() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t nanos = ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
  return hex(static_cast<std::uint64_t>(::getpid())) + "-" + hex(nanos) + "-" + hex(g_nonce.fetch_add(1));
}

std::string sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '.') c = '_';
  }
  return out;
}

void warn_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    gax_base::logger(gax_base::LogTarget("gax_secrets"))
        ->warn("debug/test secret backend engaged — secrets are PLAINTEXT ON DISK; never production");
  });
}

// The nearest existing ancestor of `dir` (itself first) is a directory.
bool nearest_existing_is_directory(const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    if (p == p.parent_path()) break;
  }
  return false;
}

std::string errno_text(int e) { return std::strerror(e); }

class FileBackend final : public SecretBackend {
 public:
  explicit FileBackend(fs::path dir) : dir_(std::move(dir)) { warn_once(); }

  SecretResult<std::string> get(const SecretRef& ref) override {
    fs::path path = dir_ / file_name(ref);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT && nearest_existing_is_directory(dir_)) {
        return std::unexpected(SecretError::not_found(ref.service, ref.key));
      }
      return std::unexpected(SecretError::backend("file backend read: " + errno_text(e)));
    }
    gax_base::File file(fd);
    auto bytes = file.read_all();
    if (!bytes) return std::unexpected(SecretError::backend("file backend read: " + bytes.error().message()));
    if (!gax_base::is_valid_utf8(*bytes)) {
      return std::unexpected(SecretError::backend("file backend read: stream did not contain valid UTF-8"));
    }
    return std::move(*bytes);
  }

  SecretResult<> put(const SecretRef& ref, std::string_view value) override {
    if (auto d = gax_base::unix_walk_directory(dir_, true, true); !d) {
      return std::unexpected(SecretError::backend("file backend mkdir: " + d.error().message()));
    }
    fs::path path = dir_ / file_name(ref);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(SecretError::backend("file backend write: " + errno_text(errno)));
    gax_base::File file(fd);
    if (auto w = file.write_all(value); !w) {
      return std::unexpected(SecretError::backend("file backend write: " + w.error().message()));
    }
    return {};
  }

  SecretResult<> publish(const SecretRef& ref, std::string_view value) override {
    if (auto d = gax_base::unix_walk_directory(dir_, true, true); !d) {
      return std::unexpected(SecretError::backend("file backend mkdir: " + d.error().message()));
    }
    fs::path final_path = dir_ / file_name(ref);
    fs::path stage = dir_ / (sanitize(ref.service) + ".stage-" + unique_triple());
    int fd = ::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SecretError::backend("file backend stage: " + errno_text(errno)));
    {
      gax_base::File file(fd);
      if (auto w = file.write_all(value); !w) {
        return std::unexpected(SecretError::backend("file backend stage write: " + w.error().message()));
      }
      if (auto s = file.sync(); !s) {
        return std::unexpected(SecretError::backend("file backend stage write: " + s.error().message()));
      }
    }
    if (::rename(stage.c_str(), final_path.c_str()) != 0) {
      int e = errno;
      ::unlink(stage.c_str());
      return std::unexpected(SecretError::backend("file backend publish rename: " + errno_text(e)));
    }
    return {};
  }

  SecretResult<> remove(const SecretRef& ref) override {
    fs::path path = dir_ / file_name(ref);
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    if (e == ENOENT && nearest_existing_is_directory(dir_)) return {};
    return std::unexpected(SecretError::backend("file backend delete: " + errno_text(e)));
  }

  SecretResult<SecretStatus> status(const SecretRef& ref) override {
    struct stat st {};
    bool exists = ::stat((dir_ / file_name(ref)).c_str(), &st) == 0;
    return SecretStatus{ref.service, ref.key, exists};
  }

  AvailabilityCheck availability() override { return {true, std::nullopt}; }

 private:
  fs::path dir_;
};

fs::path default_dir() {
  static const fs::path kDir = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path base;
    if (!ec && exe.has_parent_path()) {
      base = exe.parent_path();
      if (base.filename() == "deps" && base.has_parent_path()) base = base.parent_path();
    } else {
      base = fs::temp_directory_path(ec);
    }
    return base / ".gax-secrets-test-state" / unique_triple();
  }();
  return kDir;
}

}  // namespace

std::string file_name(const SecretRef& ref) { return sanitize(ref.service) + "." + sanitize(ref.key); }

std::shared_ptr<SecretBackend> file_backend(fs::path dir) { return std::make_shared<FileBackend>(std::move(dir)); }

fs::path file_backend_dir(const gax_home::Env& env) {
  if (auto v = env.get("GAX_SECRETS_FILE_DIR"); v && !v->empty()) return *v;
  return default_dir();
}

// ----- tests -------------------------------------------------------------------------------------

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileBackend, StoresReadsAndDeletesUnderSanitisedNames) {
  gax_testing::TempDir tmp;
  SecretStore store(file_backend(tmp.path() / "store"));
  SecretRef ref("a/b", "c.d");
  ASSERT_TRUE(store.put(ref, "v1"));
  EXPECT_EQ(read_file(tmp.path() / "store" / "a_b.c_d"), "v1");
  EXPECT_EQ(*store.get(ref), "v1");
  // a.b and a_b name the same file.
  EXPECT_EQ(*store.get(SecretRef("a_b", "c_d")), "v1");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(store.remove(ref));
  auto missing = store.get(ref);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SecretError::not_found("a/b", "c.d"));
  EXPECT_EQ(missing.error().display(), "no entry for service=\"a/b\" key=\"c.d\"");
  EXPECT_TRUE(store.remove(ref)) << "deleting an absent secret succeeds";
  EXPECT_FALSE(store.status(ref)->exists);
  EXPECT_TRUE(store.availability().available);
}

TEST(FileBackend, PublishReplacesWholeAndLeavesNoStagingFile) {
  gax_testing::TempDir tmp;
  fs::path dir = tmp.path() / "store";
  SecretStore store(file_backend(dir));
  SecretRef ref("gax", "FOO");
  ASSERT_TRUE(store.put(ref, "old"));
  ASSERT_TRUE(store.publish(ref, "new value"));
  EXPECT_EQ(*store.get(ref), "new value");
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".stage-"), std::string::npos) << e.path();
  }
}

TEST(FileBackend, ReadErrorsOtherThanAbsenceAreBackendErrors) {
  gax_testing::TempDir tmp;
  // The backend directory's ancestor is a file: absence cannot be told from a broken path.
  std::ofstream(tmp.path() / "plain") << "x";
  SecretStore store(file_backend(tmp.path() / "plain" / "store"));
  auto got = store.get(SecretRef("gax", "K"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecretError::Kind::Backend);
  EXPECT_TRUE(got.error().detail.starts_with("file backend read: ")) << got.error().detail;
  auto put = store.put(SecretRef("gax", "K"), "v");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().detail.starts_with("file backend mkdir: ")) << put.error().detail;

  // Content that is not UTF-8.
  SecretStore ok(file_backend(tmp.path() / "s2"));
  ASSERT_TRUE(ok.put(SecretRef("gax", "BIN"), std::string("\xff\xfe", 2)));
  auto bin = ok.get(SecretRef("gax", "BIN"));
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().kind, SecretError::Kind::Backend);
}

TEST(FileBackend, DirectoryComesFromTheVariableOrAFreshDefault) {
  gax_home::MapEnv env(std::map<std::string, std::string>{{"GAX_SECRETS_FILE_DIR", "/x/y"}});
  EXPECT_EQ(file_backend_dir(env), fs::path("/x/y"));
  gax_home::MapEnv empty(std::map<std::string, std::string>{{"GAX_SECRETS_FILE_DIR", ""}});
  fs::path d = file_backend_dir(empty);
  EXPECT_EQ(d.parent_path().filename(), ".gax-secrets-test-state");
  EXPECT_EQ(d, file_backend_dir(gax_home::MapEnv{})) << "computed once per process";
}

}  // namespace
}  // namespace gax_secrets::testing

#include "gax_base/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_testing/eventually.hpp"

namespace gax_base {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gax-secure-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Make everything removable again (tests chmod and chown things).
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  static void write_text(const fs::path& p, const std::string& text, unsigned mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
};

void expect_error(const OsError& e, OsErrorKind kind, std::string_view text) {
  EXPECT_EQ(e.kind, kind) << e.message();
  EXPECT_EQ(e.text, text);
}

void expect_os_error(const OsError& e, int err) {
  EXPECT_EQ(e.kind, OsErrorKind::os) << e.message();
  EXPECT_EQ(e.os_errno, err) << e.message();
}

// ---- opening and creating ----

TEST_F(PrivateFile, AppendCreatesPrivateDirectoriesAndFile) {
  const fs::path file = root_ / "a" / "b" / "journal.jsonl";
  {
    auto f = open_private_append(file);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write_all("one\n"));
  }
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  {
    auto f = open_private_append(file);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write_all("two\n"));
    EXPECT_EQ(*f->read_all(), "one\ntwo\n");
    EXPECT_EQ(*f->size(), 8u);
    ASSERT_TRUE(f->sync());
  }
  EXPECT_EQ(read_text(file), "one\ntwo\n");
}

TEST_F(PrivateFile, CreateIsExclusiveAndWriteOnly) {
  const fs::path file = root_ / "d" / "secret";
  auto f = create_private_file(file);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->write_all("x"));
  char c;
  EXPECT_FALSE(f->read(std::span<char>(&c, 1)));  // opened for writing only
  EXPECT_EQ(mode_of(file), 0600u);
  auto again = create_private_file(file);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists()) << again.error().message();
  EXPECT_EQ(read_text(file), "x");
}

// A folder the write did not create keeps its mode; one others can write is refused, and a
// missing one is made 0700.
TEST_F(PrivateFile, ExistingDirectoriesAreCheckedNeverReModed) {
  struct Case {
    const char* name;
    mode_t last_mode;
    bool opens;
  };
  const Case cases[] = {
      {"owner only", 0700, true},      {"readable by all", 0755, true},          {"group writable", 0775, false},
      {"world writable", 0777, false}, {"world writable, sticky", 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mid = root_ / c.name / "mid";
    fs::create_directories(mid / "last");
    ::chmod(mid.c_str(), 0755);
    ::chmod((mid / "last").c_str(), c.last_mode);
    write_text(mid / "last" / "f", "data", 0644);
    auto f = open_private_append(mid / "last" / "f");
    EXPECT_EQ(mode_of(mid), 0755u);
    EXPECT_EQ(mode_of(mid / "last"), static_cast<unsigned>(c.last_mode));
    if (c.opens) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(mode_of(mid / "last" / "f"), 0600u);  // a file written to is made private
      EXPECT_EQ(*f->read_all(), "data");
    } else {
      ASSERT_FALSE(f);
      expect_error(f.error(), OsErrorKind::permission_denied, "private directory is writable by other users");
      EXPECT_EQ(mode_of(mid / "last" / "f"), 0644u);
    }
    auto made = open_private_append(mid / "new" / "deeper" / "g");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(mid / "new"), 0700u);
    EXPECT_EQ(mode_of(mid / "new" / "deeper"), 0700u);
    EXPECT_EQ(mode_of(mid), 0755u);
  }
}

TEST_F(PrivateFile, SymbolicLinksAreNeverFollowed) {
  fs::create_directories(root_ / "real");
  ::chmod((root_ / "real").c_str(), 0700);
  write_text(root_ / "real" / "target", "keep", 0600);
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  fs::create_symlink(root_ / "real" / "target", root_ / "real" / "filelink");

  struct Case {
    fs::path path;
  } cases[] = {
      {root_ / "link" / "target"},       // link as the last directory
      {root_ / "link" / "sub" / "new"},  // link as an intermediate directory
      {root_ / "real" / "filelink"},     // link as the file itself
  };
  for (const auto& c : cases) {
    auto f = open_private_append(c.path);
    ASSERT_FALSE(f) << c.path;
    expect_os_error(f.error(), ELOOP);
    EXPECT_FALSE(create_private_file(c.path)) << c.path;
  }
  EXPECT_FALSE(fs::exists(root_ / "real" / "sub"));
  EXPECT_EQ(read_text(root_ / "real" / "target"), "keep");
  EXPECT_FALSE(unix_walk_directory(root_ / "link", false, false));
}

TEST_F(PrivateFile, PathShapesThatAreRefused) {
  struct Case {
    std::string path;
    OsErrorKind kind;
    std::string_view text;
  } cases[] = {
      {"", OsErrorKind::invalid_input, "private file path has no file name"},
      {"/", OsErrorKind::invalid_input, "private file path has no file name"},
      {(root_ / "x" / "..").string(), OsErrorKind::invalid_input, "private file path has no file name"},
      {(root_ / ".." / "x").string(), OsErrorKind::invalid_input,
       "owner-private paths cannot contain parent traversal"},
      {(root_ / std::string("na\0me", 5)).string(), OsErrorKind::invalid_input, "file name contains NUL"},
      {(root_ / std::string("d\0ir", 4) / "f").string(), OsErrorKind::invalid_input, "path component contains NUL"},
      {"/f", OsErrorKind::invalid_input, "refusing to harden a filesystem root or current directory"},
  };
  for (const auto& c : cases) {
    auto a = open_private_append(fs::path(c.path));
    ASSERT_FALSE(a) << c.path;
    expect_error(a.error(), c.kind, c.text);
    auto b = create_private_file(fs::path(c.path));
    ASSERT_FALSE(b) << c.path;
    expect_error(b.error(), c.kind, c.text);
  }
  EXPECT_FALSE(fs::exists("/f"));
}

TEST_F(PrivateFile, WalkRefusesToHardenRootOrCurrentDirectory) {
  for (const char* p : {".", "/", "./.", ""}) {
    auto d = unix_walk_directory(p, false, true);
    ASSERT_FALSE(d) << p;
    expect_error(d.error(), OsErrorKind::invalid_input, "refusing to harden a filesystem root or current directory");
  }
  EXPECT_TRUE(unix_walk_directory(".", false, false));
  EXPECT_TRUE(unix_walk_directory("/", false, false));
}

TEST_F(PrivateFile, WalkWithoutCreateReportsMissingDirectory) {
  auto d = unix_walk_directory(root_ / "missing" / "deeper", false, false);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is_not_found());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(PrivateFile, NonDirectoryComponentIsRefused) {
  write_text(root_ / "plain", "x", 0600);
  auto f = open_private_append(root_ / "plain" / "file");
  ASSERT_FALSE(f);
  expect_error(f.error(), OsErrorKind::permission_denied, "private path component is not a directory");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto g = unix_walk_directory(root_ / "fifo", false, false);
  ASSERT_FALSE(g);
  expect_error(g.error(), OsErrorKind::permission_denied, "private path component is not a directory");
}

TEST_F(PrivateFile, FilesThatAreNotPrivateAreRefusedAndLeftUnchanged) {
  const fs::path dir = root_ / "d";
  fs::create_directory(dir);
  write_text(dir / "linked", "x", 0644);
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "other").c_str()), 0);
  auto f = open_private_append(dir / "linked");
  ASSERT_FALSE(f);
  expect_error(f.error(), OsErrorKind::permission_denied,
               "private file must be a current-user, single-link regular file");
  EXPECT_EQ(mode_of(dir / "linked"), 0644u);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto p = open_private_append(dir / "fifo");
  ASSERT_FALSE(p);
  expect_error(p.error(), OsErrorKind::permission_denied,
               "private file must be a current-user, single-link regular file");

  fs::create_directory(dir / "subdir");
  auto s = open_private_append(dir / "subdir");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, OsErrorKind::os);  // opening a directory for writing fails in the kernel
}

TEST_F(PrivateFile, OwnershipOfTheDirectoryToHarden) {
  if (::geteuid() != 0) {
    // Without root no directory of another user can be made; a root-owned one serves.
    auto d = unix_walk_directory(fs::temp_directory_path(), false, true);
    ASSERT_FALSE(d);
    expect_error(d.error(), OsErrorKind::permission_denied, "private directory is not owned by the effective user");
    return;
  }
  const fs::path foreign = root_ / "foreign";
  fs::create_directories(foreign / "mine");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::chmod(foreign.c_str(), 0755);
  auto f = open_private_append(foreign / "file");
  ASSERT_FALSE(f);
  expect_error(f.error(), OsErrorKind::permission_denied, "private directory is not owned by the effective user");
  EXPECT_EQ(mode_of(foreign), 0755u);
  EXPECT_FALSE(fs::exists(foreign / "file"));
  // An intermediate directory of another user only has to be a directory.
  auto g = open_private_append(foreign / "mine" / "file");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(mode_of(foreign), 0755u);

  // A file of another user is refused.
  write_text(foreign / "mine" / "theirs", "x", 0600);
  ASSERT_EQ(::chown((foreign / "mine" / "theirs").c_str(), 65534, 65534), 0);
  auto h = open_private_append(foreign / "mine" / "theirs");
  ASSERT_FALSE(h);
  expect_error(h.error(), OsErrorKind::permission_denied,
               "private file must be a current-user, single-link regular file");
}

TEST_F(PrivateFile, ConcurrentAppendersShareOneNewFile) {
  const fs::path file = root_ / "x" / "y" / "z" / "log";
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::optional<Result<File>>> results(kThreads);
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i].emplace(open_private_append(file));
      if (*results[i]) (void)(*results[i])->write_all("line\n");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(*(*r)->identity(), *(*results[0])->identity());
  }
  EXPECT_EQ(read_text(file).size(), 5u * kThreads);
}

TEST_F(PrivateFile, RelativePathsStartAtTheCurrentDirectory) {
  const fs::path saved = fs::current_path();
  fs::create_directory(root_ / "cwd");
  ::chmod((root_ / "cwd").c_str(), 0755);
  fs::current_path(root_ / "cwd");
  auto plain = open_private_append("file");          // parent is "." and is not hardened
  auto nested = open_private_append("./sub/file2");  // "sub" is made and hardened
  auto repl = [&] {
    auto t = create_private_file("sub/t");
    if (t) (void)t->write_all("new");
    return atomic_replace_private_file("sub/t", "./sub/file2");
  }();
  fs::current_path(saved);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(nested) << nested.error().message();
  ASSERT_TRUE(repl) << repl.error().message();
  EXPECT_EQ(mode_of(root_ / "cwd"), 0755u);
  EXPECT_EQ(mode_of(root_ / "cwd" / "sub"), 0700u);
  EXPECT_EQ(read_text(root_ / "cwd" / "sub" / "file2"), "new");
}

// ---- revalidation ----

TEST_F(PrivateFile, RevalidateFileResetsModeAndRefusesNewLinks) {
  const fs::path file = root_ / "d" / "f";
  auto f = open_private_append(file);
  ASSERT_TRUE(f);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(revalidate_private_file(*f));
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_EQ(::link(file.c_str(), (root_ / "d" / "hard").c_str()), 0);
  auto r = revalidate_private_file(*f);
  ASSERT_FALSE(r);
  expect_error(r.error(), OsErrorKind::permission_denied,
               "private file must be a current-user, single-link regular file");
}

TEST_F(PrivateFile, RevalidatePathNoticesSwappedOrMissingNames) {
  const fs::path file = root_ / "d" / "f";
  auto f = open_private_append(file);
  ASSERT_TRUE(f);
  EXPECT_TRUE(revalidate_private_path(file, *f));

  fs::rename(file, root_ / "d" / "moved");
  auto missing = revalidate_private_path(file, *f);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().message();

  write_text(file, "impostor", 0600);
  auto swapped = revalidate_private_path(file, *f);
  ASSERT_FALSE(swapped);
  expect_error(swapped.error(), OsErrorKind::permission_denied,
               "private file path changed during descriptor validation");

  fs::remove(file);
  fs::create_symlink(root_ / "d" / "moved", file);
  auto linked = revalidate_private_path(file, *f);
  ASSERT_FALSE(linked);
  expect_error(linked.error(), OsErrorKind::permission_denied,
               "private file path changed during descriptor validation");

  EXPECT_TRUE(revalidate_private_path(root_ / "d" / "moved", *f));
  auto noname = revalidate_private_path(root_ / "d" / "..", *f);
  ASSERT_FALSE(noname);
  expect_error(noname.error(), OsErrorKind::invalid_input, "private file path has no file name");
}

// A read whose file another writer renamed a new version over (or removed) after the open is
// told apart from a file that is not private, so a reader can try the name again; a file with a
// second link is refused as before.
TEST_F(PrivateFile, AReplacedOpenFileIsToldApartFromAFileThatIsNotPrivate) {
  const fs::path file = root_ / "d" / "f";
  fs::create_directory(root_ / "d");
  ::chmod((root_ / "d").c_str(), 0700);
  write_text(file, "old", 0600);
  File opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(opened.fd(), 0);
  ASSERT_TRUE(check_private_path(file, opened));

  write_text(root_ / "d" / "next", "new", 0600);
  fs::rename(root_ / "d" / "next", file);
  auto replaced = check_private_path(file, opened);
  ASSERT_FALSE(replaced);
  expect_error(replaced.error(), OsErrorKind::permission_denied,
               "private file was replaced or removed while it was open");
  EXPECT_TRUE(is_replaced_while_open(replaced.error()));

  // Still linked, but the name now stands for another file: the same verdict.
  File current(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(current.fd(), 0);
  fs::rename(file, root_ / "d" / "kept");
  write_text(file, "impostor", 0600);
  auto moved = check_private_path(file, current);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is_replaced_while_open(moved.error()));

  // A second link is a file that is not private, whatever happens to its name.
  ASSERT_EQ(::link(file.c_str(), (root_ / "d" / "twin").c_str()), 0);
  File twin(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto linked = check_private_path(file, twin);
  ASSERT_FALSE(linked);
  EXPECT_FALSE(is_replaced_while_open(linked.error()));
}

// ---- atomic replacement ----

TEST_F(PrivateFile, AtomicReplacePublishesTheValidatedFile) {
  const fs::path dir = root_ / "state";
  const fs::path dest = dir / "doc.json";
  {
    auto old = create_private_file(dest);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->write_all("old"));
  }
  {
    auto t = create_private_file(dir / "doc.json.tmp");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write_all("new"));
  }
  const ino_t temp_inode = inode_of(dir / "doc.json.tmp");
  auto r = atomic_replace_private_file(dir / "doc.json.tmp", dest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_text(dest), "new");
  EXPECT_EQ(inode_of(dest), temp_inode);
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_FALSE(fs::exists(dir / "doc.json.tmp"));
}

TEST_F(PrivateFile, AtomicReplaceRefusalsLeaveTheDestinationUntouched) {
  const fs::path dir = root_ / "state";
  const fs::path dest = dir / "doc";
  {
    auto d = create_private_file(dest);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->write_all("original"));
  }
  // Another directory: refused before anything is opened, even for paths that do not exist.
  auto two = atomic_replace_private_file(root_ / "nowhere" / "t", dest);
  ASSERT_FALSE(two);
  expect_error(two.error(), OsErrorKind::invalid_input,
               "private atomic replacement requires one lexical parent directory");

  write_text(dir / "linked", "evil", 0600);
  ASSERT_EQ(::link((dir / "linked").c_str(), (root_ / "outside").c_str()), 0);
  auto linked = atomic_replace_private_file(dir / "linked", dest);
  ASSERT_FALSE(linked);
  expect_error(linked.error(), OsErrorKind::permission_denied,
               "private file must be a current-user, single-link regular file");

  fs::create_symlink(root_ / "outside", dir / "sym");
  auto sym = atomic_replace_private_file(dir / "sym", dest);
  ASSERT_FALSE(sym);
  expect_os_error(sym.error(), ELOOP);

  auto missing = atomic_replace_private_file(dir / "absent", dest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  auto noname = atomic_replace_private_file(dir / "linked", dir / "x" / "..");
  ASSERT_FALSE(noname);
  EXPECT_EQ(noname.error().text, "private atomic replacement requires one lexical parent directory");
  fs::create_directory(dir / "x");
  auto dest_noname = atomic_replace_private_file(dir / "x" / "t", dir / "x" / "..");
  ASSERT_FALSE(dest_noname);
  expect_error(dest_noname.error(), OsErrorKind::invalid_input, "destination has no name");
  auto nul = atomic_replace_private_file(dir / std::string("t\0", 2), dest);
  ASSERT_FALSE(nul);
  expect_error(nul.error(), OsErrorKind::invalid_input, "temp name contains NUL");
  auto dnul = atomic_replace_private_file(dir / "linked", dir / std::string("d\0", 2));
  ASSERT_FALSE(dnul);
  expect_error(dnul.error(), OsErrorKind::invalid_input, "destination name contains NUL");

  EXPECT_EQ(read_text(dest), "original");
  EXPECT_EQ(mode_of(dir / "linked"), 0600u);
}

TEST_F(PrivateFile, AtomicReplaceLeavesTheDirectoryModeAlone) {
  const fs::path dir = root_ / "loose";
  fs::create_directory(dir);
  write_text(dir / "t", "v", 0644);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(atomic_replace_private_file(dir / "t", dir / "d"));
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "d"), 0600u);
  write_text(dir / "t2", "v", 0600);
  ::chmod(dir.c_str(), 0770);
  auto shared = atomic_replace_private_file(dir / "t2", dir / "d");
  ASSERT_FALSE(shared);
  expect_error(shared.error(), OsErrorKind::permission_denied, "private directory is writable by other users");
  EXPECT_EQ(mode_of(dir), 0770u);
}

TEST_F(PrivateFile, AtomicReplaceNamesWithoutAFileName) {
  const fs::path dir = root_ / "n";
  fs::create_directories(dir / "x");
  auto r = atomic_replace_private_file(dir / "x" / "..", dir / "x" / "..");
  ASSERT_FALSE(r);
  // The parent of "n/x/.." is "n/x"; the walk is done before the names are examined.
  expect_error(r.error(), OsErrorKind::invalid_input, "temp has no name");
}

// ---- durable whole-file writes ----

TEST_F(PrivateFile, WriteAtomicallyCreatesAndReplaces) {
  const fs::path file = root_ / "home" / "auth.json";
  ASSERT_TRUE(write_private_file_atomically(file, "first"));
  EXPECT_EQ(read_text(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root_ / "home"), 0700u);
  ASSERT_TRUE(write_private_file_atomically(file, std::string(100000, 'z')));
  EXPECT_EQ(read_text(file), std::string(100000, 'z'));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "home")) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  // A trailing "." names the same file; nothing is created below it.
  ASSERT_TRUE(write_private_file_atomically(root_ / "home" / "auth.json" / ".", "dot"));
  EXPECT_EQ(read_text(file), "dot");
}

TEST_F(PrivateFile, WriteAtomicallyRemovesItsTemporaryFileOnFailure) {
  const fs::path dir = root_ / "home";
  fs::create_directories(dir / "occupied");
  write_text(dir / "occupied" / "keep", "k", 0600);
  auto r = write_private_file_atomically(dir / "occupied", "data");  // a directory cannot be replaced by a file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OsErrorKind::os);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(read_text(dir / "occupied" / "keep"), "k");

  fs::create_directory_symlink(dir, root_ / "link");
  auto s = write_private_file_atomically(root_ / "link" / "f", "data");
  ASSERT_FALSE(s);
  expect_os_error(s.error(), ELOOP);
  EXPECT_FALSE(fs::exists(dir / "f"));
}

// ---- several writers of one file ----

// What one atomic writer does: the module's own helper, or the durable-file seam's.
struct AtomicWriter {
  const char* name;
  Result<> (*write)(const fs::path& path, std::string_view bytes);
};

const AtomicWriter kAtomicWriters[] = {
    {"write_private_file_atomically",
     [](const fs::path& p, std::string_view b) { return write_private_file_atomically(p, b); }},
    {"FileEnv::write_atomically",
     [](const fs::path& p, std::string_view b) { return FileEnv::real()->write_atomically(p, b); }},
};

// Waits for a child (bounded), giving its exit status, or -1 when it did not end in time.
int wait_child(pid_t pid) {
  int status = 0;
  const bool ended = gax_testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                             std::chrono::seconds(120), std::chrono::milliseconds(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PrivateFile, ConcurrentAtomicWritersOfOneFileAreEachReportedAsDone) {
  constexpr int kProcs = 4;
  constexpr int kWrites = 50;
  for (const AtomicWriter& writer : kAtomicWriters) {
    SCOPED_TRACE(writer.name);
    const fs::path dir = root_ / (std::string("w-") + (writer.name[0] == 'w' ? "helper" : "env"));
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    const fs::path dest = dir / "shared.json";
    // Every rename onto the destination, counted by the kernel. (Its source is watched too: the
    // kernel merges an event into an identical one queued just before it.)
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);

    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int failed = 0;
        for (int w = 0; w < kWrites; ++w) {
          const std::string text = "p" + std::to_string(p) + "-w" + std::to_string(w);
          if (auto r = writer.write(dest, text); !r) {
            if (failed++ == 0) std::fprintf(stderr, "write failed: %s\n", r.error().message().c_str());
          }
        }
        std::_Exit(std::min(failed, 100));
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) EXPECT_EQ(wait_child(pid), 0) << "writes reported as failed";

    int renames = 0;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        ASSERT_EQ(ev->mask & IN_Q_OVERFLOW, 0u);
        if ((ev->mask & IN_MOVED_TO) != 0 && ev->len > 0 && std::string_view(ev->name) == "shared.json") ++renames;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    ::close(watch);
    // Each write reported as done did put its file in place.
    EXPECT_EQ(renames, kProcs * kWrites);
    const std::string last = read_text(dest);
    EXPECT_TRUE(last.size() >= 4 && last[0] == 'p' && last.find("-w") != std::string::npos) << last;
    EXPECT_EQ(mode_of(dest), 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"shared.json"});  // no temporary left behind
  }
}

// Both writers walk the directory once and hold it: the walk's refusals must still stop them
// before anything is written.
TEST_F(PrivateFile, AtomicWritersRefuseLinkedOrSharedDirectories) {
  for (const AtomicWriter& writer : kAtomicWriters) {
    SCOPED_TRACE(writer.name);
    const fs::path real = root_ / writer.name / "real";
    fs::create_directories(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, root_ / writer.name / "link");
    auto linked = writer.write(root_ / writer.name / "link" / "doc.json", "x");
    ASSERT_FALSE(linked);
    expect_os_error(linked.error(), ELOOP);
    EXPECT_TRUE(fs::is_empty(real));

    const fs::path shared = root_ / writer.name / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0770);
    auto refused = writer.write(shared / "doc.json", "x");
    ASSERT_FALSE(refused);
    expect_error(refused.error(), OsErrorKind::permission_denied, "private directory is writable by other users");
    EXPECT_TRUE(fs::is_empty(shared));
    EXPECT_EQ(mode_of(shared), 0770u) << "an existing directory is never re-moded";
  }
}

TEST_F(PrivateFile, AbandonedTemporariesAreRemovedByTheNextWriterOfTheFile) {
  for (const AtomicWriter& writer : kAtomicWriters) {
    SCOPED_TRACE(writer.name);
    const fs::path dir = root_ / (std::string("t-") + (writer.name[0] == 'w' ? "helper" : "env"));
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    const auto hour_ago = [](const fs::path& p) {
      const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    const fs::path old_left = dir / ".doc.json.tmp-0123456789abcdef";
    const fs::path fresh = dir / ".doc.json.tmp-00000000000000aa";
    const fs::path old_locked = dir / ".doc.json.tmp-00000000000000bb";
    const fs::path not_hex = dir / ".doc.json.tmp-0123456789abcdeg";
    const fs::path other_file = dir / ".other.json.tmp-0123456789abcdef";
    const fs::path old_link = dir / ".doc.json.tmp-00000000000000cc";
    for (const auto& p : {old_left, fresh, old_locked, not_hex, other_file}) write_text(p, "partial", 0600);
    fs::create_symlink(root_ / "elsewhere", old_link);
    for (const auto& p : {old_left, old_locked, not_hex, other_file, old_link}) hour_ago(p);
    // A writer still at work holds its temporary locked, however long it takes.
    const int held = ::open(old_locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto r = writer.write(dir / "doc.json", "whole");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_text(dir / "doc.json"), "whole");
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_left)));
    for (const auto& p : {fresh, old_locked, not_hex, other_file, old_link}) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    }

    // Freshness is told against the time the caller gives; the lock still wins.
    remove_abandoned_atomic_temps(dir / "doc.json", std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(old_locked));
    ::close(held);
    remove_abandoned_atomic_temps(dir / "doc.json", std::chrono::system_clock::now());
    EXPECT_FALSE(fs::exists(old_locked));
    EXPECT_TRUE(fs::exists(fs::symlink_status(old_link)));
  }
}

TEST_F(PrivateFile, TemporaryNamesFollowOnePattern) {
  const std::string a = atomic_temp_name("doc.json"), b = atomic_temp_name("doc.json");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), std::string(".doc.json.tmp-").size() + 16);
  EXPECT_TRUE(a.starts_with(".doc.json.tmp-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  const std::string long_name(300, 'n');
  EXPECT_EQ(atomic_temp_name(long_name).size(), 1 + 100 + 5 + 16u);
}

TEST_F(PrivateFile, PublishOnceMakesAFileAndNeverReplacesOne) {
  auto dir = unix_walk_directory(root_, false, false);
  ASSERT_TRUE(dir) << dir.error().message();
  auto first = publish_private_file_once(*dir, "key", "first");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_text(root_ / "key"), "first");
  EXPECT_EQ(mode_of(root_ / "key"), 0600u);
  const ino_t made = inode_of(root_ / "key");

  // A second maker loses: the file keeps its bytes and its inode, with one link.
  auto second = publish_private_file_once(*dir, "key", "second");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_text(root_ / "key"), "first");
  EXPECT_EQ(inode_of(root_ / "key"), made);
  EXPECT_EQ(fs::hard_link_count(root_ / "key"), 1u);
  // Neither left its temporary behind.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "key");
}

TEST_F(PrivateFile, PublishOnceReportsWhereItFailed) {
  // A directory removed while held open takes no new names.
  fs::create_directory(root_ / "gone");
  auto dir = unix_walk_directory(root_ / "gone", false, false);
  ASSERT_TRUE(dir) << dir.error().message();
  fs::remove(root_ / "gone");
  auto made = publish_private_file_once(*dir, "key", "bytes");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is_not_found()) << made.error().message();
  EXPECT_TRUE(made.error().message().starts_with("creating its temporary: ")) << made.error().message();
}

// ---- failure injection ----

TEST_F(PrivateFile, InjectedSyncFailuresStopAtNewDirectoriesAndFiles) {
  PrivatePathDurabilityFailureInjector injector(1);
  auto f = open_private_append_with_failure_injector(root_ / "new" / "file", &injector);
  ASSERT_FALSE(f);
  expect_error(f.error(), OsErrorKind::other, "injected private-path parent directory sync failure");
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_FALSE(fs::exists(root_ / "new" / "file"));

  // The directory exists now, so the next injection point is the new file.
  PrivatePathDurabilityFailureInjector second(1);
  auto g = open_private_append_with_failure_injector(root_ / "new" / "file", &second);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text, "injected private-path parent directory sync failure");
  EXPECT_EQ(second.remaining(), 0u);

  // Nothing new to create: no injection point is reached.
  PrivatePathDurabilityFailureInjector third(5);
  auto h = open_private_append_with_failure_injector(root_ / "new" / "file", &third);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(third.remaining(), 5u);
  EXPECT_TRUE(open_private_append_with_failure_injector(root_ / "new" / "file", nullptr));
}

// ---- File and OsError ----

TEST_F(PrivateFile, FileHelpers) {
  auto f = open_private_append(root_ / "f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("hello world"));
  ASSERT_TRUE(f->truncate(5));
  EXPECT_EQ(*f->read_all(), "hello");
  File moved = std::move(*f);
  EXPECT_FALSE(f->is_open());
  EXPECT_TRUE(moved.is_open());
  const int fd = moved.fd();
  moved.close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  auto again = open_private_append(root_ / "f");
  ASSERT_TRUE(again);
  EXPECT_EQ(::fcntl(again->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A checked close closes too, and reports nothing for a file already closed.
  const int again_fd = again->fd();
  EXPECT_TRUE(again->close_checked());
  EXPECT_FALSE(again->is_open());
  EXPECT_EQ(::fcntl(again_fd, F_GETFD), -1);
  EXPECT_TRUE(again->close_checked());
}

TEST(SecurePathError, MessageShowsTheOsErrorNumber) {
  const OsError e = OsError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, OsErrorKind::os);
  EXPECT_TRUE(e.is_not_found());
  EXPECT_FALSE(e.is_already_exists());
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  const OsError d{OsErrorKind::permission_denied, 0, "private file changed while it was hardened"};
  EXPECT_EQ(d.message(), "private file changed while it was hardened");
}

TEST_F(PrivateFile, DescriptorsAreClosedOnFailure) {
  auto count_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  write_text(root_ / "plain", "x", 0600);
  ASSERT_EQ(::link((root_ / "plain").c_str(), (root_ / "plain2").c_str()), 0);
  const int before = count_fds();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(open_private_append(root_ / "plain" / "f"));
    EXPECT_FALSE(open_private_append(root_ / "plain"));
    EXPECT_FALSE(atomic_replace_private_file(root_ / "plain", root_ / "dest"));
    EXPECT_FALSE(create_private_file(root_ / "a" / "b" / ".." / "c"));
  }
  EXPECT_EQ(count_fds(), before);
}

}  // namespace
}  // namespace gax_base

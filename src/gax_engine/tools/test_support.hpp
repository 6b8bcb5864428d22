// Temporary directories and small file helpers for the engine's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace gax_engine::testing {

// Owns one directory from construction to destruction. Copying is deleted because two owners would
// both delete the same tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gax_engine_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ can
    // be taken only after it returns.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }
  std::string str(std::string_view rel) const { return (path_ / std::string(rel)).string(); }

  // Writes a file (creating parents) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    auto p = path_ / std::string(rel);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::filesystem::path mkdir(std::string_view rel) const {
    auto p = path_ / std::string(rel);
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool running_as_root() { return geteuid() == 0; }

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  // The old directory is read in the initializer list, before the body changes it. The working
  // directory belongs to the whole process, so nested objects must end in reverse order.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace gax_engine::testing

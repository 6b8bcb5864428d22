// Test fixtures shared by the components' GoogleTest binaries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gax_testing {

// A private (0700) directory under the system temp dir, removed with everything in it when the
// fixture goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }
  std::string str(std::string_view rel) const { return (path_ / std::string(rel)).string(); }

  // Writes a file (creating its parents) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // Creates a directory (and its parents) and returns its path.
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace gax_testing

// Running a test's work where permission checks bind. Root reads and writes anything, so a test of
// an unreadable folder or a read-only one proves nothing as root: there the work runs in a forked
// child that has dropped to the unprivileged user "nobody", on files handed to that user in a
// folder it can reach. Without root the checks already bind and the work runs here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace gax_testing {

inline constexpr uid_t kUnprivilegedUid = 65534;  // nobody
inline constexpr gid_t kUnprivilegedGid = 65534;  // nogroup

// A fresh folder under /tmp that the unprivileged user owns when this process is root (so it can
// reach and change it), removed with everything in it when dropped.
class UnprivilegedDir {
 public:
  UnprivilegedDir();
  ~UnprivilegedDir();
  UnprivilegedDir(const UnprivilegedDir&) = delete;
  UnprivilegedDir& operator=(const UnprivilegedDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }
  // Writes a file (making its folders), owned by the unprivileged user when root.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Hands `path` to the unprivileged user when this process is root; nothing otherwise.
void give_to_unprivileged(const std::filesystem::path& path);

// Runs `fn` where permission checks bind (see above) and gives back its text: empty for success,
// else what went wrong. As root the child's own failure (privileges not dropped, a crash, an exit
// other than 0) is reported as text too, never taken for success.
std::string as_unprivileged(const std::function<std::string()>& fn);

}  // namespace gax_testing

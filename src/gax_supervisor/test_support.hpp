// Test fixtures: a private folder for agent programs outside the world-writable scratch folders,
// which the command check refuses, so that the tests pass from a clone anywhere (/tmp included).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gax_supervisor::testing {

inline bool under_scratch(std::string_view p) {
  for (std::string_view scratch : {"/tmp", "/private/tmp", "/var/tmp", "/dev/shm"}) {
    if (p == scratch || (p.starts_with(scratch) && p.size() > scratch.size() && p[scratch.size()] == '/')) return true;
  }
  return false;
}

// A fresh 0700 folder outside the scratch folders (under $HOME/.cache, $HOME or the working
// folder, the first that works), or why none could be made.
struct ProgramFolder {
  std::optional<std::filesystem::path> path;
  std::string why_none;
};
inline ProgramFolder make_program_folder() {
  std::vector<std::filesystem::path> candidates;
  if (const char* home = std::getenv("HOME"); home && *home) {
    candidates.emplace_back(std::filesystem::path(home) / ".cache");
    candidates.emplace_back(home);
  }
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) candidates.push_back(cwd);
  std::string why;
  for (const auto& base : candidates) {
    const std::string text = base.lexically_normal().string();
    if (!base.is_absolute() || under_scratch(text)) {
      why += text + ": under a world-writable scratch folder; ";
      continue;
    }
    std::filesystem::create_directories(base, ec);
    std::string tmpl = (base / "gax agent-programs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why += text + ": mkdtemp: " + std::strerror(errno) + "; ";
      continue;
    }
    ::chmod(tmpl.c_str(), 0700);
    return {std::filesystem::path(tmpl), {}};
  }
  return {std::nullopt, "no folder outside the world-writable scratch folders could be made (" + why + ")"};
}

// Agent programs: shell scripts in such a folder, removed with it.
class Scripts {
 public:
  Scripts() {
    auto made = make_program_folder();
    dir_ = made.path;
    why_none_ = made.why_none;
  }
  ~Scripts() {
    std::error_code ec;
    if (dir_) std::filesystem::remove_all(*dir_, ec);
  }
  Scripts(const Scripts&) = delete;
  Scripts& operator=(const Scripts&) = delete;

  bool ok() const { return dir_.has_value(); }
  const std::string& why_none() const { return why_none_; }
  const std::filesystem::path& dir() const { return *dir_; }
  std::string write(const std::string& name, const std::string& body) const {
    const std::filesystem::path p = *dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::filesystem::path path(const std::string& name) const { return *dir_ / name; }

 private:
  std::optional<std::filesystem::path> dir_;
  std::string why_none_;
};

}  // namespace gax_supervisor::testing

// Skips the test, saying why, when no folder for agent programs could be made.
#define GAX_REQUIRE_PROGRAM_FOLDER(scripts)                    \
  do {                                                         \
    if (!(scripts).ok()) GTEST_SKIP() << (scripts).why_none(); \
  } while (0)

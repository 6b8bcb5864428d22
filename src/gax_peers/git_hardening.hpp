// Hardening of `git` child processes run inside repositories that may be
// hostile: the repository's own configuration must not make git start other
// programs, prompt, page, or substitute objects.
//
// `Command` is any command record with `argv` (std::vector<std::string>, the
// program first), `env_set` (map of name to value) and `env_remove` (vector of
// names) — gax_process::Spec has this shape.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gax_peers {

// Global options, in order; they must stand before the subcommand.
inline const std::vector<std::string>& git_hardening_args() {
  static const std::vector<std::string>& args =
      *new std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                    // No pager, ssh as itself, no askpass program, no credential helpers.
                                    "--no-pager", "-c", "core.pager=cat", "-c", "core.sshCommand=ssh", "-c",
                                    "core.askPass=", "-c", "credential.helper="};
  return args;
}

// Environment of a hardened git.
inline const std::map<std::string, std::string>& git_hardening_env() {
  static const std::map<std::string, std::string>& env =
      *new std::map<std::string, std::string>{{"GIT_NO_REPLACE_OBJECTS", "1"},
                                              {"GIT_TERMINAL_PROMPT", "0"},
                                              {"GIT_PAGER", "cat"},
                                              {"PAGER", "cat"},
                                              {"GIT_ASKPASS", ""},
                                              {"SSH_ASKPASS", ""},
                                              {"GIT_SSH_COMMAND", "ssh"}};
  return env;
}
// Inherited variables that would name programs for git to run.
inline const std::vector<std::string>& git_hardening_env_remove() {
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"GIT_SSH", "GIT_EXTERNAL_DIFF", "GIT_EDITOR"};
  return names;
}

// Adds the hardening to a command for the program `git` that has no arguments
// yet; the caller adds its own ("-C", dir, subcommand, ...) afterwards.
template <class Command>
void harden_git_command(Command& command) {
  for (const auto& [k, v] : git_hardening_env()) command.env_set[k] = v;
  for (const auto& n : git_hardening_env_remove()) command.env_remove.push_back(n);
  for (const auto& a : git_hardening_args()) command.argv.push_back(a);
}

// Options a hardened porcelain `diff`, `log` or `show` needs after its
// subcommand: no external diff program and no textconv filter of the
// repository (diff.external cannot be reset with a global option).
inline std::vector<std::string> git_subcommand_hardening(std::string_view subcommand) {
  if (subcommand == "diff" || subcommand == "log" || subcommand == "show") return {"--no-ext-diff", "--no-textconv"};
  return {};
}

// Global options that disable the named filter drivers (clean, smudge and
// process programs), for drivers found in the repository's configuration.
inline std::vector<std::string> git_filter_overrides(const std::vector<std::string>& drivers) {
  std::vector<std::string> out;
  for (const auto& d : drivers)
    for (const char* key : {".clean=", ".smudge=", ".process="}) {
      out.push_back("-c");
      out.push_back("filter." + d + key);
    }
  return out;
}

// Names of filter drivers in `git config --list` output ("filter.<name>.<key>=...").
std::vector<std::string> filter_drivers_in_config(std::string_view config_list);

}  // namespace gax_peers

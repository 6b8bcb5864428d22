#include "gax_policy/permission/classify.hpp"

#include <algorithm>
#include <array>

#include "gax_policy/permission/text.hpp"

namespace gax_policy::permission {
namespace {

using std::string_view;

constexpr std::array<string_view, 40> FULL_ACCESS_TOOL_SEGMENTS = {
    "deploy",      "publish", "release", "kubectl",  "terraform", "helm",   "rollout",  "credential",
    "credentials", "secret",  "secrets", "password", "passwd",    "delete", "destroy",  "drop",
    "truncate",    "rm",      "rmdir",   "unlink",   "mkfs",      "dd",     "wipe",     "push",
    "reset",       "clean",   "curl",    "wget",     "egress",    "upload", "download", "send",
    "payment",     "charge",  "refund",  "wire",     "sudo",      "chmod",  "chown",    "setuid"};

constexpr std::array<string_view, 65> FULL_ACCESS_COMMAND_WORDS = {
    "deploy",        "publish",   "release",    "kubectl",     "terraform", "helm",        "docker push", "npm publish",
    "cargo publish", "aws ",      "gcloud",     "az ",         "apply",     "rollout",     "credential",  "secret",
    "token",         "password",  "api_key",    "apikey",      "ssh",       "private key", "private_key", "delete",
    "destroy",       "drop",      "drop table", "delete from", "truncate",  "rm ",         "rmdir",       "unlink",
    "mkfs",          "dd ",       "format",     "wipe",        "git push",  "push",        "force-push",  "force_push",
    "reset --hard",  "git clean", "git reset",  "network",     "http",      "https",       "curl",        "wget",
    "fetch",         "request",   "egress",     "upload",      "download",  "payment",     "charge",      "refund",
    "transfer",      "wire",      "email",      "send",        "sms",       "sudo",        "chmod",       "chown",
    "setuid"};

constexpr std::array<string_view, 25> CREDENTIAL_PATH_MARKERS = {"ssh",
                                                                 "id_rsa",
                                                                 "id_dsa",
                                                                 "id_ecdsa",
                                                                 "id_ed25519",
                                                                 ".gnupg",
                                                                 "secring",
                                                                 ".aws/credentials",
                                                                 ".aws\\credentials",
                                                                 ".kube/config",
                                                                 ".kube\\config",
                                                                 ".docker/config.json",
                                                                 ".netrc",
                                                                 ".pgpass",
                                                                 ".npmrc",
                                                                 "service-account",
                                                                 "service_account",
                                                                 "credential",
                                                                 "secret",
                                                                 "password",
                                                                 "keychain",
                                                                 ".pem",
                                                                 ".p12",
                                                                 ".pfx",
                                                                 ".env"};

constexpr std::array<string_view, 34> FULL_ACCESS_PHRASES = {
    "drop table",  "drop database", "drop schema",   "delete from", "truncate table", "rm -rf",     "rm -fr",
    "rm -r ",      "mkfs",          "shred -",       "dd if=",      "sudo ",          "chmod ",     "chown ",
    "setuid",      "git push",      "git reset",     "git clean",   "reset --hard",   "force-push", "force_push",
    "docker push", "npm publish",   "cargo publish", "kubectl ",    "terraform ",     "helm ",      "aws ",
    "gcloud ",     "curl ",         "wget ",         "private key", "private_key",    "-----begin"};

constexpr std::array<string_view, 9> DEPLOY_PHRASES = {"git push",     "git commit",    "git tag",
                                                       "docker push",  "kubectl apply", "kubectl rollout",
                                                       "helm install", "helm upgrade",  "terraform apply"};

constexpr std::array<string_view, 12> DESTRUCTIVE_PHRASES = {"rm -rf",
                                                             "rm -r ",
                                                             "rm -f ",
                                                             "mkfs",
                                                             "shred ",
                                                             "dd if=",
                                                             "drop table",
                                                             "drop database",
                                                             "delete from",
                                                             "truncate table",
                                                             "terraform destroy",
                                                             "kubectl delete"};

constexpr std::array<string_view, 32> READ_VERBS = {
    "read",   "get",      "list",      "search",  "query",    "select", "find",     "grep",
    "stat",   "describe", "inspect",   "show",    "view",     "count",  "head",     "tail",
    "cat",    "diff",     "status",    "lookup",  "fetch",    "load",   "scan",     "peek",
    "exists", "resolve",  "summarize", "analyze", "classify", "parse",  "validate", "check"};

constexpr std::array<string_view, 33> IRREVERSIBLE_VERBS = {
    "send",    "sendmail", "notify", "dispatch", "broadcast", "announce", "publish",  "enqueue", "pay",
    "payment", "payments", "charge", "refund",   "payout",    "invoice",  "checkout", "wire",    "remit",
    "delete",  "destroy",  "purge",  "wipe",     "shred",     "erase",    "truncate", "mkfs",    "rm",
    "rmdir",   "unlink",   "drop",   "revoke",   "actuate",   "unlock"};

constexpr std::array<string_view, 29> COMPENSABLE_VERBS = {
    "insert",      "upsert",   "create",  "put",     "update",    "patch",  "clone",   "register",
    "provision",   "allocate", "attach",  "mount",   "subscribe", "enable", "disable", "start",
    "stop",        "restart",  "grant",   "push",    "tag",       "commit", "deploy",  "deployment",
    "deployments", "rollout",  "install", "upgrade", "upload"};

constexpr std::array<string_view, 27> MUTATION_PHRASES = {
    "insert into",  "delete from",  "drop table",      "drop column",    "drop database",
    "drop index",   "drop view",    "drop constraint", "alter table",    "alter column",
    "create table", "create index", "create database", "truncate table", "replace into",
    "merge into",   "grant ",       "revoke ",         "-delete",        "-exec rm",
    "--force",      "--overwrite",  "--prune",         "rm -",           "mv ",
    "chmod ",       "chown "};

constexpr std::array<string_view, 14> FILESYSTEM_WORDS = {"fs",     "dir",    "file",      "path",      "edit",
                                                          "save",   "files",  "write",     "mkdir",     "touch",
                                                          "folder", "append", "directory", "filesystem"};

constexpr std::array<string_view, 10> TEMP_PATH_PREFIXES = {
    "/tmp/",     "/private/tmp/", "/var/tmp/",           "/private/var/tmp/", "/var/folders/", "/private/var/folders/",
    "/dev/shm/", "c:\\temp\\",    "c:\\windows\\temp\\", "\\\\?\\c:\\temp\\"};

template <std::size_t N>
bool contains_any(string_view text, const std::array<string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](string_view w) { return text.find(w) != string_view::npos; });
}

template <std::size_t N>
bool any_segment_in(const std::vector<std::string>& segments, const std::array<string_view, N>& words) {
  return std::any_of(segments.begin(), segments.end(),
                     [&](const std::string& s) { return std::find(words.begin(), words.end(), s) != words.end(); });
}

bool base_is_full_access(const gax_ir::Action& action, string_view haystack) {
  if (action.tool && tool_name_is_full_access(*action.tool)) return true;
  if (auto cmd = command_line(action); cmd && contains_any(*cmd, FULL_ACCESS_COMMAND_WORDS)) return true;
  if (hits_credential_param_key(action)) return true;
  if (contains_any(path_parameter_haystack(action), CREDENTIAL_PATH_MARKERS)) return true;
  return contains_any(haystack, FULL_ACCESS_PHRASES);
}

bool under_scratch_location(string_view token) {
  const std::string resolved = resolve_dot_segments(token);
  return std::any_of(TEMP_PATH_PREFIXES.begin(), TEMP_PATH_PREFIXES.end(),
                     [&](string_view p) { return string_view(resolved).starts_with(p); });
}

}  // namespace

PermissionTier RiskClassifier::classify_with_haystack(const gax_ir::Action& action,
                                                      std::optional<string_view> haystack) const {
  PermissionTier tier = PermissionTier::sandbox_edit;
  switch (action.type) {
    case gax_ir::ActionType::state_write: tier = PermissionTier::sandbox_edit; break;
    case gax_ir::ActionType::state_read:
    case gax_ir::ActionType::assertion: tier = PermissionTier::read_only; break;
    case gax_ir::ActionType::tool_call: {
      std::string built;
      if (!haystack) {
        built = action_haystack(action);
        haystack = built;
      }
      tier = base_is_full_access(action, *haystack) ? PermissionTier::full_access : PermissionTier::sandbox_edit;
      break;
    }
  }
  for (const auto& rule : rules_) {
    if (rule.matches && rule.matches(action)) tier = higher_of(tier, rule.tier);
  }
  return tier;
}

bool tool_name_is_full_access(string_view tool_name) {
  return any_segment_in(name_segments(tool_name), FULL_ACCESS_TOOL_SEGMENTS);
}

gax_ir::Reversibility classify_reversibility_with_haystack(const gax_ir::Action& action,
                                                           std::optional<string_view> haystack) {
  using gax_ir::Reversibility;
  if (action.type != gax_ir::ActionType::tool_call) return Reversibility::reversible;
  std::string built;
  if (!haystack) {
    built = action_haystack(action);
    haystack = built;
  }
  const string_view hay = *haystack;
  const std::vector<std::string> segments = action.tool ? name_segments(*action.tool) : std::vector<std::string>{};

  const bool quiet = !contains_any(hay, DEPLOY_PHRASES) && hay.find("insert into") == string_view::npos;
  if (contains_any(hay, DESTRUCTIVE_PHRASES)) return Reversibility::irreversible;

  const bool irreversible_verb = any_segment_in(segments, IRREVERSIBLE_VERBS);
  const bool compensable_verb = any_segment_in(segments, COMPENSABLE_VERBS);
  const bool update_set = hay.find("update ") != string_view::npos && hay.find(" set ") != string_view::npos;
  if (any_segment_in(segments, READ_VERBS) && !irreversible_verb && !compensable_verb && quiet &&
      !contains_any(hay, MUTATION_PHRASES) && !update_set) {
    return Reversibility::reversible;
  }
  if (irreversible_verb) return Reversibility::irreversible;
  if (compensable_verb) return Reversibility::compensable;
  if (!quiet) return Reversibility::compensable;
  if (segments.empty()) return Reversibility::irreversible;
  if (any_segment_in(segments, FILESYSTEM_WORDS)) {
    for (string_view token : absolute_path_tokens(hay)) {
      if (!under_scratch_location(token)) return Reversibility::irreversible;
    }
    const std::string path_hay = path_parameter_haystack(action);
    if (!absolute_path_tokens(path_hay).empty()) return Reversibility::reversible;
    return Reversibility::irreversible;
  }
  return Reversibility::irreversible;
}

std::string resolve_dot_segments(string_view token) {
  // The root stays as written: "/", "\\?\c:\", "c:\" (either slash), or "\\" for a share.
  std::size_t root = 0;
  bool windows = true;
  if (token.starts_with("\\\\?\\") && token.size() >= 7 && token[5] == ':' && (token[6] == '\\' || token[6] == '/')) {
    root = 7;
  } else if (token.size() >= 3 && token[1] == ':' && (token[2] == '/' || token[2] == '\\')) {
    root = 3;
  } else if (token.starts_with("\\\\")) {
    root = 2;
  } else if (token.starts_with('/')) {
    root = 1;
    windows = false;
  }
  auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };

  // Each kept segment with the separator that followed it (none for the last one).
  std::vector<string_view> kept;
  bool changed = false;
  std::size_t i = root;
  while (i < token.size()) {
    std::size_t j = i;
    while (j < token.size() && !is_sep(token[j])) ++j;
    const string_view name = token.substr(i, j - i);
    const string_view with_sep = token.substr(i, j < token.size() ? j - i + 1 : j - i);
    if (name == ".") {
      changed = true;
    } else if (name == "..") {
      changed = true;
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(with_sep);
    }
    i = j < token.size() ? j + 1 : j;
  }
  if (!changed) return std::string(token);
  std::string out(token.substr(0, root));
  for (string_view s : kept) out.append(s);
  return out;
}

}  // namespace gax_policy::permission

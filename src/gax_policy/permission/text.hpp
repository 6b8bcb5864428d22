// The texts the permission classifiers match their word lists against: the command line, the
// action haystack, the path-parameter haystack, identifier segments, absolute-path tokens and the
// credential-key test. All pure functions; none fails.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_policy::permission {

// Parameter keys that make up a command line, in command-line order.
inline constexpr std::array<std::string_view, 11> COMMAND_KEYS = {
    "command", "cmd", "executable", "program", "bin", "binary", "args", "argv", "arguments", "flags", "options"};

// Keys (ASCII-lowercased) whose values are paths.
inline constexpr std::array<std::string_view, 23> PATH_KEYS = {
    "path",      "paths",  "file",   "files",       "filepath", "filename",    "file_path",  "dir",
    "directory", "folder", "dest",   "destination", "target",   "target_path", "output",     "output_path",
    "out",       "src",    "source", "source_path", "cwd",      "workdir",     "working_dir"};

// Normalised key forms that name a credential.
inline constexpr std::array<std::string_view, 15> CREDENTIAL_KEYS = {
    "token",       "apikey",       "bearer",       "apitoken",     "accesskey",
    "authtoken",   "secretkey",    "privatekey",   "signingkey",   "accesstoken",
    "bearertoken", "clientsecret", "refreshtoken", "sessiontoken", "authorization"};

// Key segments that name a credential.
inline constexpr std::array<std::string_view, 7> CREDENTIAL_KEY_SEGMENTS = {
    "secret", "secrets", "passwd", "password", "passphrase", "credential", "credentials"};

// Appends every textual leaf of `value`, each followed by one space: strings as they are, null,
// booleans and numbers as their compact JSON; object members in ascending key order, keys left out.
void collect_strings(const gax_json::Value& value, std::string& out);

// The ASCII-lowercased concatenation of the command-key parameters, or nothing when empty.
std::optional<std::string> command_line(const gax_ir::Action& action);

// Tool name line, command line, then one line per other parameter (keys in byte order); all
// ASCII-lowercased.
std::string action_haystack(const gax_ir::Action& action);
// The same text, under the name callers outside the permission module use.
std::string action_text(const gax_ir::Action& action);

// Segments of an identifier, split at non-alphanumeric characters and camel-case boundaries, each
// in Unicode lowercase: "getJSONValue" -> "get", "jsonvalue".
std::vector<std::string> name_segments(std::string_view text);

// Strings found under path keys (at any depth below one), each followed by a space, ASCII-lowercased.
std::string path_parameter_haystack(const gax_ir::Action& action);

// White-space separated tokens, trimmed of quotes, brackets, commas, semicolons and backticks,
// that are absolute paths ("/x", "\\server", "c:/x", "c:\x"), as views into `text`.
std::vector<std::string_view> absolute_path_tokens(std::string_view text);

// Whether a parameter key names a credential ("apiKey", "Client_Secret", "db_password").
bool key_is_credential(std::string_view key);
// Whether any parameter key, at any depth, names a credential.
bool hits_credential_param_key(const gax_ir::Action& action);

}  // namespace gax_policy::permission

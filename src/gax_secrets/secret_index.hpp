// The secret index: the list of secret addresses (service, key) stored through the secrets
// facade, kept in "secret_index.json" in the product home. It never holds a value. Changes are
// made under a file lock beside it ("secret_index.json.lock"), so writers in several processes do
// not lose each other's entries, and are written through a unique temporary file, synced and
// renamed into place.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_secrets {

struct IndexEntry {
  std::string service;
  std::string key;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct SecretIndex {
  std::vector<IndexEntry> entries;  // in the order addresses were first stored
  friend bool operator==(const SecretIndex&, const SecretIndex&) = default;
};

inline constexpr const char* kSecretIndexFile = "secret_index.json";

// The file's form: two-space indentation, one key or element per line, [] for no entries, no
// line feed after the closing brace.
std::string render_index(const SecretIndex& index);

// The index a file's text holds; none when it does not parse (not JSON, wrong shape, an entry
// without "service" or "key", a member given twice).
std::optional<SecretIndex> parse_index(std::string_view text);

// The index at `path`; empty when the file is missing, unreadable or does not parse.
SecretIndex load_index_at(const std::filesystem::path& path);

// Asked while waiting for the index lock; true ends the wait (the caller was interrupted).
using StopCheck = std::function<bool()>;

// What a change of the index did: true when the file was written, false when it needed no change;
// a failure when it needed one and was not changed, with a text that says why (the lock that
// could not be taken, or the path written and the rule or system error that refused it:
// "writing /h/secret_index.json: private directory is writable by other users"). The index's
// folder must be owner-private: a folder others may write is refused, never loosened.
using IndexChange = std::expected<bool, std::string>;

// Adds the address as the last entry unless it is there already. A file that does not parse is
// first moved aside to "secret_index.json.unreadable-{random}" so its content is kept, and a
// fresh index is written.
IndexChange index_remember_at(const std::filesystem::path& path, const IndexEntry& entry, const StopCheck& stop = {});
// Drops every entry equal to the address; the file is rewritten only when one was dropped. A
// missing or unparsable index has nothing to drop.
IndexChange index_forget_at(const std::filesystem::path& path, const IndexEntry& entry, const StopCheck& stop = {});

}  // namespace gax_secrets

GAX_JSON_DECLARE(gax_secrets::IndexEntry)
GAX_JSON_DECLARE(gax_secrets::SecretIndex)

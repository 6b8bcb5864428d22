// The JSON facade through which the Python host reads, stores, deletes, inspects and lists
// secrets. Each operation addresses one secret by (service, key) (an absent service is "gax"; an
// empty one is a service of its own), refuses the daemon's own credential metadata, and answers
// either a JSON object (compact, keys sorted) or a failure text. Stores and deletes also keep the
// secret index (secret_index.hpp), the only list of secrets this facade can give.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_index.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_secrets::facade {

inline constexpr std::string_view kReservedRefusal =
    "reserved_private_secret: this daemon-owned credential metadata is available only through its dedicated "
    "connection surface";

// The refusal of an address whose service or key cannot name a secret (secret_name_fault), given
// before the reserved check and any other work: this prefix, then the fault ("key holds a NUL
// character").
inline constexpr std::string_view kInvalidNamePrefix = "invalid_secret_name: ";

// Success: the JSON object's text; failure: the failure text (the invalid-name or the reserved
// refusal, or a failure object {"code", "context"?, "message"} as compact JSON).
using Answer = std::expected<std::string, std::string>;

// The failure object of a store error: "code" (unavailable, not_found, access_denied,
// user_cancelled, helper_timed_out, backend, invalid_json), "context" {"key", "service"} for
// not_found, "message" (the display text, or a fixed text for the kinds whose detail is dropped).
std::string json_err(const SecretError& error);

// What the facade works on: the lookup (its store and operator broker) and the index's home.
struct Facade {
  SecretLookup* lookup = nullptr;
  // Asked while waiting for the index lock.
  StopCheck stop;

  // {"key", "service", "value"}. The text holds the value and is the caller's to wipe once done
  // with (keychain_wire::wipe): no other copy of the value is left in this process.
  Answer get(const std::optional<std::string>& service, const std::string& key) const;
  // {"key", "service", "stored": true}; when the index could not be changed the secret stays
  // stored and "index_error" says why the index was not updated (the folder rule or the system
  // failure that refused it), so a listing that will miss the secret is never a surprise.
  Answer put(const std::optional<std::string>& service, const std::string& key, std::string_view value) const;
  // {"deleted": true, "key", "service"}, with "index_error" as for put. A delete the store did not
  // carry out is a failure and leaves the index as it was.
  Answer remove(const std::optional<std::string>& service, const std::string& key) const;
  Answer status(const std::optional<std::string>& service, const std::string& key) const;
  // {"secrets": [{"exists": bool or null, "key", "service"}]}, sorted by service then key. Never fails.
  std::string list() const;
  // {"available", "reason"?}. Never fails.
  std::string is_available() const;
  // The value alone.
  Answer read_raw(const std::optional<std::string>& service, const std::string& key) const;
  // {"available", "backend": "keychain", "reason"}; an unavailable store without a reason of its
  // own gives "OS keychain is unavailable.".
  std::string keychain_status() const;
};

}  // namespace gax_secrets::facade

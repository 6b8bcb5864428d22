#include "gax_secrets/facade.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <boost/json/object.hpp>

#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_secrets/keychain_wire.hpp"

namespace gax_secrets::facade {
namespace {

SecretRef address(const std::optional<std::string>& service, const std::string& key) {
  return SecretRef(service ? *service : std::string(kDefaultService), key);
}

std::optional<std::filesystem::path> index_path(const SecretLookup& lookup) {
  if (!lookup.home()) return std::nullopt;
  return *lookup.home() / kSecretIndexFile;
}

// The refusal of an address before any work, or none: a name that cannot be a secret's (on the
// whole text, so "gax\0" never passes the reserved check as another service and then reaches the
// keychain as "gax"), then the daemon's own credential metadata.
std::optional<std::string> refusal(const SecretRef& ref) {
  if (auto fault = secret_name_fault(ref.service, ref.key)) return std::string(kInvalidNamePrefix) + *fault;
  if (is_daemon_private_secret(ref.service, ref.key)) return std::string(kReservedRefusal);
  return std::nullopt;
}

// The text of an index change that failed, for the answer of a store or delete that did happen.
std::string index_error(const std::string& why) { return "the secret index was not updated: " + why; }

boost::json::object pair(const SecretRef& ref) {
  boost::json::object o;
  o["key"] = ref.key;
  o["service"] = ref.service;
  return o;
}

}  // namespace

std::string json_err(const SecretError& error) {
  using K = SecretError::Kind;
  boost::json::object o;
  std::string message = error.display();
  switch (error.kind) {
    case K::Unavailable: o["code"] = "unavailable"; break;
    case K::NotFound:
      o["code"] = "not_found";
      o["context"] = boost::json::object{{"key", error.key}, {"service", error.service}};
      break;
    case K::AccessDenied:
      o["code"] = "access_denied";
      message = "secret store access denied";
      break;
    case K::Cancelled:
      o["code"] = "user_cancelled";
      message = "secret store access cancelled";
      break;
    case K::HelperTimeout:
      o["code"] = "helper_timed_out";
      message = "secret store helper timed out";
      break;
    case K::Backend: o["code"] = "backend"; break;
    case K::InvalidJson: o["code"] = "invalid_json"; break;
  }
  o["message"] = message;
  return gax_json::write(o);
}

Answer Facade::get(const std::optional<std::string>& service, const std::string& key) const {
  SecretRef ref = address(service, key);
  if (auto no = refusal(ref)) return std::unexpected(std::move(*no));
  auto value = lookup->read_via_operator_broker_or_keychain(ref);
  if (!value) return std::unexpected(json_err(value.error()));
  // The object's text is written straight into one block of its exact size, and the value read is
  // wiped: no copy of the value is left behind (a JSON tree's own copy, a text's block outgrown, the
  // last bytes the copies moved, still in this thread's vector registers).
  static constexpr std::string_view kKeys[] = {"key", "service", "value"};
  const std::string_view texts[] = {ref.key, ref.service, *value};
  std::size_t size = 2 + 2 * (std::size(kKeys) - 1) + std::size(kKeys);  // braces, commas, colons
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    size += gax_json::Writer::escaped_size(kKeys[i]) + gax_json::Writer::escaped_size(texts[i]);
  std::string text;
  text.reserve(size);
  gax_json::Writer w(text);
  w.begin_object();
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    w.key(kKeys[i]);
    w.string(texts[i]);
  }
  w.end_object();
  keychain_wire::wipe(*value);
  keychain_wire::wipe_registers();
  return text;
}

Answer Facade::read_raw(const std::optional<std::string>& service, const std::string& key) const {
  SecretRef ref = address(service, key);
  if (auto no = refusal(ref)) return std::unexpected(std::move(*no));
  auto value = lookup->read_via_operator_broker_or_keychain(ref);
  if (!value) return std::unexpected(json_err(value.error()));
  return std::move(*value);
}

Answer Facade::put(const std::optional<std::string>& service, const std::string& key, std::string_view value) const {
  SecretRef ref = address(service, key);
  if (auto no = refusal(ref)) return std::unexpected(std::move(*no));
  if (auto r = lookup->store().put(ref, value); !r) return std::unexpected(json_err(r.error()));
  auto o = pair(ref);
  o["stored"] = true;
  // The secret is stored whatever happens to the index; a failed index change is said beside it,
  // since the listing will not show the secret.
  if (auto path = index_path(*lookup)) {
    if (auto changed = index_remember_at(*path, IndexEntry{ref.service, ref.key}, stop); !changed)
      o["index_error"] = index_error(changed.error());
  }
  return gax_json::write(o);
}

Answer Facade::remove(const std::optional<std::string>& service, const std::string& key) const {
  SecretRef ref = address(service, key);
  if (auto no = refusal(ref)) return std::unexpected(std::move(*no));
  // A failed delete leaves the index alone: the secret is still there to be listed.
  if (auto r = lookup->store().remove(ref); !r) return std::unexpected(json_err(r.error()));
  auto o = pair(ref);
  o["deleted"] = true;
  if (auto path = index_path(*lookup)) {
    if (auto changed = index_forget_at(*path, IndexEntry{ref.service, ref.key}, stop); !changed)
      o["index_error"] = index_error(changed.error());
  }
  return gax_json::write(o);
}

Answer Facade::status(const std::optional<std::string>& service, const std::string& key) const {
  SecretRef ref = address(service, key);
  if (auto no = refusal(ref)) return std::unexpected(std::move(*no));
  auto st = lookup->status_via_operator_broker_or_keychain(ref);
  if (!st) return std::unexpected(json_err(st.error()));
  boost::json::object o;
  o["exists"] = st->exists;
  o["key"] = st->key;
  o["service"] = st->service;
  return gax_json::write(o);
}

std::string Facade::list() const {
  SecretIndex index;
  if (auto path = index_path(*lookup)) index = load_index_at(*path);
  std::stable_sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    if (a.service != b.service) return a.service < b.service;
    return a.key < b.key;
  });
  std::vector<SecretRef> refs;
  refs.reserve(index.entries.size());
  for (const IndexEntry& e : index.entries) refs.emplace_back(e.service, e.key);
  // Asked together: one round trip to the keychain, whatever the number of names.
  const auto statuses = lookup->statuses_via_operator_broker_or_keychain(refs);
  boost::json::array secrets;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& e = index.entries[i];
    boost::json::object o;
    const auto& st = statuses[i];
    if (st) {
      o["exists"] = st->exists;
    } else {
      o["exists"] = nullptr;
    }
    o["key"] = e.key;
    o["service"] = e.service;
    secrets.push_back(std::move(o));
  }
  boost::json::object out;
  out["secrets"] = std::move(secrets);
  return gax_json::write(out);
}

std::string Facade::is_available() const {
  AvailabilityCheck check = lookup->store().availability();
  boost::json::object o;
  o["available"] = check.available;
  if (check.reason) o["reason"] = *check.reason;
  return gax_json::write(o);
}

std::string Facade::keychain_status() const {
  AvailabilityCheck check = lookup->store().availability();
  boost::json::object o;
  o["available"] = check.available;
  o["backend"] = "keychain";
  if (check.available) {
    o["reason"] = nullptr;
  } else {
    o["reason"] = check.reason ? *check.reason : std::string("OS keychain is unavailable.");
  }
  return gax_json::write(o);
}

}  // namespace gax_secrets::facade

// The secret store: small secret values (API keys, OAuth tokens, whole JSON credential records)
// kept under a two-part name, a service and a key. In the shipped module it is the user's OS
// keychain, reached through the desktop Secret Service over D-Bus; test executables may put a
// plaintext file store in its place (gax_secrets/testing/file_backend.hpp, which is linked into
// test binaries only and so cannot be reached from the module).
//
// Every operation blocks its thread for the duration of the platform call: asynchronous callers
// run them on the blocking pool, Python callers with the GIL released.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gax_secrets {

// The service of the product's own secrets.
inline constexpr std::string_view kDefaultService = "gax";

// Names one secret.
struct SecretRef {
  std::string service;
  std::string key;

  SecretRef() = default;
  SecretRef(std::string service_name, std::string key_name)
      : service(std::move(service_name)), key(std::move(key_name)) {}
  // (kDefaultService, key).
  static SecretRef with_default_service(std::string key) {
    return SecretRef(std::string(kDefaultService), std::move(key));
  }

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

// Why a store operation failed. The display texts never carry a secret value.
struct SecretError {
  enum class Kind {
    Unavailable,    // "secret store unavailable: {detail}"
    NotFound,       // "no entry for service={service} key={key}" (both quoted and escaped)
    AccessDenied,   // "secret store access denied: {detail}"
    Cancelled,      // "secret store access cancelled: {detail}"
    HelperTimeout,  // "secret store helper timed out during {detail}" (the operation's name)
    Backend,        // "secret store error: {detail}"
    InvalidJson,    // "stored value is not valid JSON: {detail}"
  };
  Kind kind = Kind::Backend;
  std::string detail;   // every kind but NotFound
  std::string service;  // NotFound
  std::string key;      // NotFound

  static SecretError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail), {}, {}}; }
  static SecretError not_found(std::string service, std::string key) {
    return {Kind::NotFound, {}, std::move(service), std::move(key)};
  }
  static SecretError access_denied(std::string detail) { return {Kind::AccessDenied, std::move(detail), {}, {}}; }
  static SecretError cancelled(std::string detail) { return {Kind::Cancelled, std::move(detail), {}, {}}; }
  static SecretError helper_timeout(std::string operation) {
    return {Kind::HelperTimeout, std::move(operation), {}, {}};
  }
  static SecretError backend(std::string detail) { return {Kind::Backend, std::move(detail), {}, {}}; }
  static SecretError invalid_json(std::string detail) { return {Kind::InvalidJson, std::move(detail), {}, {}}; }

  std::string display() const;
  friend bool operator==(const SecretError&, const SecretError&) = default;
};

template <class T = void>
using SecretResult = std::expected<T, SecretError>;

// Whether a secret exists; JSON {"service", "key", "exists"}.
struct SecretStatus {
  std::string service;
  std::string key;
  bool exists = false;
  friend bool operator==(const SecretStatus&, const SecretStatus&) = default;
};

// Whether the store can be used at all; JSON {"available"} plus "reason" when there is one.
struct AvailabilityCheck {
  bool available = false;
  std::optional<std::string> reason;
  friend bool operator==(const AvailabilityCheck&, const AvailabilityCheck&) = default;
};

// The largest secret value the store takes: 4 MiB, well inside what one D-Bus message to the
// Secret Service carries (a message past the bus's limit closes the connection). A larger value
// is refused before any platform call.
inline constexpr std::size_t kMaxSecretValueBytes = std::size_t{4} << 20;

// Why `value` cannot be stored (its size past kMaxSecretValueBytes), or nullopt when it can. The
// text gives sizes only, never the value.
std::optional<std::string> secret_value_fault(std::string_view value);

// Why (service, key) cannot name a secret, judged on the whole of both texts before anything is
// looked up; none when both can. The keychain's client takes each name as a C string, so a NUL
// would cut it short and address another secret ("K\0evil" would be "K"); it takes UTF-8 only.
// The text names the part at fault: "key holds a NUL character", "service is not valid UTF-8".
std::optional<std::string> secret_name_fault(std::string_view service, std::string_view key);

std::string to_json(const SecretStatus& status);
std::string to_json(const AvailabilityCheck& check);

// The answer of get_first: the value, and the place in the list of the reference that holds it.
struct FirstSecret {
  std::size_t index = 0;
  std::string value;
};

// get_first's answer from a store that reads one secret at a time: `read` asked for each of `refs`
// in turn, up to the first found.
SecretResult<FirstSecret> first_found(std::span<const SecretRef> refs,
                                      const std::function<SecretResult<std::string>(const SecretRef&)>& read);

// Where the values live. The OS keychain is the one the module ships; tests add a file store.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual SecretResult<std::string> get(const SecretRef& ref) = 0;
  // The first of `refs` that holds a value; one that cannot be read counts as absent. With none,
  // the first failure that is not NotFound, else NotFound naming the last reference. A key looked
  // up in several places in order costs one operation: a backend that can answers it in one round
  // trip; this default asks get for each in turn and stops at the first found.
  virtual SecretResult<FirstSecret> get_first(std::span<const SecretRef> refs);
  virtual SecretResult<> put(const SecretRef& ref, std::string_view value) = 0;
  // As put; where the backend can, readers see either the old or the new value, never a part.
  virtual SecretResult<> publish(const SecretRef& ref, std::string_view value) = 0;
  // Removing an absent secret succeeds.
  virtual SecretResult<> remove(const SecretRef& ref) = 0;
  virtual SecretResult<SecretStatus> status(const SecretRef& ref) = 0;
  // The status of each of `refs`, in their order, as status() would answer each: in one round trip
  // where the backend can (the keychain's), one by one otherwise.
  virtual std::vector<SecretResult<SecretStatus>> statuses(std::span<const SecretRef> refs);
  virtual AvailabilityCheck availability() = 0;
};

// The desktop Secret Service: one "text/plain" item per secret in the default collection, found by
// the attributes service, username (the key) and target "default".
std::shared_ptr<SecretBackend> os_keychain();

// A handle on one backend; cheap to copy, safe to use from any thread. Every operation first
// refuses a reference that secret_name_fault finds at fault (Backend, "entry: {fault}"), so no
// backend ever sees such a name; put and publish refuse a value secret_value_fault finds at fault
// (Backend, "{fault}") the same way.
class SecretStore {
 public:
  // The OS keychain.
  SecretStore();
  explicit SecretStore(std::shared_ptr<SecretBackend> backend);

  // The value, or NotFound (with the reference's service and key) when there is none.
  SecretResult<std::string> get(const SecretRef& ref) const;
  // As SecretBackend::get_first, in one operation of the backend; a reference that
  // secret_name_fault finds at fault is never sent and counts as one that cannot be read.
  SecretResult<FirstSecret> get_first(std::span<const SecretRef> refs) const;
  // Creates or replaces the value.
  SecretResult<> put(const SecretRef& ref, std::string_view value) const;
  // Stores `json_text` (a record the caller serialised as compact JSON) as put does.
  SecretResult<> put_json(const SecretRef& ref, std::string_view json_text) const { return put(ref, json_text); }
  SecretResult<> publish(const SecretRef& ref, std::string_view value) const;
  // Deleting an absent secret succeeds.
  SecretResult<> remove(const SecretRef& ref) const;
  // Reads the value (a keychain may prompt) and drops it.
  SecretResult<SecretStatus> status(const SecretRef& ref) const;
  // status() of each of `refs`, in their order, asked of the backend together (a reference at fault
  // is refused alone).
  std::vector<SecretResult<SecretStatus>> statuses(std::span<const SecretRef> refs) const;
  // Never fails; a probe that writes nothing.
  AvailabilityCheck availability() const;

  const std::shared_ptr<SecretBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<SecretBackend> backend_;
};

}  // namespace gax_secrets

#include "gax_secrets/secret_store.hpp"

#include <boost/json/object.hpp>

#include <utility>
#include <vector>

#include "gax_base/unicode.hpp"
#include "gax_json/value.hpp"

namespace gax_secrets {

std::string SecretError::display() const {
  switch (kind) {
    case Kind::Unavailable: return "secret store unavailable: " + detail;
    case Kind::NotFound:
      return "no entry for service=" + gax_base::debug_quoted(service) + " key=" + gax_base::debug_quoted(key);
    case Kind::AccessDenied: return "secret store access denied: " + detail;
    case Kind::Cancelled: return "secret store access cancelled: " + detail;
    case Kind::HelperTimeout: return "secret store helper timed out during " + detail;
    case Kind::Backend: return "secret store error: " + detail;
    case Kind::InvalidJson: return "stored value is not valid JSON: " + detail;
  }
  return "secret store error: " + detail;
}

// Member order is part of the form ("service", "key", "exists"), so it is written by hand rather
// than through the sorted writer.
std::string to_json(const SecretStatus& status) {
  std::string out = "{\"service\":";
  gax_json::write(out, boost::json::value(status.service));
  out += ",\"key\":";
  gax_json::write(out, boost::json::value(status.key));
  out += status.exists ? ",\"exists\":true}" : ",\"exists\":false}";
  return out;
}

std::string to_json(const AvailabilityCheck& check) {
  std::string out = check.available ? "{\"available\":true" : "{\"available\":false";
  if (check.reason) {
    out += ",\"reason\":";
    gax_json::write(out, boost::json::value(*check.reason));
  }
  out += '}';
  return out;
}

std::optional<std::string> secret_name_fault(std::string_view service, std::string_view key) {
  for (auto [name, text] : {std::pair{"key", key}, std::pair{"service", service}}) {
    if (text.find('\0') != std::string_view::npos) return std::string(name) + " holds a NUL character";
    if (!gax_base::is_valid_utf8(text)) return std::string(name) + " is not valid UTF-8";
  }
  return std::nullopt;
}

std::optional<std::string> secret_value_fault(std::string_view value) {
  if (value.size() <= kMaxSecretValueBytes) return std::nullopt;
  return "value is " + std::to_string(value.size()) + " bytes, more than the " + std::to_string(kMaxSecretValueBytes) +
         " bytes (4 MiB) a secret value may hold";
}

namespace {

std::optional<SecretError> refused_value(std::string_view value) {
  auto fault = secret_value_fault(value);
  if (!fault) return std::nullopt;
  return SecretError::backend(std::move(*fault));
}

std::optional<SecretError> refused_name(const SecretRef& ref) {
  auto fault = secret_name_fault(ref.service, ref.key);
  if (!fault) return std::nullopt;
  return SecretError::backend("entry: " + *fault);
}

}  // namespace

SecretResult<FirstSecret> first_found(std::span<const SecretRef> refs,
                                      const std::function<SecretResult<std::string>(const SecretRef&)>& read) {
  std::optional<SecretError> failure;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto got = read(refs[i]);
    if (got) return FirstSecret{i, std::move(*got)};
    if (!failure && got.error().kind != SecretError::Kind::NotFound) failure = std::move(got.error());
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (refs.empty()) return std::unexpected(SecretError::not_found({}, {}));
  return std::unexpected(SecretError::not_found(refs.back().service, refs.back().key));
}

SecretResult<FirstSecret> SecretBackend::get_first(std::span<const SecretRef> refs) {
  return first_found(refs, [this](const SecretRef& ref) { return get(ref); });
}

SecretStore::SecretStore() : backend_(os_keychain()) {}
SecretStore::SecretStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

SecretResult<std::string> SecretStore::get(const SecretRef& ref) const {
  if (auto e = refused_name(ref)) return std::unexpected(std::move(*e));
  return backend_->get(ref);
}
SecretResult<FirstSecret> SecretStore::get_first(std::span<const SecretRef> refs) const {
  std::vector<SecretRef> sent;
  std::vector<std::size_t> places;  // each sent reference's place in `refs`
  std::optional<SecretError> refused;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (auto e = refused_name(refs[i])) {
      if (!refused) refused = std::move(*e);
      continue;
    }
    sent.push_back(refs[i]);
    places.push_back(i);
  }
  if (sent.empty()) {
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(SecretError::not_found({}, {}));
  }
  auto got = backend_->get_first(sent);
  if (got) {
    if (got->index >= places.size())
      return std::unexpected(SecretError::backend("the store answered for a reference it was not asked for"));
    got->index = places[got->index];
    return got;
  }
  // A refused name is a failure that is not NotFound: it outranks the store's NotFound.
  if (refused && got.error().kind == SecretError::Kind::NotFound) return std::unexpected(std::move(*refused));
  return got;
}

SecretResult<> SecretStore::put(const SecretRef& ref, std::string_view value) const {
  if (auto e = refused_name(ref)) return std::unexpected(std::move(*e));
  if (auto e = refused_value(value)) return std::unexpected(std::move(*e));
  return backend_->put(ref, value);
}
SecretResult<> SecretStore::publish(const SecretRef& ref, std::string_view value) const {
  if (auto e = refused_name(ref)) return std::unexpected(std::move(*e));
  if (auto e = refused_value(value)) return std::unexpected(std::move(*e));
  return backend_->publish(ref, value);
}
SecretResult<> SecretStore::remove(const SecretRef& ref) const {
  if (auto e = refused_name(ref)) return std::unexpected(std::move(*e));
  return backend_->remove(ref);
}
SecretResult<SecretStatus> SecretStore::status(const SecretRef& ref) const {
  if (auto e = refused_name(ref)) return std::unexpected(std::move(*e));
  return backend_->status(ref);
}
std::vector<SecretResult<SecretStatus>> SecretBackend::statuses(std::span<const SecretRef> refs) {
  std::vector<SecretResult<SecretStatus>> out;
  out.reserve(refs.size());
  for (const SecretRef& ref : refs) out.push_back(status(ref));
  return out;
}

std::vector<SecretResult<SecretStatus>> SecretStore::statuses(std::span<const SecretRef> refs) const {
  std::vector<SecretResult<SecretStatus>> out(refs.size(), std::unexpected(SecretError::backend("status")));
  std::vector<SecretRef> asked;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (auto e = refused_name(refs[i])) {
      out[i] = std::unexpected(std::move(*e));
    } else {
      asked.push_back(refs[i]);
      at.push_back(i);
    }
  }
  if (asked.empty()) return out;
  auto got = backend_->statuses(asked);
  for (std::size_t n = 0; n < at.size() && n < got.size(); ++n) out[at[n]] = std::move(got[n]);
  return out;
}

AvailabilityCheck SecretStore::availability() const { return backend_->availability(); }

}  // namespace gax_secrets

// The OS keychain through libsecret: each secret one "text/plain" item of the default collection,
// found by (service, username = key, target = "default").
//
// Every call goes over a session bus connection of the keychain's own, never libsecret's shared
// one: once the bus has dropped a connection (a message past its size limit does that) GLib keeps
// handing out the same closed shared connection, and every later keychain call of the process
// would fail. The own connection is replaced by the next call once it has closed.
#include <libsecret/secret.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "gax_base/unicode.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_secrets {
namespace {

// A reference on a GObject, dropped at scope end.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* owned) : p(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// The Secret Service type opened over a connection of our own. libsecret's constructor names the
// session bus for every service it makes; this subclass's constructor puts the connection in its
// place before the proxy is initialised, and the items the service finds use its connection.
thread_local GDBusConnection* t_opening_over = nullptr;
GObjectClass* g_service_parent_class = nullptr;

GObject* construct_over_own_connection(GType type, guint n, GObjectConstructParam* params) {
  GObject* object = g_service_parent_class->constructor(type, n, params);
  g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", t_opening_over, nullptr);
  return object;
}

void init_own_service_class(gpointer klass, gpointer) {
  g_service_parent_class = static_cast<GObjectClass*>(g_type_class_peek_parent(klass));
  static_cast<GObjectClass*>(klass)->constructor = construct_over_own_connection;
}

GType own_service_type() {
  static const GType type = [] {
    const GType parent = secret_service_get_type();
    if (parent == 0) return GType{0};
    return g_type_register_static_simple(parent, "GaxOwnSecretService", sizeof(SecretServiceClass),
                                         init_own_service_class, sizeof(SecretService), nullptr,
                                         static_cast<GTypeFlags>(0));
  }();
  return type;
}

// Items written by any client with the same three attributes are the same secret, whatever
// schema name that client recorded.
const SecretSchema kSchema = {"gax.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

constexpr const char* kTarget = "default";

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  std::string message() const { return e && e->message ? e->message : "unknown failure"; }
};

// The keychain's connection and the service over it, made on first use and made anew once the
// connection has closed (or the process is a fork of the one that made it, where the
// connection's worker thread does not exist: the inherited objects are left alone).
class Connection {
 public:
  // A reference on the service, or nothing with the failure in `err`.
  Ref<SecretService> service(ErrorHolder& err) {
    std::lock_guard lock(mu_);
    if (owner_ != ::getpid()) {
      bus_ = nullptr;
      service_ = nullptr;
      owner_ = ::getpid();
    }
    if (bus_ && g_dbus_connection_is_closed(bus_)) drop();
    if (!service_) open(err);
    if (!service_) return Ref<SecretService>();
    return Ref<SecretService>(static_cast<SecretService*>(g_object_ref(service_)));
  }

 private:
  void drop() {
    if (service_) g_object_unref(service_);
    if (bus_) g_object_unref(bus_);
    service_ = nullptr;
    bus_ = nullptr;
  }

  void open(ErrorHolder& err) {
    drop();
    const GType type = own_service_type();
    if (type == 0) return;  // the library is missing: the calls fail as the library's own would
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out());
    g_free(address);
    if (!bus_) return;
    // A closed connection ends keychain calls, never the process.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    t_opening_over = bus_;
    service_ = secret_service_open_sync(type, nullptr, SECRET_SERVICE_NONE, nullptr, err.out());
    t_opening_over = nullptr;
    if (!service_) drop();
  }

  std::mutex mu_;
  pid_t owner_ = ::getpid();
  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
};

Connection& connection() {
  // Never destroyed: a keychain call may run on a thread while the process exits.
  static auto* one = new Connection;
  return *one;
}

// What the client reported, in the terms the classification table uses.
enum class Failure { platform, no_storage_access, other };

Failure kind_of(const GError* e) {
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return Failure::no_storage_access;
  // A dismissed unlock prompt: the store was not opened to us.
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return Failure::no_storage_access;
  // The bus or the service could not be reached or answered with a transport failure.
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) return Failure::platform;
  return Failure::other;
}

SecretError classify(const ErrorHolder& err, std::string_view op) {
  std::string detail = std::string(op) + ": " + err.message();
  switch (kind_of(err.e)) {
    case Failure::platform:
    case Failure::no_storage_access: return SecretError::unavailable(std::move(detail));
    case Failure::other: break;
  }
  return SecretError::backend(std::move(detail));
}

struct ValueHolder {
  SecretValue* v = nullptr;
  ~ValueHolder() {
    if (v) secret_value_unref(v);
  }
};

// Why a lookup found items but no value it may use.
struct LookupRefusal {
  std::string text;
  bool locked = false;  // the item stayed locked (an unlock prompt failed or was dismissed)
};

// Owns the items a search found.
struct ItemList {
  GList* l = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    if (l) g_list_free_full(l, g_object_unref);
  }
};

// The items that match the reference's attributes, each unlocked through the platform's prompt
// where `flags` ask for it (an item whose unlock failed stays locked); the client's error in
// `err`. False when the attributes could not be built.
bool search(const SecretRef& ref, SecretSearchFlags flags, ItemList& out, ErrorHolder& err) {
  auto service = connection().service(err);
  if (!service.p) return !!err.e;
  GHashTable* attrs = secret_attributes_build(&kSchema, "service", ref.service.c_str(), "username", ref.key.c_str(),
                                              "target", kTarget, nullptr);
  if (!attrs) return false;
  out.l = secret_service_search_sync(service.p, &kSchema, attrs, flags, nullptr, err.out());
  g_hash_table_unref(attrs);
  return true;
}

// The item's bytes: nullopt when no item matches; the client's error or a refusal otherwise. A
// locked collection is unlocked through the platform's prompt; when that fails the item stays
// locked, which is a failure to reach the store, never "no entry".
std::expected<std::optional<std::string>, std::variant<ErrorHolder*, LookupRefusal>> lookup(const SecretRef& ref,
                                                                                            ErrorHolder& err) {
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  ItemList items;
  if (!search(ref, flags, items, err))
    return std::unexpected(LookupRefusal{"the attributes could not be built", false});
  if (err.e) return std::unexpected(&err);
  if (!items.l) return std::optional<std::string>();
  if (items.l->next) return std::unexpected(LookupRefusal{"several matching items", false});
  auto* item = static_cast<SecretItem*>(items.l->data);
  if (secret_item_get_locked(item)) return std::unexpected(LookupRefusal{"the keychain is locked", true});
  ValueHolder value;
  value.v = secret_item_get_secret(item);
  if (!value.v) return std::unexpected(LookupRefusal{"the keychain is locked", true});
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.v, &len);
  return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? len : 0));
}

SecretError refusal_error(const std::variant<ErrorHolder*, LookupRefusal>& why, std::string_view op) {
  if (const auto* e = std::get_if<ErrorHolder*>(&why)) return classify(**e, op);
  const auto& r = std::get<LookupRefusal>(why);
  std::string detail = std::string(op) + ": " + r.text;
  return r.locked ? SecretError::unavailable(std::move(detail)) : SecretError::backend(std::move(detail));
}

// The client takes every name as a C string: a name it would cut short or could not send never
// reaches it (the store refuses such names first; this keeps the backend safe on its own).
std::optional<SecretError> name_refusal(const SecretRef& ref) {
  if (auto fault = secret_name_fault(ref.service, ref.key)) return SecretError::backend("entry: " + *fault);
  return std::nullopt;
}

class Keychain final : public SecretBackend {
 public:
  SecretResult<std::string> get(const SecretRef& ref) override {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    ErrorHolder err;
    auto found = lookup(ref, err);
    if (!found) return std::unexpected(refusal_error(found.error(), "get_password"));
    if (!*found) return std::unexpected(SecretError::not_found(ref.service, ref.key));
    if (!gax_base::is_valid_utf8(**found)) return std::unexpected(SecretError::backend("get_password: value encoding"));
    return std::move(**found);
  }

  SecretResult<> put(const SecretRef& ref, std::string_view value) override {
    return store(ref, value, "set_password");
  }
  SecretResult<> publish(const SecretRef& ref, std::string_view value) override {
    return store(ref, value, "publish_password");
  }

  // The matching items are found and unlocked as a lookup finds them, then deleted one by one.
  // An item that stays locked (the unlock prompt failed or was dismissed) is a failure before
  // anything is deleted: a delete is reported only when it happened.
  SecretResult<> remove(const SecretRef& ref) override {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    ErrorHolder err;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    ItemList items;
    if (!search(ref, flags, items, err))
      return std::unexpected(SecretError::backend("delete_credential: the attributes could not be built"));
    if (err.e) return std::unexpected(classify(err, "delete_credential"));
    // None matched: nothing to delete, which counts as deleted.
    for (GList* i = items.l; i; i = i->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(i->data)))
        return std::unexpected(SecretError::unavailable("delete_credential: the keychain is locked"));
    }
    for (GList* i = items.l; i; i = i->next) {
      ErrorHolder failed;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, failed.out()) || failed.e) {
        if (!failed.e) return std::unexpected(SecretError::backend("delete_credential: the store refused the delete"));
        return std::unexpected(classify(failed, "delete_credential"));
      }
    }
    return {};
  }

  SecretResult<SecretStatus> status(const SecretRef& ref) override {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    ErrorHolder err;
    auto found = lookup(ref, err);
    if (!found) return std::unexpected(refusal_error(found.error(), "status"));
    return SecretStatus{ref.service, ref.key, found->has_value()};
  }

  AvailabilityCheck availability() override {
    ErrorHolder err;
    auto found = lookup(SecretRef("gax-internal", "__availability_probe__"), err);
    if (found) return {true, std::nullopt};
    if (!std::holds_alternative<ErrorHolder*>(found.error())) return {true, std::nullopt};
    switch (kind_of(err.e)) {
      case Failure::platform: return {false, "platform failure: " + err.message()};
      case Failure::no_storage_access: return {false, "no storage access: " + err.message()};
      case Failure::other: break;
    }
    return {true, std::nullopt};
  }

 private:
  static SecretResult<> store(const SecretRef& ref, std::string_view value, std::string_view op) {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    ErrorHolder err;
    auto service = connection().service(err);
    if (!service.p) {
      if (!err.e)
        return std::unexpected(SecretError::backend(std::string(op) + ": the keychain client cannot be set up"));
      return std::unexpected(classify(err, op));
    }
    GHashTable* attrs = secret_attributes_build(&kSchema, "service", ref.service.c_str(), "username", ref.key.c_str(),
                                                "target", kTarget, nullptr);
    if (!attrs) return std::unexpected(SecretError::backend(std::string(op) + ": the attributes could not be built"));
    std::string label = ref.service + ":" + ref.key;
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    gboolean ok = secret_service_store_sync(service.p, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                            nullptr, err.out());
    secret_value_unref(v);
    g_hash_table_unref(attrs);
    if (!ok || err.e) {
      if (!err.e) return std::unexpected(SecretError::backend(std::string(op) + ": the store refused the item"));
      return std::unexpected(classify(err, op));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretBackend> os_keychain() {
  static const std::shared_ptr<SecretBackend> kOne = std::make_shared<Keychain>();
  return kOne;
}

}  // namespace gax_secrets

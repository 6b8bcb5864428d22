// The keychain helper's calls to the keychain through libsecret (keychain_calls.hpp): the kept
// connection and its retry once the service is gone, a locked item, the probe's answer.
//
// Our own connection, not GLib's shared one: a closed shared connection would end the process (the
// shared one exits on close) before a reply could say why, and a retry needs a new one. The D-Bus
// path calls (secret-paths.h) let a read and a delete skip making the item's object, whose
// properties (the names) GDBus would read into the buffer it keeps for its next message; a request
// that makes one (a locked item) lets its connection go. A secret is read by the service's own call
// (secret_at), whose reply is let go with the request: what the helper holds does not grow with the
// requests it answers. Every buffer of ours that held a name or a value is wiped before it is let
// go; what the libraries build from them is wiped as it is freed (wiping_free.cpp).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "gax_secrets/keychain_helper/keychain_calls.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gax_secrets::keychain_helper {

namespace wire = keychain_wire;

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
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// The Secret Service type opened over a connection of our own. libsecret's constructor names the
// session bus for every service it makes; this subclass's constructor puts the connection in its
// place before the proxy is initialised, and the items the service finds use its connection. Our
// own connection, not GLib's shared one: a closed shared connection would end the process (the
// shared one exits on close) before a reply could say why, and a retry needs a new one.
GDBusConnection* g_opening_over = nullptr;
GObjectClass* g_service_parent_class = nullptr;

GObject* construct_over_own_connection(GType type, guint n, GObjectConstructParam* params) {
  GObject* object = g_service_parent_class->constructor(type, n, params);
  g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", g_opening_over, nullptr);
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
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() { clear(); }
  void clear() {
    if (e) g_error_free(e);
    e = nullptr;
  }
  GError** out() { return &e; }
  std::string message() const { return e && e->message ? e->message : "unknown failure"; }
};

// The connection and the service over it, for one attempt.
struct Opened {
  Ref<GDBusConnection> bus;
  Ref<SecretService> service;
};

// Opens a new connection to the session bus and the Secret Service over it; false with the
// failure in `err` (or none, when the library cannot make the service type).
bool open_service(Opened& out, ErrorHolder& err) {
  out = Opened{};
  const GType type = own_service_type();
  if (type == 0) return false;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (!address) return false;
  out.bus = Ref<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  g_free(address);
  if (!out.bus.p) return false;
  // A closed connection ends the operation with a reply, never the process without one.
  g_dbus_connection_set_exit_on_close(out.bus.p, FALSE);
  g_opening_over = out.bus.p;
  out.service = Ref<SecretService>(secret_service_open_sync(type, nullptr, SECRET_SERVICE_NONE, nullptr, err.out()));
  g_opening_over = nullptr;
  return out.service.p != nullptr;
}

// Whether the failure means the service (or its session) is gone: the peer that owned the name
// died or was replaced, so a new connection and session may reach the one that owns it now.
bool service_gone(const GError* e) {
  if (e == nullptr) return false;
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    const std::string_view n = name ? name : "";
    const bool gone = n == "org.freedesktop.Secret.Error.NoSession" ||
                      n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                      n == "org.freedesktop.DBus.Error.NameHasNoOwner" || n == "org.freedesktop.DBus.Error.NoReply" ||
                      n == "org.freedesktop.DBus.Error.UnknownObject";
    g_free(name);
    if (gone) return true;
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_UNKNOWN_OBJECT: return true;
      default: break;
    }
  }
  // A connection the bus closed (a message past its limit) would be closed again: not retried.
  return false;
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

Reply failure(const ErrorHolder& err, std::string_view op) {
  std::string detail = std::string(op) + ": " + err.message();
  switch (kind_of(err.e)) {
    case Failure::platform:
    case Failure::no_storage_access: return {wire::kUnavailable, std::move(detail)};
    case Failure::other: break;
  }
  return {wire::kBackend, std::move(detail)};
}

Reply refusal(std::string_view op, std::string_view why, bool unavailable) {
  return {unavailable ? wire::kUnavailable : wire::kBackend, std::string(op) + ": " + std::string(why)};
}

// A value libsecret gave, wiped before it is let go. In place, by its length: the item that gave it
// may hold it too (and is dropped with it), and libsecret's own wiping free (secret_password_free)
// would stop at the first NUL a value may hold.
struct ValueHolder {
  SecretValue* v = nullptr;
  ValueHolder() = default;
  ValueHolder(const ValueHolder&) = delete;
  ValueHolder& operator=(const ValueHolder&) = delete;
  ~ValueHolder() {
    if (!v) return;
    gsize len = 0;
    if (const gchar* bytes = secret_value_get(v, &len)) ::explicit_bzero(const_cast<gchar*>(bytes), len);
    secret_value_unref(v);
  }
  // The value's bytes as a reply's text.
  std::string text() const {
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    return bytes ? std::string(bytes, len) : std::string();
  }
};

// Owns the items a search found.
struct ItemList {
  GList* l = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { clear(); }
  void clear() {
    if (l) g_list_free_full(l, g_object_unref);
    l = nullptr;
  }
};

// The attributes of a request's item: its names, wiped when the table is let go (the call that used
// it is over; the table is ours alone).
struct Attributes {
  GHashTable* t = nullptr;
  explicit Attributes(const Request& r)
      : t(secret_attributes_build(&kSchema, "service", r.service.c_str(), "username", r.key.c_str(), "target", kTarget,
                                  nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (!t) return;
    GHashTableIter it;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, t);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
      if (value) ::explicit_bzero(value, ::strlen(static_cast<const char*>(value)));
    }
    g_hash_table_unref(t);
  }
};

// Owns a string vector a path search gives.
struct Paths {
  gchar** v = nullptr;
  Paths() = default;
  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;
  ~Paths() { g_strfreev(v); }
  bool empty() const { return v == nullptr || v[0] == nullptr; }
};

// The search by path that the common read and delete begin with: true when it decides, with a
// failure in `err` or the paths of the matching items, none of them locked; false when a matching
// item is locked (or the search did not answer), which the full search handles.
bool search_unlocked(const Request& r, SecretService* svc, ErrorHolder& err, Paths& unlocked) {
  const Attributes attrs(r);
  if (!attrs.t) return false;
  Paths locked;
  const gboolean found =
      secret_service_search_for_dbus_paths_sync(svc, &kSchema, attrs.t, nullptr, &unlocked.v, &locked.v, err.out());
  return err.e != nullptr || (found && locked.empty());
}

// The secret of the item at `path`, asked of the service itself (GetSecrets over our session) and
// decoded by the session's key: nullptr with nothing in `err` when the item is locked (the service
// gives no secret for it). Not libsecret's read by path (secret_service_get_secret_for_dbus_path
// and the item loads built on it), whose finish keeps a reference on the call's reply: every read
// left that reply's body (the item's path, the session's, the encrypted value) behind, about a
// kilobyte a read, never freed.
SecretValue* secret_at(SecretService* svc, const char* path, ErrorHolder& err) {
  if (!secret_service_ensure_session_sync(svc, nullptr, err.out())) return nullptr;
  const gchar* session = secret_service_get_session_dbus_path(svc);
  if (session == nullptr) return nullptr;
  const gchar* paths[] = {path, nullptr};
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(svc), "GetSecrets", g_variant_new("(^aoo)", paths, session),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, err.out());
  if (reply == nullptr) return nullptr;
  SecretValue* value = nullptr;
  GVariant* secrets = g_variant_get_child_value(reply, 0);
  GVariantIter it;
  g_variant_iter_init(&it, secrets);
  const gchar* found = nullptr;
  GVariant* encoded = nullptr;
  while (value == nullptr && g_variant_iter_next(&it, "{&o@(oayays)}", &found, &encoded)) {
    if (g_strcmp0(found, path) == 0) value = secret_service_decode_dbus_secret(svc, encoded);
    g_variant_unref(encoded);
  }
  g_variant_unref(secrets);
  g_variant_unref(reply);
  return value;
}

// The common read, in two calls: the item's path, then its secret, without making the item's
// object (whose properties would be fetched with it). It decides only when no matching item is
// locked and at most one is unlocked; otherwise (`decided` false, nothing asked but the search) the
// full search below unlocks and counts the items as it always has. A failure is left in `err`.
std::optional<Reply> read_unlocked(const Request& r, SecretService* svc, ErrorHolder& err, const char* op,
                                   bool& decided) {
  Paths unlocked;
  decided = search_unlocked(r, svc, err, unlocked);
  if (!decided || err.e) return std::nullopt;
  if (unlocked.empty()) return Reply{wire::kAbsent, {}};
  if (unlocked.v[1] != nullptr) return refusal(op, "several matching items", false);
  ValueHolder value;
  value.v = secret_at(svc, unlocked.v[0], err);
  if (err.e) return std::nullopt;
  if (!value.v) {
    // Locked since the search: the full search unlocks it.
    decided = false;
    return std::nullopt;
  }
  if (r.op == wire::kStatus) return Reply{wire::kOk, {}};
  return Reply{wire::kOk, value.text()};
}

// The common delete, by path as the common read: no item's object is made, whose properties (its
// label and attributes: the names) GDBus would read into the buffer it keeps for the next message.
// It decides only when no matching item is locked; otherwise (`decided` false, nothing deleted) the
// full search below unlocks them first. A failure is left in `err`.
std::optional<Reply> remove_unlocked(const Request& r, SecretService* svc, ErrorHolder& err, const char* op,
                                     bool& decided) {
  Paths unlocked;
  decided = search_unlocked(r, svc, err, unlocked);
  if (!decided || err.e) return std::nullopt;
  // None matched: nothing to delete, which counts as deleted.
  for (gchar** path = unlocked.v; path != nullptr && *path != nullptr; ++path) {
    const gboolean ok = secret_service_delete_item_dbus_path_sync(svc, *path, nullptr, err.out());
    if (err.e) return std::nullopt;
    if (!ok) return refusal(op, "the store refused the delete", false);
  }
  return Reply{wire::kOk, {}};
}

// One attempt of the operation over `svc`. A failure the service reported is left in `err` (the
// caller decides whether to try again); a reply otherwise. `made_items` is set when the attempt
// made items' objects (the full search).
std::optional<Reply> attempt(const Request& r, SecretService* svc, ErrorHolder& err, bool& made_items) {
  const bool is_get = r.op == wire::kGet, is_status = r.op == wire::kStatus, is_probe = r.op == wire::kProbe;
  const char* op = is_get ? "get_password" : is_status ? "status" : "availability";
  if (is_probe) {
    // Found, locked or absent: the store could be used.
    const Attributes attrs(r);
    if (!attrs.t) return refusal(op, "the attributes could not be built", false);
    Paths unlocked, locked;
    secret_service_search_for_dbus_paths_sync(svc, &kSchema, attrs.t, nullptr, &unlocked.v, &locked.v, err.out());
    if (err.e) return std::nullopt;
    return Reply{wire::kOk, {}};
  }
  if (is_get || is_status) {
    bool decided = false;
    auto read = read_unlocked(r, svc, err, op, decided);
    if (decided) return read;
    // A locked collection is unlocked through the platform's prompt; when that fails the item
    // stays locked, which is a failure to reach the store, never "no entry".
    // The secret is read below, by the item's path, not loaded by the search (libsecret's load keeps
    // each reply, as its read by path does).
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    const Attributes attrs(r);
    if (!attrs.t) return refusal(op, "the attributes could not be built", false);
    ItemList items;
    made_items = true;
    items.l = secret_service_search_sync(svc, &kSchema, attrs.t, flags, nullptr, err.out());
    if (err.e) return std::nullopt;
    if (!items.l) return Reply{wire::kAbsent, {}};
    if (items.l->next) return refusal(op, "several matching items", false);
    auto* item = static_cast<SecretItem*>(items.l->data);
    if (secret_item_get_locked(item)) return refusal(op, "the keychain is locked", true);
    ValueHolder value;
    value.v = secret_at(svc, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), err);
    if (err.e) return std::nullopt;
    if (!value.v) return refusal(op, "the keychain is locked", true);
    if (is_status) return Reply{wire::kOk, {}};
    return Reply{wire::kOk, value.text()};
  }
  if (r.op == wire::kStore || r.op == wire::kPublish) {
    const char* sop = r.op == wire::kStore ? "set_password" : "publish_password";
    const Attributes attrs(r);
    if (!attrs.t) return refusal(sop, "the attributes could not be built", false);
    std::string label_text;
    label_text.reserve(r.service.size() + 1 + r.key.size());
    label_text.append(r.service.view()).append(1, ':').append(r.key.view());
    const wire::Wiped label(std::move(label_text));
    ValueHolder value;
    value.v = secret_value_new(r.value.str().data(), static_cast<gssize>(r.value.size()), "text/plain");
    gboolean ok = secret_service_store_sync(svc, &kSchema, attrs.t, SECRET_COLLECTION_DEFAULT, label.c_str(), value.v,
                                            nullptr, err.out());
    if (err.e) return std::nullopt;
    if (!ok) return refusal(sop, "the store refused the item", false);
    return Reply{wire::kOk, {}};
  }
  if (r.op == wire::kRemove) {
    // The matching items are found and unlocked as a lookup finds them, then deleted one by one.
    // An item that stays locked (the unlock prompt failed or was dismissed) is a failure before
    // anything is deleted: a delete is reported only when it happened.
    const char* dop = "delete_credential";
    bool decided = false;
    auto removed = remove_unlocked(r, svc, err, dop, decided);
    if (decided) return removed;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    const Attributes attrs(r);
    if (!attrs.t) return refusal(dop, "the attributes could not be built", false);
    ItemList items;
    made_items = true;
    items.l = secret_service_search_sync(svc, &kSchema, attrs.t, flags, nullptr, err.out());
    if (err.e) return std::nullopt;
    for (GList* i = items.l; i; i = i->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(i->data)))
        return refusal(dop, "the keychain is locked", true);
    }
    // None matched: nothing to delete, which counts as deleted.
    for (GList* i = items.l; i; i = i->next) {
      gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, err.out());
      if (err.e) return std::nullopt;
      if (!ok) return refusal(dop, "the store refused the delete", false);
    }
    return Reply{wire::kOk, {}};
  }
  return refusal(r.op, "not an operation of the keychain helper", false);
}

std::string_view op_name(const Request& r) {
  if (r.op == wire::kGet) return "get_password";
  if (r.op == wire::kStatus) return "status";
  if (r.op == wire::kStore) return "set_password";
  if (r.op == wire::kPublish) return "publish_password";
  if (r.op == wire::kRemove) return "delete_credential";
  return "availability";
}

// The probe's answer to a failure: whether the store can be used, and why not.
Reply probe_failure(const ErrorHolder& err) {
  switch (kind_of(err.e)) {
    case Failure::platform: return {wire::kUnavailable, "platform failure: " + err.message()};
    case Failure::no_storage_access: return {wire::kUnavailable, "no storage access: " + err.message()};
    case Failure::other: break;
  }
  return {wire::kOk, {}};
}

// The connection and the service kept from one request to the next; empty before the first and
// after a failure that means they are gone.
Opened g_kept;

bool closed(const Opened& o) { return o.bus.p != nullptr && g_dbus_connection_is_closed(o.bus.p); }

}  // namespace

Reply run(const Request& r) {
  // GDBus keeps the last messages it read in a buffer it reuses, which only the connection's end
  // frees: a request that made items' objects, whose properties (the names) came in such messages,
  // lets the connection go at its end, and the next request opens another. Only a locked item
  // takes that path.
  bool made_items = false;
  struct LetGo {
    const bool& made;
    ~LetGo() {
      if (made) g_kept = Opened{};
    }
  } let_go{made_items};
  ErrorHolder err;
  for (int round = 0;; ++round) {
    err.clear();
    // A connection the bus closed since the last request (a message past its limit) is replaced.
    if (closed(g_kept)) g_kept = Opened{};
    const bool reused = g_kept.service.p != nullptr;
    if (reused || open_service(g_kept, err)) {
      if (auto done = attempt(r, g_kept.service.p, err, made_items)) return std::move(*done);
    } else {
      g_kept = Opened{};
    }
    if (!err.e) {
      if (r.op == wire::kProbe) return {wire::kOk, {}};
      return refusal(op_name(r), "the keychain client cannot be set up", false);
    }
    const bool gone = service_gone(err.e);
    // Closed under a kept connection: it may have gone before this request (the bus dropped it
    // for a reason of its own), so a new one is tried once.
    const bool lost = reused && closed(g_kept);
    if (gone || closed(g_kept)) g_kept = Opened{};
    if (round == 0 && (gone || lost)) continue;
    break;
  }
  if (r.op == wire::kProbe) return probe_failure(err);
  return failure(err, op_name(r));
}

Reply run_statuses(const Request& r) {
  // Views into the request's value: the names are copied only into each one's own request.
  auto names = wire::read_list(r.value.view());
  if (!names || names->size() % 2 != 0) return refusal("status", "the list of names is malformed", false);
  std::string text;
  for (std::size_t i = 0; i < names->size(); i += 2) {
    const Request one{std::string(wire::kStatus), std::string((*names)[i]), std::string((*names)[i + 1]), {}};
    // The client takes every name as a C string: one it would cut short is never looked up.
    Reply reply =
        one.service.view().find('\0') != std::string_view::npos || one.key.view().find('\0') != std::string_view::npos
            ? refusal("status", "the name holds a NUL character", false)
            : run(one);
    wire::put_field(text, reply.outcome);
    wire::put_field(text, reply.text.view());
  }
  return {wire::kOk, std::move(text)};
}

}  // namespace gax_secrets::keychain_helper

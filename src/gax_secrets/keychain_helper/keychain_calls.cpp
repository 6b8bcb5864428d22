// The keychain helper's calls to the keychain through libsecret (keychain_calls.hpp): the kept
// connection and its retry once the service is gone, a locked item and its unlock, the probe's
// answer, and what the libraries below keep of a request, let go once it is answered.
//
// Our own connection, not GLib's shared one: a closed shared connection would end the process (the
// shared one exits on close) before a reply could say why, and a retry needs a new one. Items are
// found, unlocked, read and deleted by their D-Bus paths (secret-paths.h), never as items' objects,
// whose properties (the names) would be fetched with them. A secret is read by the service's own
// call (secret_at), and a locked item unlocked by the service's own calls (unlock), whose replies
// and subscriptions are let go with the request: what the helper holds does not grow with the
// requests it answers. Every buffer of ours that held a name or a value is wiped before it is let
// go; what the libraries build from them is wiped as it is freed (wiping_free.cpp). What they keep
// past the request is overwritten or let go before the helper waits for the next request: GDBus's
// worker's read buffer as each message is read (on_message), its stack by its own loop
// (start_letting_go, wait_for_the_wipes), the crypto library's last IV (forget_the_last_iv), the
// sources GLib queued (let_go_of_the_request). A store unlocks a locked collection as a lookup
// unlocks a locked item, and the service's proxy subscribes to none of its signals: nothing the
// helper holds grows with the requests it answers or with what others do to the keyring.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "gax_secrets/keychain_helper/keychain_calls.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_secrets/keychain_helper/bus_reads.hpp"
#include "gax_secrets/keychain_helper/stack_wipe.hpp"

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
//
// The proxy subscribes to nothing but its name's owner: not to the service's signals, nor to its
// properties (which it would load first, a round trip), none of which the helper reads. Each
// signal it is subscribed to is queued on the default context until the next request lets it go
// (a collection renamed, locked or unlocked by any other client of the keyring), so an idle helper
// would grow with other programs' use of the keyring.
GDBusConnection* g_opening_over = nullptr;
GObjectClass* g_service_parent_class = nullptr;

GObject* construct_over_own_connection(GType type, guint n, GObjectConstructParam* params) {
  GObject* object = g_service_parent_class->constructor(type, n, params);
  const auto flags = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                  G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
  g_object_set(object, "g-flags", flags, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", g_opening_over, nullptr);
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

// What GDBus's worker read over a connection of ours, and what it keeps of it. The worker reads
// each message into one buffer of its own, from the buffer's start and no further than the
// message's end, and keeps that buffer (grown to the longest message read) for the next: a
// message's bytes (a reply's encrypted value and its IV, an item's properties) stay there until
// later ones are read over them. So the bytes each read put there are noted as they arrive (the
// worker reads the bus through recvmsg, below), and once a message is whole and parsed the filter
// (on the worker's thread, before anything else sees the message) wipes the bytes it took, which
// GDBus no longer reads, and the stack below its own frame, where the parse's calls ran: a wipe
// as long as what was read, made as it is read, with nothing to wake or wait for once the request
// is answered. Above the filter's frame lie only the few frames of the read and of the parse's top
// (pointers and lengths: the bytes go from the kernel to the buffer, and from the buffer to the
// heap), which the next message's read overwrites.
struct WorkerReads {
  // The connection's socket, whose reads the filter wipes.
  int fd = -1;
  // The worker's stack wipe, used on its thread alone.
  StackWipe stack{std::size_t{16} << 10};
  // A message whose bytes the filter could not find in the worker's buffer: the connection then
  // goes, with its buffer, wiped as it is freed.
  std::atomic<bool> unwiped{false};
};
using Reads = std::shared_ptr<WorkerReads>;

void free_reads(gpointer data) { delete static_cast<Reads*>(data); }

// The messages read from a few sockets, on each thread that reads them: GDBus reads each
// connection on its worker's thread, and the filter runs there right after the read that
// completed a message. Plain data, so that reading it takes no lock and no allocation.
struct SocketReads {
  int fd = -1;
  BusReads reads;
};
constexpr std::size_t kSockets = 4;
thread_local SocketReads t_reads[kSockets];

SocketReads* reads_of(int fd, bool adding) {
  for (auto& r : t_reads) {
    if (r.fd == fd) return &r;
  }
  if (!adding) return nullptr;
  for (auto& r : t_reads) {
    if (r.fd == -1) {
      r = SocketReads{};
      r.fd = fd;
      return &r;
    }
  }
  // More sockets than the helper opens: the filter finds nothing of this one's.
  return nullptr;
}

}  // namespace

// Notes what a read of a socket put where (below): called for every recvmsg of the process.
void note_received(int fd, const msghdr* msg, std::size_t n);
void note_received(int fd, const msghdr* msg, std::size_t n) {
  // One buffer a read, as GDBus reads: another reader's reads are no message the filter wipes.
  if (msg->msg_iovlen != 1) return;
  if (SocketReads* r = reads_of(fd, true)) {
    note_bus_read(r->reads, static_cast<unsigned char*>(msg->msg_iov[0].iov_base), msg->msg_iov[0].iov_len, n);
  }
}

namespace {

// Wipes the last whole message read from `fd` on this thread, where it still lies as it was read;
// false when it cannot be found.
bool wipe_last_read(int fd) {
  SocketReads* r = reads_of(fd, false);
  if (r == nullptr) return false;
  std::size_t length = 0;
  unsigned char* whole = take_bus_message(r->reads, length);
  if (whole == nullptr) return false;
  ::explicit_bzero(whole, length);
  return true;
}

// Run by GDBus's worker for every message it reads (and sends), before anything else sees it.
GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  WorkerReads& reads = **static_cast<Reads*>(data);
  if (!wipe_last_read(reads.fd)) reads.unwiped.store(true);
  reads.stack();
  return message;
}

// The Secret Service's errors that mean our session is gone, which neither GLib nor libsecret
// names: registered, a reply naming one becomes an error of this domain. libsecret takes the
// error's name out of its text before it hands some of them back (a store's), and its domain and
// code are then all that says which it was.
enum ServiceError { kNoSession = 1 };

GQuark service_error_quark() {
  static gsize quark = 0;
  static const GDBusErrorEntry entries[] = {{kNoSession, "org.freedesktop.Secret.Error.NoSession"}};
  g_dbus_error_register_error_domain("gax-keychain-service-error", &quark, entries, G_N_ELEMENTS(entries));
  return static_cast<GQuark>(quark);
}

// The connection and the service over it, for one attempt.
struct Opened {
  Ref<GDBusConnection> bus;
  Ref<SecretService> service;
  Reads reads;
};

// Opens a new connection to the session bus and the Secret Service over it; false with the
// failure in `err` (or none, when the library cannot make the service type).
bool open_service(Opened& out, ErrorHolder& err) {
  out = Opened{};
  // Before any reply could name one of the service's own errors.
  (void)service_error_quark();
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
  out.reads = std::make_shared<WorkerReads>();
  GIOStream* stream = g_dbus_connection_get_stream(out.bus.p);
  if (G_IS_SOCKET_CONNECTION(stream)) {
    out.reads->fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
  }
  g_dbus_connection_add_filter(out.bus.p, on_message, new Reads(out.reads), free_reads);
  g_opening_over = out.bus.p;
  out.service = Ref<SecretService>(secret_service_open_sync(type, nullptr, SECRET_SERVICE_NONE, nullptr, err.out()));
  g_opening_over = nullptr;
  return out.service.p != nullptr;
}

// Whether the failure means the service (or its session) is gone: the peer that owned the name
// died or was replaced, so a new connection and session may reach the one that owns it now. Read
// from the error's domain and code, and from the remote error's name where its text still has it,
// whichever call gave it.
bool service_gone(const GError* e) {
  if (e == nullptr) return false;
  if (e->domain == service_error_quark() && e->code == kNoSession) return true;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_UNKNOWN_OBJECT: return true;
      default: break;
    }
  }
  if (gchar* name = g_dbus_error_get_remote_error(e)) {
    const std::string_view n = name;
    const bool gone = n == "org.freedesktop.Secret.Error.NoSession" ||
                      n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                      n == "org.freedesktop.DBus.Error.NameHasNoOwner" || n == "org.freedesktop.DBus.Error.NoReply" ||
                      n == "org.freedesktop.DBus.Error.UnknownObject";
    g_free(name);
    if (gone) return true;
  }
  // A connection the bus closed (a message past its limit) would be closed again: not retried.
  return false;
}

// What the client reported, in the terms the classification table uses.
enum class Failure { platform, no_storage_access, other };

Failure kind_of(const GError* e) {
  // Our session is gone (the service's own error): a store that could not be reached.
  if (e->domain == service_error_quark()) return Failure::platform;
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
  ~Paths() { reset(); }
  void reset() {
    g_strfreev(v);
    v = nullptr;
  }
  bool empty() const { return v == nullptr || v[0] == nullptr; }
  std::size_t size() const { return v == nullptr ? 0 : g_strv_length(v); }
};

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

// What a prompt of the service's said when it completed, or that the service went away first.
struct PromptEnd {
  bool done = false;
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer data) {
  static_cast<PromptEnd*>(data)->done = true;
}

void on_service_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<PromptEnd*>(data)->done = true; }

// Unlocks the items at `paths` through the platform's prompt, by the service's own calls: Unlock,
// then the prompt it asks for, performed and waited for until it completes (unlocked, failed or
// dismissed: the search after it tells which) or the service goes away. False with the failure in
// `err`. Not libsecret's unlock, which leaves about a hundred bytes behind for each prompt it runs
// (the data of its callbacks, queued on a context of its own that it never runs again): here the
// prompt's subscriptions are made on a context of ours, run until nothing is queued there.
bool unlock(SecretService* svc, gchar** paths, ErrorHolder& err) {
  GDBusProxy* proxy = G_DBUS_PROXY(svc);
  GVariant* reply = g_dbus_proxy_call_sync(proxy, "Unlock", g_variant_new("(^ao)", paths),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, err.out());
  if (reply == nullptr) return false;
  const gchar* prompt = nullptr;
  g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
  if (prompt == nullptr || g_strcmp0(prompt, "/") == 0) {
    g_variant_unref(reply);
    return true;
  }
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  gchar* owner = g_dbus_proxy_get_name_owner(proxy);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PromptEnd end;
  const guint completed =
      g_dbus_connection_signal_subscribe(bus, owner, "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, &end, nullptr);
  const guint watch = owner == nullptr ? 0
                                       : g_bus_watch_name_on_connection(bus, owner, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                                        nullptr, on_service_vanished, &end, nullptr);
  GVariant* prompted = g_dbus_connection_call_sync(bus, owner, prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                                                   g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   -1, nullptr, err.out());
  g_variant_unref(reply);
  // The prompt waits for the user, as long as it takes: stopping it is the module ending this process.
  if (prompted != nullptr) {
    g_variant_unref(prompted);
    while (!end.done && owner != nullptr) g_main_context_iteration(context, TRUE);
  }
  g_dbus_connection_signal_unsubscribe(bus, completed);
  if (watch != 0) g_bus_unwatch_name(watch);
  for (int i = 0; i < 100000 && g_main_context_iteration(context, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_free(owner);
  return err.e == nullptr;
}

// The paths of the items matching `r`, split into unlocked and locked ones. With `unlocking`, the
// locked ones are first unlocked through the platform's prompt and the search is asked again:
// those still locked then are ones the prompt could not open (it failed or was dismissed). False
// with the failure in `err`, or with none when the attributes could not be built.
bool find_items(const Request& r, SecretService* svc, bool unlocking, ErrorHolder& err, Paths& unlocked,
                Paths& locked) {
  const Attributes attrs(r);
  if (!attrs.t) return false;
  for (int round = 0;; ++round) {
    unlocked.reset();
    locked.reset();
    // False with no failure when nothing matches.
    secret_service_search_for_dbus_paths_sync(svc, &kSchema, attrs.t, nullptr, &unlocked.v, &locked.v, err.out());
    if (err.e) return false;
    if (!unlocking || locked.empty() || round == 1) return true;
    if (!unlock(svc, locked.v, err)) return false;
  }
}

// The crypto library libsecret encrypts with (libgcrypt) makes each IV from the state its nonce
// generator was left in by the last one, whose first bytes are that IV: the value just stored,
// encrypted, is as good as kept with the session's key. One more nonce, of nobody's, takes its
// place: asked of the library itself where it is the one loaded (a call of a microsecond), else
// made by encrypting an empty value (tens of microseconds, a request's own round of libsecret's
// secure memory).
using CreateNonce = void (*)(void* buffer, std::size_t length);

void forget_the_last_iv(SecretService* svc) {
  static const auto create_nonce = reinterpret_cast<CreateNonce>(::dlsym(RTLD_DEFAULT, "gcry_create_nonce"));
  if (create_nonce != nullptr) {
    unsigned char nonce[16];
    create_nonce(nonce, sizeof nonce);
    ::explicit_bzero(nonce, sizeof nonce);
    return;
  }
  if (secret_service_get_session_dbus_path(svc) == nullptr) return;
  SecretValue* empty = secret_value_new("", 0, "text/plain");
  if (GVariant* encoded = secret_service_encode_dbus_secret(svc, empty)) g_variant_unref(g_variant_ref_sink(encoded));
  secret_value_unref(empty);
}

// The default collection, by its alias: where every item is stored.
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";

// The properties of a stored item, as libsecret's store gives them: its label, and its attributes
// with the schema's name beside them. Their texts are freed, wiped, with the table.
struct ItemProperties {
  GHashTable* t =
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  ItemProperties(const Request& r, const char* label) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", r.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "username", r.key.c_str());
    g_variant_builder_add(&attributes, "{ss}", "target", kTarget);
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchema.name);
    g_hash_table_insert(t, const_cast<gchar*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label)));
    g_hash_table_insert(t, const_cast<gchar*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
  }
  ItemProperties(const ItemProperties&) = delete;
  ItemProperties& operator=(const ItemProperties&) = delete;
  ~ItemProperties() { g_hash_table_unref(t); }
};

// A store: the item created in the default collection, or the one with the same attributes
// replaced. A locked collection is unlocked through the platform's prompt, by the service's own
// calls (unlock), as a lookup's item is, and the store asked again; one that stays locked is a
// store that cannot be reached. Not libsecret's store, whose unlock keeps about a hundred bytes for
// each prompt it runs. Only where there is no default collection at all is libsecret's store
// asked, which makes one (the service prompts for it).
std::optional<Reply> store(const Request& r, SecretService* svc, ErrorHolder& err) {
  const char* op = r.op == wire::kStore ? "set_password" : "publish_password";
  std::string label_text;
  label_text.reserve(r.service.size() + 1 + r.key.size());
  label_text.append(r.service.view()).append(1, ':').append(r.key.view());
  const wire::Wiped label(std::move(label_text));
  ValueHolder value;
  value.v = secret_value_new(r.value.str().data(), static_cast<gssize>(r.value.size()), "text/plain");
  const ItemProperties properties(r, label.c_str());
  for (int round = 0;; ++round) {
    gchar* item = secret_service_create_item_dbus_path_sync(svc, kDefaultCollection, properties.t, value.v,
                                                            SECRET_ITEM_CREATE_REPLACE, nullptr, err.out());
    forget_the_last_iv(svc);
    if (item != nullptr) {
      g_free(item);
      return Reply{wire::kOk, {}};
    }
    if (g_error_matches(err.e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
      if (round == 1) return refusal(op, "the keychain is locked", true);
      err.clear();
      const gchar* collection[] = {kDefaultCollection, nullptr};
      if (!unlock(svc, const_cast<gchar**>(collection), err)) return std::nullopt;
      continue;
    }
    if (g_error_matches(err.e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
        g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      err.clear();
      const Attributes attrs(r);
      if (!attrs.t) return refusal(op, "the attributes could not be built", false);
      const gboolean ok = secret_service_store_sync(svc, &kSchema, attrs.t, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value.v, nullptr, err.out());
      forget_the_last_iv(svc);
      if (err.e) return std::nullopt;
      if (!ok) return refusal(op, "the store refused the item", false);
      return Reply{wire::kOk, {}};
    }
    if (err.e) return std::nullopt;
    return refusal(op, "the store refused the item", false);
  }
}

// One attempt of the operation over `svc`. A failure the service reported is left in `err` (the
// caller decides whether to try again); a reply otherwise.
std::optional<Reply> attempt(const Request& r, SecretService* svc, ErrorHolder& err) {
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
    // A locked item is unlocked through the platform's prompt; when that fails the item stays
    // locked, which is a failure to reach the store, never "no entry". An item locked between the
    // search and the read is searched for again, and unlocked.
    for (int round = 0; round < 2; ++round) {
      Paths unlocked, locked;
      if (!find_items(r, svc, true, err, unlocked, locked)) {
        if (err.e) return std::nullopt;
        return refusal(op, "the attributes could not be built", false);
      }
      const std::size_t found = unlocked.size() + locked.size();
      if (found == 0) return Reply{wire::kAbsent, {}};
      if (found > 1) return refusal(op, "several matching items", false);
      if (!locked.empty()) return refusal(op, "the keychain is locked", true);
      ValueHolder value;
      value.v = secret_at(svc, unlocked.v[0], err);
      if (err.e) return std::nullopt;
      if (!value.v) continue;
      if (is_status) return Reply{wire::kOk, {}};
      return Reply{wire::kOk, value.text()};
    }
    return refusal(op, "the keychain is locked", true);
  }
  if (r.op == wire::kStore || r.op == wire::kPublish) return store(r, svc, err);
  if (r.op == wire::kRemove) {
    // The matching items are found and unlocked as a lookup finds them, then deleted one by one, by
    // path. An item that stays locked (the unlock prompt failed or was dismissed) is a failure
    // before anything is deleted: a delete is reported only when it happened.
    const char* dop = "delete_credential";
    Paths unlocked, locked;
    if (!find_items(r, svc, true, err, unlocked, locked)) {
      if (err.e) return std::nullopt;
      return refusal(dop, "the attributes could not be built", false);
    }
    if (!locked.empty()) return refusal(dop, "the keychain is locked", true);
    // None matched: nothing to delete, which counts as deleted.
    for (gchar** path = unlocked.v; path != nullptr && *path != nullptr; ++path) {
      const gboolean ok = secret_service_delete_item_dbus_path_sync(svc, *path, nullptr, err.out());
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
  ErrorHolder err;
  for (int round = 0;; ++round) {
    err.clear();
    // A connection the bus closed since the last request (a message past its limit) is replaced.
    if (closed(g_kept)) g_kept = Opened{};
    const bool reused = g_kept.service.p != nullptr;
    if (reused || open_service(g_kept, err)) {
      if (auto done = attempt(r, g_kept.service.p, err)) return std::move(*done);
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

void hear_the_service_out() {
  if (g_kept.bus.p == nullptr || closed(g_kept)) return;
  // The service answers in order: its reply to this comes after everything it sent before.
  GVariant* pong = g_dbus_connection_call_sync(g_kept.bus.p, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  if (pong != nullptr) g_variant_unref(pong);
}

void let_go_of_the_request() {
  // A connection whose worker read a message the filter could not find in its buffer goes, with
  // the buffer, wiped as it is freed.
  if (g_kept.reads && g_kept.reads->unwiped.load()) g_kept = Opened{};
  // What GLib queued on the default context, which nothing else runs: the signals the service's
  // object gets (a change of its name's owner) and the ends of subscriptions made there are
  // delivered through it, each holding a message or an object until it runs (a locked item's
  // objects once left 2 KiB there a request).
  for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace gax_secrets::keychain_helper

// GDBus reads the bus with recvmsg, into its buffer: each read is noted where it went (above), so
// that the filter can wipe the message it completed. The call itself is the kernel's, as the C
// library's is.
extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  const long n = ::syscall(SYS_recvmsg, fd, msg, flags);
  if (n > 0 && msg != nullptr && (flags & MSG_PEEK) == 0) {
    gax_secrets::keychain_helper::note_received(fd, msg, static_cast<std::size_t>(n));
  }
  return n;
}

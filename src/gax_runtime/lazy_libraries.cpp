// libcurl and libsecret (with the GLib stack under it) are opened on their first use, not when the
// module is imported: together they pull some forty shared libraries into the process, whose
// loading and relocation were most of the import's time, while most processes never make an HTTP
// request or touch the keychain. So is ICU's i18n library, of which the module calls one function
// (a time zone by name, for the health summaries), while its loading costs as much as the
// module's own relocations. The module defines the few functions of theirs that it calls; each
// opens its library once (dlopen) and forwards to the library's own function. The module's link
// (--as-needed) then records neither library as needed. These definitions are the module's own
// (its version script exports only the init function), so nothing else in the process sees them.
//
// Where a library cannot be opened, its functions give the library's own failure results (no
// handle, an init failure, no attributes), which the callers already report.
#define CURL_DISABLE_TYPECHECK 1  // curl_easy_setopt / curl_easy_getinfo as functions, not macros
#include <curl/curl.h>
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <unicode/timezone.h>
#include <unicode/uvernum.h>

#include <cstdarg>

namespace {

// A library opened once, on the first lookup of one of its functions.
class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;
  void* find(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

 private:
  void* handle_;
};

const LazyLibrary& curl_library() {
  static const LazyLibrary& lib = *new LazyLibrary("libcurl.so.4");
  return lib;
}
// libsecret's handle finds the GLib functions too: a lookup through a handle searches the
// libraries it loaded.
const LazyLibrary& secret_library() {
  static const LazyLibrary& lib = *new LazyLibrary("libsecret-1.so.0");
  return lib;
}

const LazyLibrary& icu_i18n_library() {
  static const LazyLibrary& lib = *new LazyLibrary("libicui18n.so." U_ICU_VERSION_SHORT);
  return lib;
}

template <class F>
F* lookup(const LazyLibrary& lib, const char* name) {
  return reinterpret_cast<F*>(lib.find(name));
}

}  // namespace

// The library's function of that name, looked up once (null when the library is missing).
#define GAX_LAZY_FN(library, name)                                      \
  ([] {                                                                 \
    static auto* const fn = lookup<decltype(::name)>(library(), #name); \
    return fn;                                                          \
  }())

extern "C" {

// ---------------------------------------------------------------------------------------------
// libcurl

CURLcode curl_global_init(long flags) {
  auto* f = GAX_LAZY_FN(curl_library, curl_global_init);
  return f != nullptr ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto* f = GAX_LAZY_FN(curl_library, curl_easy_init);
  return f != nullptr ? f() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (auto* f = GAX_LAZY_FN(curl_library, curl_easy_cleanup)) f(h);
}

void curl_easy_reset(CURL* h) {
  if (auto* f = GAX_LAZY_FN(curl_library, curl_easy_reset)) f(h);
}

CURLcode curl_easy_perform(CURL* h) {
  auto* f = GAX_LAZY_FN(curl_library, curl_easy_perform);
  return f != nullptr ? f(h) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto* f = GAX_LAZY_FN(curl_library, curl_easy_strerror);
  return f != nullptr ? f(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  auto* f = GAX_LAZY_FN(curl_library, curl_slist_append);
  return f != nullptr ? f(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* f = GAX_LAZY_FN(curl_library, curl_slist_free_all)) f(list);
}

// The option's number says the type of its one argument (curl.h's CURLOPTTYPE_* ranges); it is
// read as that type and passed on as it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto* f = GAX_LAZY_FN(curl_library, curl_easy_setopt);
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  const int o = static_cast<int>(option);
  if (o < CURLOPTTYPE_OBJECTPOINT) {
    r = f(h, option, va_arg(ap, long));
  } else if (o < CURLOPTTYPE_FUNCTIONPOINT) {
    r = f(h, option, va_arg(ap, void*));
  } else if (o < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    r = f(h, option, va_arg(ap, Callback));
  } else if (o < CURLOPTTYPE_BLOB) {
    r = f(h, option, va_arg(ap, curl_off_t));
  } else {
    r = f(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every piece of information is written through the one pointer passed.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto* f = GAX_LAZY_FN(curl_library, curl_easy_getinfo);
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return f(h, info, out);
}

// A transfer runs on a multi handle of its own, so that its stop can wake the wait for the peer.

CURLM* curl_multi_init() {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_init);
  return f != nullptr ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_cleanup);
  return f != nullptr ? f(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_add_handle);
  return f != nullptr ? f(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_remove_handle);
  return f != nullptr ? f(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_perform);
  return f != nullptr ? f(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_poll);
  return f != nullptr ? f(m, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_wakeup);
  return f != nullptr ? f(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_info_read);
  if (f != nullptr) return f(m, queued);
  if (queued != nullptr) *queued = 0;
  return nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto* f = GAX_LAZY_FN(curl_library, curl_multi_strerror);
  return f != nullptr ? f(code) : "libcurl could not be loaded";
}

// ---------------------------------------------------------------------------------------------
// libsecret and GLib

GQuark secret_error_get_quark() {
  auto* f = GAX_LAZY_FN(secret_library, secret_error_get_quark);
  return f != nullptr ? f() : 0;
}

GQuark g_io_error_quark() {
  auto* f = GAX_LAZY_FN(secret_library, g_io_error_quark);
  return f != nullptr ? f() : 0;
}

GQuark g_dbus_error_quark() {
  auto* f = GAX_LAZY_FN(secret_library, g_dbus_error_quark);
  return f != nullptr ? f() : 0;
}

void g_error_free(GError* e) {
  if (auto* f = GAX_LAZY_FN(secret_library, g_error_free)) f(e);
}

void g_hash_table_unref(GHashTable* t) {
  if (auto* f = GAX_LAZY_FN(secret_library, g_hash_table_unref)) f(t);
}

void g_list_free_full(GList* l, GDestroyNotify free_func) {
  if (auto* f = GAX_LAZY_FN(secret_library, g_list_free_full)) f(l, free_func);
}

void g_object_unref(gpointer object) {
  if (auto* f = GAX_LAZY_FN(secret_library, g_object_unref)) f(object);
}

SecretValue* secret_value_new(const gchar* secret, gssize length, const gchar* content_type) {
  auto* f = GAX_LAZY_FN(secret_library, secret_value_new);
  return f != nullptr ? f(secret, length, content_type) : nullptr;
}

const gchar* secret_value_get(SecretValue* value, gsize* length) {
  auto* f = GAX_LAZY_FN(secret_library, secret_value_get);
  if (f != nullptr) return f(value, length);
  if (length != nullptr) *length = 0;
  return nullptr;
}

void secret_value_unref(gpointer value) {
  if (auto* f = GAX_LAZY_FN(secret_library, secret_value_unref)) f(value);
}

gboolean secret_item_get_locked(SecretItem* item) {
  auto* f = GAX_LAZY_FN(secret_library, secret_item_get_locked);
  return f != nullptr ? f(item) : TRUE;
}

SecretValue* secret_item_get_secret(SecretItem* item) {
  auto* f = GAX_LAZY_FN(secret_library, secret_item_get_secret);
  return f != nullptr ? f(item) : nullptr;
}

gboolean secret_item_delete_sync(SecretItem* self, GCancellable* cancellable, GError** error) {
  auto* f = GAX_LAZY_FN(secret_library, secret_item_delete_sync);
  return f != nullptr ? f(self, cancellable, error) : FALSE;
}

GList* secret_service_search_sync(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                  SecretSearchFlags flags, GCancellable* cancellable, GError** error) {
  auto* f = GAX_LAZY_FN(secret_library, secret_service_search_sync);
  return f != nullptr ? f(service, schema, attributes, flags, cancellable, error) : nullptr;
}

// The variadic entries take the attributes as name/value pairs; they are built into the table that
// the library's table-taking entries take, as the library's own variadic entries do.
GHashTable* secret_attributes_build(const SecretSchema* schema, ...) {
  auto* f = GAX_LAZY_FN(secret_library, secret_attributes_buildv);
  if (f == nullptr) return nullptr;
  va_list ap;
  va_start(ap, schema);
  GHashTable* attributes = f(schema, ap);
  va_end(ap);
  return attributes;
}

gboolean secret_password_store_binary_sync(const SecretSchema* schema, const char* collection, const char* label,
                                           SecretValue* value, GCancellable* cancellable, GError** error, ...) {
  auto* build = GAX_LAZY_FN(secret_library, secret_attributes_buildv);
  auto* store = GAX_LAZY_FN(secret_library, secret_password_storev_binary_sync);
  if (build == nullptr || store == nullptr) return FALSE;
  va_list ap;
  va_start(ap, error);
  GHashTable* attributes = build(schema, ap);
  va_end(ap);
  if (attributes == nullptr) return FALSE;
  const gboolean r = store(schema, attributes, collection, label, value, cancellable, error);
  g_hash_table_unref(attributes);
  return r;
}

// The keychain's own bus connection and the Secret Service type it opens over it.

gpointer(g_object_ref)(gpointer object) {
  auto* f = GAX_LAZY_FN(secret_library, g_object_ref);
  return f != nullptr ? f(object) : object;
}

void g_object_set(gpointer object, const gchar* first_property_name, ...) {
  auto* f = GAX_LAZY_FN(secret_library, g_object_set_valist);
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, first_property_name);
  f(static_cast<GObject*>(object), first_property_name, ap);
  va_end(ap);
}

void g_free(gpointer mem) {
  if (auto* f = GAX_LAZY_FN(secret_library, g_free)) f(mem);
}

GType g_type_register_static_simple(GType parent_type, const gchar* type_name, guint class_size,
                                    GClassInitFunc class_init, guint instance_size, GInstanceInitFunc instance_init,
                                    GTypeFlags flags) {
  auto* f = GAX_LAZY_FN(secret_library, g_type_register_static_simple);
  return f != nullptr ? f(parent_type, type_name, class_size, class_init, instance_size, instance_init, flags) : 0;
}

gpointer g_type_class_peek_parent(gpointer g_class) {
  auto* f = GAX_LAZY_FN(secret_library, g_type_class_peek_parent);
  return f != nullptr ? f(g_class) : nullptr;
}

gchar* g_dbus_address_get_for_bus_sync(GBusType bus_type, GCancellable* cancellable, GError** error) {
  auto* f = GAX_LAZY_FN(secret_library, g_dbus_address_get_for_bus_sync);
  return f != nullptr ? f(bus_type, cancellable, error) : nullptr;
}

GDBusConnection* g_dbus_connection_new_for_address_sync(const gchar* address, GDBusConnectionFlags flags,
                                                        GDBusAuthObserver* observer, GCancellable* cancellable,
                                                        GError** error) {
  auto* f = GAX_LAZY_FN(secret_library, g_dbus_connection_new_for_address_sync);
  return f != nullptr ? f(address, flags, observer, cancellable, error) : nullptr;
}

void g_dbus_connection_set_exit_on_close(GDBusConnection* connection, gboolean exit_on_close) {
  if (auto* f = GAX_LAZY_FN(secret_library, g_dbus_connection_set_exit_on_close)) f(connection, exit_on_close);
}

gboolean g_dbus_connection_is_closed(GDBusConnection* connection) {
  auto* f = GAX_LAZY_FN(secret_library, g_dbus_connection_is_closed);
  return f != nullptr ? f(connection) : TRUE;
}

GType secret_service_get_type() {
  auto* f = GAX_LAZY_FN(secret_library, secret_service_get_type);
  return f != nullptr ? f() : 0;
}

SecretService* secret_service_open_sync(GType service_gtype, const gchar* service_bus_name, SecretServiceFlags flags,
                                        GCancellable* cancellable, GError** error) {
  auto* f = GAX_LAZY_FN(secret_library, secret_service_open_sync);
  return f != nullptr ? f(service_gtype, service_bus_name, flags, cancellable, error) : nullptr;
}

gboolean secret_service_store_sync(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                   const gchar* collection, const gchar* label, SecretValue* value,
                                   GCancellable* cancellable, GError** error) {
  auto* f = GAX_LAZY_FN(secret_library, secret_service_store_sync);
  return f != nullptr ? f(service, schema, attributes, collection, label, value, cancellable, error) : FALSE;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// ICU i18n: the zone's object comes from the library and is used through its virtual functions.

static_assert(sizeof(U_ICU_VERSION_SHORT) == 3, "the mangled name below spells a two-digit ICU version");

U_NAMESPACE_BEGIN
TimeZone* TimeZone::createTimeZone(const UnicodeString& id) {
  using Create = TimeZone*(const UnicodeString&);
  static Create* const create = lookup<Create>(
      icu_i18n_library(), "_ZN6icu_" U_ICU_VERSION_SHORT "8TimeZone14createTimeZoneERKNS_13UnicodeStringE");
  return create != nullptr ? create(id) : nullptr;
}
U_NAMESPACE_END

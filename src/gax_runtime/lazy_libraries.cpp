// libcurl (with the TLS and Kerberos stacks under it) is opened on its first use, not when the
// module is imported: it pulls a few dozen shared libraries into the process, whose loading and
// relocation were most of the import's time, while most processes never make an HTTP request. So
// is ICU's i18n library, of which the module calls one function (a time zone by name, for the
// health summaries), while its loading costs as much as the module's own relocations. The module
// defines the few functions of theirs that it calls; each opens its library once (dlopen) and
// forwards to the library's own function. The module's link (--as-needed) then records neither
// library as needed. These definitions are the module's own (its version script exports only the
// init function), so nothing else in the process sees them. The keychain's libsecret and GLib are
// never loaded into the process at all: its helper program (gax-keychain) uses them.
//
// Where a library cannot be opened, its functions give the library's own failure results (no
// handle, an init failure, no attributes), which the callers already report.
#define CURL_DISABLE_TYPECHECK 1  // curl_easy_setopt / curl_easy_getinfo as functions, not macros
#include <curl/curl.h>
#include <dlfcn.h>
#include <unicode/timezone.h>
#include <unicode/uvernum.h>

#include <cstdarg>
#include <mutex>

#include "gax_base/fork.hpp"

namespace {

// Loading libcurl runs the constructors of the TLS stack under it, and one of them makes a C locale
// (newlocale) under the C library's locale lock, which a fork does not reset: a child forked while
// another thread was there would wait on that lock for good at its exit (the same library's
// destructor frees the locale). So a fork waits for a load, and for libcurl's global set-up, to end.
gax_base::ForkSafeMutex& load_lock() {
  static auto* const m = new gax_base::ForkSafeMutex(gax_base::ForkLevel::log_output);
  return *m;
}

void* open_library(const char* soname) {
  std::lock_guard lock(load_lock());
  return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// A library opened once, on the first lookup of one of its functions.
class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : handle_(open_library(soname)) {}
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
  if (f == nullptr) return CURLE_FAILED_INIT;
  std::lock_guard lock(load_lock());
  return f(flags);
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

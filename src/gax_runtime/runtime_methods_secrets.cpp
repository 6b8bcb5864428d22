// The secret, keychain and account methods of GaxRuntime: in-process, without the daemon. Each
// waits for the secret store, the index file or the settings program with the GIL released; Ctrl-C
// raises KeyboardInterrupt at once (a keychain operation and an index lock wait then end, a
// settings program is killed).
// Successes are compact JSON with sorted keys; failures raise RuntimeError with the facade's text.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_personal/adapters.hpp"
#include "gax_runtime/runtime_methods.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_secrets/facade.hpp"
#include "gax_secrets/keychain_wire.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_services/services.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace sf = gax_secrets::facade;
namespace pa = gax_personal::adapters;

// Runs `f(facade)` on the blocking pool with the GIL released. The facade is built for the call:
// the product home is read from the environment as it is now. Ctrl-C asks the job to stop, which
// ends a keychain operation at once (its helper is killed) and an index lock wait at its next
// look; KeyboardInterrupt is raised once the job has returned, so nothing of it runs on behind.
template <class F>
auto with_facade(F f) {
  auto job = [f = std::move(f)](std::stop_token job_stop) mutable {
    gax_secrets::SecretLookup lookup(secret_lookup_sources());
    sf::Facade facade{&lookup, [job_stop] { return job_stop.stop_requested(); }};
    return f(facade);
  };
  return b::block_stoppable(std::move(job));
}

PyObject* answer(sf::Answer a) {
  if (!a) throw b::runtime_error(std::move(a.error()));
  return b::str(*a);
}

// The address of one secret: the key at `key_at`, the service (None: the default) at
// `service_at`. A name that cannot address a secret (a NUL would cut it short at the keychain
// and name another one) is ValueError naming the parameter, before anything is looked up.
struct Address {
  std::optional<std::string> service;
  std::string key;
};

Address address_args(b::Call& c, std::size_t key_at, std::size_t service_at) {
  Address a{c.opt_text(service_at), c.text(key_at)};
  if (auto fault = gax_secrets::secret_name_fault(a.service.value_or(std::string(gax_secrets::kDefaultService)), a.key))
    throw b::value_error(std::move(*fault));
  return a;
}

// The value read is handed over as the str alone: the text it came in is wiped once the str is made
// (in one block, no interim copy of the decoder's), and so are the vector registers the copy into
// the str went through (the interpreter's next register save, its first call of a function bound
// lazily, would write them to this thread's stack).
PyObject* secret_get(b::Call& c) {
  sf::Answer a = with_facade([a = address_args(c, 0, 1)](const sf::Facade& f) { return f.get(a.service, a.key); });
  struct Wipe {
    std::string& text;
    ~Wipe() {
      gax_secrets::keychain_wire::wipe(text);
      gax_secrets::keychain_wire::wipe_registers();
    }
  } wipe{a ? *a : a.error()};
  if (!a) throw b::runtime_error(std::move(a.error()));
  return b::str_in_one_block(*a);
}

PyObject* secret_put(b::Call& c) {
  // The copy of the value taken from the argument is wiped once the store has it (or refused it).
  struct Wiped {
    std::string text;
    ~Wiped() { gax_secrets::keychain_wire::wipe(text); }
  };
  auto value = std::make_shared<Wiped>(c.take_text(1));
  // Refused before the store is reached: a value past the bus's message limit would close the
  // keychain connection.
  if (auto fault = gax_secrets::secret_value_fault(value->text)) throw b::value_error(std::move(*fault));
  return answer(with_facade(
      [a = address_args(c, 0, 2), value](const sf::Facade& f) { return f.put(a.service, a.key, value->text); }));
}

PyObject* secret_delete(b::Call& c) {
  return answer(with_facade([a = address_args(c, 0, 1)](const sf::Facade& f) { return f.remove(a.service, a.key); }));
}

PyObject* secret_status(b::Call& c) {
  return answer(with_facade([a = address_args(c, 0, 1)](const sf::Facade& f) { return f.status(a.service, a.key); }));
}

PyObject* secret_list(b::Call&) {
  return b::str(with_facade([](const sf::Facade& f) { return f.list(); }));
}

PyObject* secret_available(b::Call&) {
  return b::str(with_facade([](const sf::Facade& f) { return f.is_available(); }));
}

PyObject* keychain_status(b::Call&) {
  return b::str(with_facade([](const sf::Facade& f) { return f.keychain_status(); }));
}

// The account methods answer what the personal-data account adapters answer.
PyObject* accounts_list(b::Call&) {
  const auto& s = services();
  return answer(pa::accounts_list(pa::Context{s.env, s.clock, s.http, s.processes, nullptr, nullptr, {}, {}}));
}

gax_async::Task<void> accounts_stop_on_cancel(gax_async::CancellationToken token,
                                              std::shared_ptr<std::stop_source> source) {
  co_await token.wait_cancelled();
  source->request_stop();
}

// Sets `ended` when the adapter's run is over, its settings program reaped.
gax_async::Task<pa::Answer> accounts_open_until_stopped(pa::Context context, std::optional<std::string> account_id,
                                                        gax_async::CancellationToken token,
                                                        std::shared_ptr<std::stop_source> source,
                                                        std::shared_ptr<std::promise<void>> ended) {
  struct Ended {
    std::shared_ptr<std::promise<void>> p;
    ~Ended() { p->set_value(); }
  } on_exit{std::move(ended)};
  gax_async::spawn(accounts_stop_on_cancel(token, source));
  pa::Answer answer = co_await pa::accounts_open(std::move(context), std::move(account_id));
  token.cancel();  // ends the watcher
  co_return answer;
}

// Runs the desktop's online-accounts settings and waits, with the GIL released, until the user
// closes them. On Ctrl-C the settings program's process group is ended (SIGTERM, SIGKILL after a
// grace) and reaped before KeyboardInterrupt is raised, so nothing of it outlives the call.
PyObject* accounts_open(b::Call& c) {
  std::optional<std::string> account_id = c.opt_text(0);
  gax_async::CancellationToken token;
  auto source = std::make_shared<std::stop_source>();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> over = ended->get_future();
  const auto& s = services();
  pa::Context context{s.env, s.clock, s.http, s.processes, nullptr, nullptr, {}, source->get_token()};
  try {
    return answer(b::block(
        accounts_open_until_stopped(std::move(context), std::move(account_id), token, source, std::move(ended)),
        token));
  } catch (const b::PyErrorSet&) {
    // Bounded: the adapter's grace before SIGKILL is two seconds.
    b::without_gil([&] { over.wait_for(std::chrono::seconds(10)); });
    throw;
  }
}

const b::Entry kSecretMethods[] = {
    {"secret_get", "key: str, service: str | None = None", "Read a UTF-8 secret. Raises if not found.", secret_get},
    {"secret_put", "key: str, value: str, service: str | None = None",
     "Store a UTF-8 secret. Replaces any existing value at (service, key).\n\n"
     "When the list of stored names (see secret_list) could not be updated, the secret is\n"
     "still stored and the answer's `index_error` says why.",
     secret_put},
    {"secret_delete", "key: str, service: str | None = None", "Delete a secret (idempotent).", secret_delete},
    {"secret_status", "key: str, service: str | None = None", "Check if a secret exists without revealing the value.",
     secret_status},
    {"secret_list", "",
     "List the secrets stored through these methods: {\"secrets\": [{\"service\", \"key\", \"exists\"}]},\n"
     "names only, never values; `exists` is checked live and is null when the check fails.",
     secret_list},
    {"secret_available", "", "Is an OS secret store backend available on this host?", secret_available},
    {"keychain_status", "", "", keychain_status},
    {"accounts_list", "", "", accounts_list},
    {"accounts_open", "account_id: str | None = None", "", accounts_open},
};

}  // namespace

PyMethodDef* with_secret_methods(PyMethodDef* base) {
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kSecretMethods>("GaxRuntime"));
  return table;
}

}  // namespace gax_runtime

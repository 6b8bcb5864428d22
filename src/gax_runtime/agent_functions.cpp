// Module functions of the supervised agents. They take one of two roads on every call: this
// process's supervisor when it holds (or can now take) the home's lock, else the daemon, which
// reaches the supervisor another process holds.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gax_async/coro.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/host_call.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_manifest/manifest.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/install.hpp"
#include "gax_supervisor/manifest_store.hpp"
#include "gax_supervisor/supervisor.hpp"

namespace gax_runtime {

namespace b = binding;
namespace sv = gax_supervisor;
namespace dc = gax_daemon_client;
using Json = gax_json::Value;

namespace {

// ---------------------------------------------------------------------------------------------
// The two roads.

gax_base::ForkSafeMutex& g_supervisor_mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
// Set once and kept for the life of the process, with the home's lock. Never destroyed: at exit
// the lock goes with the process and the agents (each in its own session) are found again by the
// next supervisor through their pid files.
std::shared_ptr<sv::Supervisor>* g_supervisor = nullptr;

std::expected<std::shared_ptr<sv::Supervisor>, sv::SupervisorError> handle_or_locked() {
  {
    std::lock_guard lk(g_supervisor_mu);
    if (g_supervisor) return *g_supervisor;
  }
  auto opened = sv::Supervisor::user_default(services().env, services().clock);
  if (!opened) return std::unexpected(opened.error());
  std::lock_guard lk(g_supervisor_mu);
  if (!g_supervisor) g_supervisor = new std::shared_ptr<sv::Supervisor>(*opened);
  if (!*g_supervisor) return std::unexpected(sv::SupervisorError::plain("supervisor singleton not set after init"));
  return *g_supervisor;
}

std::shared_ptr<dc::DaemonClient> daemon_singleton() {
  static std::once_flag once;
  static std::shared_ptr<dc::DaemonClient>* client = nullptr;
  std::call_once(once,
                 [] { client = new std::shared_ptr<dc::DaemonClient>(dc::DaemonClient::create(services().env)); });
  return *client;
}

// This process's supervisor, or null when another process holds it (the daemon road).
std::shared_ptr<sv::Supervisor> choose_road() {
  auto s = b::without_gil([] { return handle_or_locked(); });
  if (s) return *s;
  if (s.error().kind == sv::SupervisorError::Kind::locked) return nullptr;
  throw b::runtime_error(s.error().message());
}

gax_async::Task<std::expected<Json, std::string>> daemon_call(std::shared_ptr<dc::DaemonClient> client,
                                                              std::string method, Json params, bool host) {
  if (host) {
    auto r = co_await dc::call_with_local_host_authority(std::move(client), std::move(method), std::move(params));
    co_return r;
  }
  auto r = co_await client->call(std::move(method), std::move(params));
  co_return r;
}

std::expected<std::string, std::string> try_daemon(std::string method, Json params, bool host) {
  auto r = b::block(daemon_call(daemon_singleton(), std::move(method), std::move(params), host));
  if (!r) return std::unexpected(r.error());
  return gax_json::write(*r);
}

PyObject* via_daemon(std::string method, Json params, bool host) {
  auto r = try_daemon(std::move(method), std::move(params), host);
  if (!r) throw b::runtime_error(r.error());
  return b::str(*r);
}

template <class T>
T value_or_raise(std::expected<T, sv::SupervisorError> r) {
  if (!r) throw b::runtime_error(r.error().message());
  return std::move(*r);
}

Json object_with_id(const std::string& id) {
  gax_json::Object o;
  o["id"] = id;
  return o;
}

// The listing with each agent's manifest and log locations, keys sorted.
std::string with_locations(const std::vector<sv::ManagedAgent>& list, const std::filesystem::path& manifest_path) {
  auto parsed = gax_json::parse(sv::to_json(list));
  if (!parsed) throw b::runtime_error(parsed.error().message());
  const std::filesystem::path base = manifest_path.has_parent_path() ? manifest_path.parent_path() : ".";
  for (auto& v : parsed->as_array()) {
    if (!v.is_object()) continue;
    auto& o = v.as_object();
    const auto* id = o.if_contains("id");
    if (!id || !id->is_string()) continue;
    const std::string s(id->as_string());
    o["manifest_path"] = gax_base::utf8_lossy((base / "agents" / s / "manifest.toml").native());
    o["log_path"] = gax_base::utf8_lossy((base / "logs" / (s + ".stdout.log")).native());
    o["stderr_log_path"] = gax_base::utf8_lossy((base / "logs" / (s + ".stderr.log")).native());
  }
  return gax_json::write(*parsed);
}

std::vector<sv::AgentStatus> parse_targets(const std::optional<std::string>& targets_json) {
  const std::string given = targets_json.value_or("");
  const std::string_view text = gax_base::trim_white_space(given);
  if (text.empty()) return {sv::AgentStatus::running};
  auto words = gax_json::from_str<std::vector<std::string>>(text);
  if (!words) throw b::runtime_error("invalid targets JSON (expected a string array): " + words.error().message());
  if (words->empty()) return {sv::AgentStatus::running};
  std::vector<sv::AgentStatus> out;
  for (const auto& w : *words) {
    auto st = gax_json::from_value<sv::AgentStatus>(Json(w));
    if (!st) throw b::runtime_error("invalid agent status `" + gax_base::excerpt(w) + "`: " + st.error().message());
    out.push_back(*st);
  }
  return out;
}

std::string status_word(sv::AgentStatus s) {
  std::string out;
  gax_json::Writer w(out);
  gax_json::Codec<sv::AgentStatus>::write(w, s);
  return out.substr(1, out.size() - 2);
}

std::chrono::nanoseconds seconds_to_duration(double secs, const char* what) {
  if (secs * 1e9 >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    throw b::runtime_error(std::string(what) + " is too large to wait for");
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Supervised agents.

PyObject* py_agents_list(b::Call&) {
  auto sup = choose_road();
  if (sup) return b::str(with_locations(sup->list(), sup->manifest_path()));
  if (auto r = try_daemon("agents.list", gax_json::Object{}, false)) return b::str(*r);
  // The daemon is not there: what agents.json says, as stopped agents.
  auto path = value_or_raise(sv::Supervisor::user_default_manifest_path(*services().env));
  auto list = value_or_raise(b::without_gil([&] { return sv::Supervisor::list_from_manifest(path); }));
  return b::str(with_locations(list, path));
}

PyObject* py_agents_health(b::Call&) {
  auto sup = choose_road();
  if (sup) return b::str(sv::to_json(sup->health()));
  if (auto r = try_daemon("agents.health", gax_json::Object{}, false)) return b::str(*r);
  auto path = value_or_raise(sv::Supervisor::user_default_manifest_path(*services().env));
  return b::str(
      sv::to_json(value_or_raise(b::without_gil([&] { return sv::Supervisor::health_from_manifest(path); }))));
}

PyObject* py_agents_start(b::Call& c) {
  const std::string id = c.text(0);
  auto sup = choose_road();
  if (!sup) return via_daemon("agents.start", object_with_id(id), true);
  return b::str(sv::to_json(value_or_raise(b::block(sup->start(id)))));
}

PyObject* py_agents_stop(b::Call& c) {
  const std::string id = c.text(0);
  const auto signal = c.opt_text(1);
  auto sup = choose_road();
  if (!sup) {
    Json params = object_with_id(id);
    if (signal) params.as_object()["signal"] = *signal;
    return via_daemon("agents.stop", std::move(params), true);
  }
  sv::StopSignal sig = sv::StopSignal::term;
  if (signal) {
    if (*signal == "kill") {
      sig = sv::StopSignal::kill;
    } else if (*signal != "term") {
      const std::string shown = gax_base::excerpt(*signal);
      throw b::runtime_error("invalid signal `" + shown + "`: unknown variant `" + shown +
                             "`, expected `term` or `kill`");
    }
  }
  return b::str(sv::to_json(value_or_raise(b::block(sup->stop(id, sig)))));
}

PyObject* py_agents_restart(b::Call& c) {
  const std::string id = c.text(0);
  auto sup = choose_road();
  if (!sup) return via_daemon("agents.restart", object_with_id(id), true);
  return b::str(sv::to_json(value_or_raise(b::block(sup->restart(id)))));
}

PyObject* py_agents_remove(b::Call& c) {
  const std::string id = c.text(0);
  auto sup = choose_road();
  if (!sup) return via_daemon("agents.remove", object_with_id(id), true);
  if (auto ok = sv::validate_id(id); !ok) throw b::runtime_error(ok.error().message());
  const bool removed = value_or_raise(b::block(sup->remove(id)));
  return b::str(removed ? R"({"removed":true})" : R"({"removed":false})");
}

PyObject* py_agents_upsert(b::Call& c) {
  auto value = gax_json::parse(c.text(0));
  if (!value) throw b::runtime_error(gax_json::invalid_json("AgentSpec", value.error()));
  if (value->is_object()) {
    auto& o = value->as_object();
    if (const auto* interp = o.if_contains("interpreter"); interp && interp->is_string()) {
      auto resolved = sv::resolve_interpreter(std::string(interp->as_string()), *services().env);
      if (!resolved) throw b::runtime_error(resolved.error().message());
      o["command"] = gax_base::utf8_lossy(*resolved);
    }
  }
  auto sup = choose_road();
  if (!sup) return via_daemon("agents.upsert", std::move(*value), true);
  auto spec = gax_json::from_value<sv::AgentSpec>(*value);
  if (!spec) throw b::runtime_error(gax_json::invalid_json("AgentSpec", spec.error()));
  return b::str(sv::to_json(value_or_raise(b::block(sup->upsert(std::move(*spec))))));
}

PyObject* py_agents_install(b::Call& c) {
  const std::string& text = c.text(0);
  auto manifest = gax_manifest::manifest_from_json(text);
  if (!manifest) throw b::runtime_error(gax_json::invalid_json("AgentManifest", manifest.error()));
  const auto trusted = sv::trusted_publisher_keys(*services().env);
  // With trusted publishers configured, a bundle must come signed by one of them.
  if (auto ok = sv::check_publisher(*manifest, trusted, trusted.has_value()); !ok) throw b::runtime_error(ok.error());
  auto host = sv::HostCapabilities::daemon_default(std::string(sv::kHostVersion));
  auto sup = choose_road();
  if (!sup) {
    auto generic = gax_json::parse(text);
    if (!generic) throw b::runtime_error(gax_json::invalid_json("AgentManifest", generic.error()));
    return via_daemon("agents.install", std::move(*generic), true);
  }
  auto result = value_or_raise(b::block(sup->install_manifest(std::move(*manifest), std::move(host))));
  gax_json::Array missing;
  for (const auto& [ns, feature] : result.missing_optional) {
    gax_json::Object e;
    e["feature"] = feature;
    e["namespace"] = ns;
    missing.push_back(std::move(e));
  }
  gax_json::Object report;
  report["missingOptional"] = std::move(missing);
  gax_json::Object out;
  if (result.agent) {
    auto agent = gax_json::parse(sv::to_json(*result.agent));
    if (!agent) throw b::runtime_error(agent.error().message());
    out["agent"] = std::move(*agent);
  } else {
    out["agent"] = nullptr;
  }
  out["report"] = std::move(report);
  return b::str(gax_json::write(out));
}

PyObject* py_agents_wait(b::Call& c) {
  const std::string id = c.text(0);
  const auto targets = parse_targets(c.opt_text(1));
  double timeout = c.present(2) ? c.f64(2) : 30.0;
  if (!(timeout >= 0)) timeout = 0;
  double poll = c.present(3) ? c.f64(3) : 200.0;
  if (!(poll >= 10)) poll = 10;
  const auto limit = seconds_to_duration(timeout, "timeout_secs");
  const auto interval = seconds_to_duration(poll / 1000.0, "poll_ms");
  auto sup = choose_road();
  if (!sup) {
    gax_json::Object params;
    params["id"] = id;
    gax_json::Array words;
    for (auto t : targets) words.push_back(Json(status_word(t)));
    params["targets"] = std::move(words);
    params["timeout_secs"] = timeout;
    params["poll_ms"] = static_cast<std::uint64_t>(std::floor(poll));
    return via_daemon("agents.wait", std::move(params), false);
  }
  return b::str(sv::to_json(value_or_raise(b::block(sup->wait_for(id, targets, limit, interval)))));
}

PyObject* py_agents_tail_log(b::Call& c) {
  const std::string id = c.text(0);
  const auto n = c.present(1) ? std::optional<std::uint64_t>(c.u64(1)) : std::nullopt;
  const auto stream = c.opt_text(2);
  const auto offset = c.present(3) ? std::optional<std::uint64_t>(c.u64(3)) : std::nullopt;
  auto sup = choose_road();
  if (!sup) {
    gax_json::Object params;
    params["id"] = id;
    if (n) params["n"] = *n;
    if (stream) params["stream"] = *stream;
    if (offset) params["offset"] = *offset;
    return via_daemon("agents.tail_log", std::move(params), false);
  }
  return b::str(sv::to_json(value_or_raise(b::block(sup->read_log(id, n, stream, offset)))));
}

}  // namespace gax_runtime

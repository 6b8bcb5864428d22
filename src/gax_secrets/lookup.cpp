/*
 * Resolves secrets through two groups of methods. The resolve functions and the dotenv read turn
 * failures into an empty optional and log what went wrong, while the operator functions hand a
 * typed error back to their caller. The environment decides, at each call, whether a store lookup
 * goes to the supervised child's broker or on to the operator path; the first choice never falls
 * back to the second. The sources are settled in the constructor, and what changes later is the
 * child's broker with its fork generation, which process_broker updates under broker_mu_.
 */
#include "gax_secrets/lookup.hpp"

#include "gax_base/log_format.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_secrets/dotenv.hpp"
#include "gax_secrets/internal/read_file.hpp"

namespace gax_secrets {
namespace {

constexpr gax_base::LogTarget kLogTarget{"gax_secrets"};

// The size has to match the list: a spare slot would be an empty name, which
// is_daemon_private_secret would match against the empty key and against any key beginning with
// "#chunk".
constexpr std::array<std::string_view, 10> kDaemonPrivateKeys = {
    "TINDLOW_API_BASE",          "TINDLOW_ACCOUNTS",
    "TINDLOW_ACCESS_TOKEN",      "TINDLOW_REFRESH_TOKEN",
    "TINDLOW_AUTH_STATE_V2",     "TINDLOW_AUTH_GENERATION",
    "TINDLOW_AUTH_COMPLETION",   "OPENROUTER_OAUTH_API_KEY",
    "TINDLOW_ACTIVE_ACCOUNT_ID", "TINDLOW_ACCESS_TOKEN_EXPIRES_AT"};

// A name that cannot address a secret (see secret_name_fault) gives nothing from any source.
bool refused_name(const std::string& key) {
  auto fault = secret_name_fault(kDefaultService, key);
  if (!fault) return false;
  gax_base::logger(kLogTarget)->warn("secret lookup refused: {}", *fault);
  return true;
}

}  // namespace

bool is_daemon_private_secret(std::string_view service, std::string_view key) {
  if (service != kDefaultService) return false;
  if (key.starts_with("TINDLOW_TOKENS_")) return true;
  for (std::string_view k : kDaemonPrivateKeys) {
    if (key == k) return true;
    // "TINDLOW_ACCOUNTS#chunk0" leaves "#chunk0" after the listed name and matches.
    // "TINDLOW_ACCESS_TOKEN_EXPIRES_AT" leaves "_EXPIRES_AT" after "TINDLOW_ACCESS_TOKEN", so it
    // matches only through its own entry.
    if (key.size() > k.size() && key.starts_with(k) && key.substr(k.size()).starts_with("#chunk")) return true;
  }
  return false;
}

SecretLookup::SecretLookup(LookupSources sources) : sources_(std::move(sources)) {
  // The deleter does nothing because process_env() hands out a reference this pointer does not
  // own. From here on env is non-null, which env_value relies on.
  if (!sources_.env) sources_.env = std::shared_ptr<const gax_home::Env>(&gax_home::process_env(), [](auto*) {});
}

// Moving the pointer into a heap object that is never freed keeps its reference count above zero,
// so the broker's destructor does not run in the child. In the process that started the broker the
// generations agree and the member releases it as usual.
SecretLookup::~SecretLookup() {
  // A broker a forked child inherited is its parent's (see process_broker).
  if (broker_ && broker_generation_ != gax_base::fork_generation())
    new std::shared_ptr<SecretBroker>(std::move(broker_));  // leaked on purpose
}

// A value that is not valid UTF-8 reads as unset, for secrets and for the two agent variables
// alike.
std::optional<std::string> SecretLookup::env_value(const std::string& name) const {
  auto v = sources_.env->get(name);
  if (!v || !gax_base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool SecretLookup::supervised_agent_credentials_present() const {
  // Both must be present and not blank: with only one of them the process counts as unsupervised
  // and may read the dotenv file and the store.
  for (const char* name : {"GAX_AGENT_ID", "GAX_AGENT_TOKEN"}) {
    auto v = env_value(name);
    if (!v || gax_base::is_blank(*v)) return false;
  }
  return true;
}

std::optional<std::string> SecretLookup::resolve_env_or_keychain(const std::string& key) {
  // The environment too takes names as C strings: "K\0x" would read "K".
  if (refused_name(key)) return std::nullopt;
  if (auto v = env_value(key); v && !v->empty()) return v;
  // The supervision check stands here and not in gax_env_file_value, which reads the file for
  // whoever calls it.
  if (!supervised_agent_credentials_present()) {
    if (auto v = gax_env_file_value(key)) return v;
  }
  return resolve_secret_store_value(key);
}

std::optional<std::string> SecretLookup::gax_env_file_value(const std::string& key) const {
  if (!sources_.home || refused_name(key)) return std::nullopt;
  const auto path = *sources_.home / "env";
  auto content = internal::read_whole_file(path);
  if (!content) return std::nullopt;
  EnvLookup env = [this](const std::string& name) { return env_value(name); };
  // Reports the path, line number and reason, but not the line's text, which may hold a secret.
  DotenvSkip skipped = [&path](std::size_t line, std::string_view why) {
    gax_base::logger(kLogTarget)
        ->warn("skipped a dotenv line that cannot be read path={} line={} reason={}", path.string(), line, why);
  };
  return dotenv_value(*content, key, env, skipped);
}

std::optional<std::string> SecretLookup::resolve_secret_store_value(const std::string& key) {
  if (refused_name(key)) return std::nullopt;
  auto log = gax_base::logger(kLogTarget);
  const SecretRef ref = SecretRef::with_default_service(key);
  if (supervised_agent_credentials_present()) {
    std::shared_ptr<SecretBroker> b;
    // Stays as the logged reason when there is no broker factory; process_broker replaces it only
    // when the factory fails.
    std::string start_error = "no daemon secret broker in this process";
    try {
      b = process_broker(start_error);
    } catch (const gax_base::HeldAcrossFork& e) {
      start_error = e.what();
    }
    if (!b) {
      log->warn("daemon secret broker could not start; refusing child-local credential read env_var={} error={}",
                gax_base::excerpt(key), gax_base::excerpt(start_error));
      return std::nullopt;
    }
    auto got = b->get(ref.service, ref.key);
    if (got) {
      // An empty value is a miss, so the success line below is not logged for it.
      if (got->empty()) return std::nullopt;
      log->debug("resolved API key through daemon secret broker env_var={}", gax_base::excerpt(key));
      return std::move(*got);
    }
    switch (got.error().kind) {
      // An absent secret is an ordinary answer and is not logged. All three kinds leave the switch
      // for the return below it, so none reaches the keychain read.
      case BrokerError::Kind::NotFound: break;
      case BrokerError::Kind::Unavailable:
        log->warn("daemon secret broker unavailable; refusing child-local credential read env_var={} error={}",
                  gax_base::excerpt(key), gax_base::excerpt(got.error().text));
        break;
      case BrokerError::Kind::Refused:
        log->warn("daemon secret broker refused credential read env_var={} error={}", gax_base::excerpt(key),
                  gax_base::excerpt(got.error().text));
        break;
    }
    return std::nullopt;
  }
  auto got = read_via_operator_broker_or_keychain(ref);
  if (got) {
    if (got->empty()) return std::nullopt;
    log->debug("resolved API key from OS keychain env_var={}", gax_base::excerpt(key));
    return std::move(*got);
  }
  // A refusal by the operator broker arrives here as access_denied and is logged; a missing secret
  // stays quiet.
  if (got.error().kind != SecretError::Kind::NotFound) {
    log->warn("keychain lookup failed env_var={} error={}", gax_base::excerpt(key),
              gax_base::excerpt(got.error().display()));
  }
  return std::nullopt;
}

std::shared_ptr<SecretBroker> SecretLookup::process_broker(std::string& start_error) {
  const std::uint64_t generation = gax_base::fork_generation();
  {
    // Once the broker runs, callers need only the shared lock. The pointer is copied while it is
    // held, so the caller's broker outlives any later change to broker_.
    std::shared_lock lock(broker_mu_);
    if (broker_ && broker_generation_ == generation) return broker_;
  }
  // Another thread may have started the broker between the two locks, so its state is tested again
  // from here.
  std::unique_lock lock(broker_mu_);
  if (broker_ && broker_generation_ != generation) {
    // The parent's: its worker thread is not in this process, so it would never answer here, and
    // dropping it would close the parent's queue. Left as it is.
    new std::shared_ptr<SecretBroker>(std::move(broker_));  // leaked on purpose
    broker_.reset();
  }
  // The factory runs under the exclusive lock, so concurrent first lookups start one broker
  // between them. After a failure broker_ stays null and the next call tries again.
  if (!broker_ && sources_.broker_factory) {
    auto made = sources_.broker_factory();
    if (made) {
      broker_ = std::move(*made);
      broker_generation_ = generation;
    } else {
      start_error = made.error();
    }
  }
  return broker_;
}

SecretResult<std::string> SecretLookup::read_via_operator_broker_or_keychain(const SecretRef& ref) const {
  if (!sources_.operator_broker) return sources_.store.get(ref);
  auto got = sources_.operator_broker->get_for_operator(ref.service, ref.key);
  if (got) return std::move(*got);
  const BrokerError& e = got.error();
  // Only Unavailable falls back to the store. NotFound and Refused are final, so the store cannot
  // supply a value the broker denied.
  switch (e.kind) {
    case BrokerError::Kind::Unavailable:
      gax_base::logger(kLogTarget)
          ->debug("local daemon secret broker unavailable; using direct credential store error={}",
                  gax_base::excerpt(e.text));
      return sources_.store.get(ref);
    case BrokerError::Kind::NotFound: return std::unexpected(SecretError::not_found(e.service, e.key));
    case BrokerError::Kind::Refused: break;
  }
  return std::unexpected(SecretError::access_denied(e.text));
}

SecretResult<FirstSecret> SecretLookup::read_first_via_operator_broker_or_keychain(
    std::span<const SecretRef> refs) const {
  if (!sources_.operator_broker) return sources_.store.get_first(refs);
  // Each ref makes its own fallback, so one list may be answered partly by the broker and partly
  // by the store.
  return first_found(refs, [this](const SecretRef& ref) { return read_via_operator_broker_or_keychain(ref); });
}

SecretResult<SecretStatus> SecretLookup::status_via_operator_broker_or_keychain(const SecretRef& ref) const {
  if (!sources_.operator_broker) return sources_.store.status(ref);
  auto got = sources_.operator_broker->get_for_operator(ref.service, ref.key);
  // Presence is learned by reading the value and dropping it. An empty value still counts as
  // present here, unlike in resolve_secret_store_value.
  if (got) return SecretStatus{ref.service, ref.key, true};
  const BrokerError& e = got.error();
  switch (e.kind) {
    case BrokerError::Kind::Unavailable:
      gax_base::logger(kLogTarget)
          ->debug("local daemon secret broker unavailable; using direct credential status error={}",
                  gax_base::excerpt(e.text));
      return sources_.store.status(ref);
    case BrokerError::Kind::NotFound: return SecretStatus{ref.service, ref.key, false};
    case BrokerError::Kind::Refused: break;
  }
  return std::unexpected(SecretError::access_denied(e.text));
}

std::vector<SecretResult<SecretStatus>> SecretLookup::statuses_via_operator_broker_or_keychain(
    std::span<const SecretRef> refs) const {
  if (!sources_.operator_broker) return sources_.store.statuses(refs);
  std::vector<SecretResult<SecretStatus>> out;
  out.reserve(refs.size());
  // A failure takes its own slot and does not stop the rest, so out[i] answers refs[i].
  for (const SecretRef& ref : refs) out.push_back(status_via_operator_broker_or_keychain(ref));
  return out;
}

}  // namespace gax_secrets

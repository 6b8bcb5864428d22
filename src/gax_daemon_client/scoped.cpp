#include "gax_daemon_client/scoped.hpp"

#include <array>

#include "gax_daemon_client/text.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

using gax_daemon_client::ConsumerReceipt;
GAX_JSON_RECORD(ConsumerReceipt, "ConsumerReceipt", gax_json::field("consumer_id", &ConsumerReceipt::consumer_id),
                gax_json::field("role", &ConsumerReceipt::role),
                gax_json::field("parent_agent_id", &ConsumerReceipt::parent_agent_id),
                gax_json::field("resource_key", &ConsumerReceipt::resource_key),
                gax_json::field("work_context", &ConsumerReceipt::work_context),
                gax_json::field("methods", &ConsumerReceipt::methods),
                gax_json::field("issued_at_ms", &ConsumerReceipt::issued_at_ms),
                gax_json::field("expires_at_ms", &ConsumerReceipt::expires_at_ms), gax_json::deny_unknown_fields)

namespace gax_daemon_client {
namespace {

constexpr std::string_view kRole = "inference_consumer";
constexpr std::string_view kResourcePrefix = "context-private:work-";
constexpr std::array<std::string_view, 6> kGrantable = {"infer",        "infer_stream", "classify",
                                                        "models.route", "infer.cancel", "infer.deadline"};
constexpr std::uint64_t kMaxLifetimeMs = 900000;

bool bounded(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && text::valid_utf8(s) && text::trim(s).size() == s.size();
}

// The number of elements of `methods` when it is an array.
std::optional<std::size_t> methods_len(const boost::json::object& o) {
  const auto* m = o.if_contains("methods");
  if (!m || !m->is_array()) return std::nullopt;
  return m->get_array().size();
}

}  // namespace

std::expected<ScopedConsumer, std::string> ScopedConsumer::create(boost::json::value receipt,
                                                                  std::string_view expected_parent,
                                                                  std::string_view expected_resource,
                                                                  const gax_context::WorkContext& expected_ctx,
                                                                  std::shared_ptr<gax_base::Clock> clock) {
  if (auto ok = expected_ctx.validate(); !ok) return std::unexpected(ok.error());
  auto* obj = receipt.if_object();
  const auto* tok = obj ? obj->if_contains("token") : nullptr;
  if (!tok || !tok->is_string()) return std::unexpected("consumer issuance receipt lacks a bounded credential");
  std::string token(tok->get_string());
  obj->erase("token");
  if (token.size() > 4096 || !bounded(token, 4096))
    return std::unexpected("consumer issuance receipt lacks a bounded credential");
  auto n_methods = methods_len(*obj);
  auto r = gax_json::from_value<ConsumerReceipt>(receipt);
  if (!r) return std::unexpected("malformed consumer issuance receipt");
  if (auto ok = r->work_context.validate(); !ok) return std::unexpected(ok.error());
  bool grantable = true;
  for (const auto& m : r->methods) {
    bool known = false;
    for (auto g : kGrantable) known = known || m == g;
    grantable = grantable && known;
  }
  bool needs_base = r->methods.contains("infer.cancel") || r->methods.contains("infer.deadline");
  bool has_base = r->methods.contains("infer") || r->methods.contains("infer_stream");
  bool match = r->role == kRole && bounded(r->consumer_id, 256) && bounded(r->parent_agent_id, 256) &&
               bounded(r->resource_key, 256) && r->resource_key.starts_with(kResourcePrefix) &&
               r->parent_agent_id == expected_parent && r->resource_key == expected_resource &&
               r->work_context == expected_ctx && n_methods && !r->methods.empty() && r->methods.size() == *n_methods &&
               grantable && (!needs_base || has_base) && r->issued_at_ms > 0 && r->expires_at_ms > r->issued_at_ms &&
               r->expires_at_ms - r->issued_at_ms <= kMaxLifetimeMs;
  if (!match)
    return std::unexpected("consumer receipt does not match the original ownership and bounded inference scope");
  ScopedConsumer c(std::move(*r), std::move(token), std::move(clock));
  if (auto ok = c.check_expiry(); !ok) return std::unexpected(ok.error());
  return c;
}

std::expected<void, std::string> ScopedConsumer::check_expiry() const {
  auto since = clock_->system_now().time_since_epoch();
  if (since.count() < 0) return std::unexpected("system clock precedes the epoch");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  auto now = static_cast<std::uint64_t>(ms);
  if (receipt_.issued_at_ms <= now && now < receipt_.expires_at_ms) return {};
  return std::unexpected("consumer expired or clock changed; request a new original-context grant");
}

std::expected<void, std::string> ScopedConsumer::admit(std::string_view method) const {
  if (auto ok = check_expiry(); !ok) return ok;
  if (receipt_.methods.contains(std::string(method))) return {};
  return std::unexpected(std::string(method) + " is outside this consumer's issued inference scope");
}

boost::json::value ScopedConsumer::auth_params() const {
  return boost::json::object{{"consumer_id", receipt_.consumer_id}, {"token", token_}};
}

std::expected<void, std::string> ScopedConsumer::validate_auth(boost::json::value result) const {
  auto* obj = result.if_object();
  if (!obj) return std::unexpected("malformed consumer authentication receipt");
  auto take_true = [&](std::string_view key) {
    auto it = obj->find(key);
    if (it == obj->end()) return false;
    bool ok = it->value().is_bool() && it->value().get_bool();
    obj->erase(it);
    return ok;
  };
  bool ok = take_true("ok");
  bool enabled = ok && take_true("auth_enabled");
  if (!ok || !enabled) return std::unexpected("daemon did not acknowledge scoped consumer authentication");
  auto n_methods = methods_len(*obj);
  auto echoed = gax_json::from_value<ConsumerReceipt>(result);
  if (!echoed) return std::unexpected("malformed consumer authentication receipt");
  const auto& r = receipt_;
  bool same = echoed->issued_at_ms == r.issued_at_ms && echoed->expires_at_ms == r.expires_at_ms &&
              echoed->consumer_id == r.consumer_id && echoed->role == r.role &&
              echoed->parent_agent_id == r.parent_agent_id && echoed->resource_key == r.resource_key &&
              echoed->work_context == r.work_context && echoed->methods == r.methods && n_methods &&
              echoed->methods.size() == *n_methods;
  if (!same) return std::unexpected("consumer ownership or permissions changed; request a new original-context grant");
  return check_expiry();
}

boost::json::value ScopedConsumer::context() const { return gax_json::to_value(receipt_.work_context); }

}  // namespace gax_daemon_client

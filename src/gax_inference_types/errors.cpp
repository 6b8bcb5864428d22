#include "gax_inference_types/errors.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "gax_base/unicode.hpp"

namespace gax_inference_types {

std::string_view to_string(LocalLoadVerdict v) {
  switch (v) {
    case LocalLoadVerdict::Allowed: return "Allowed";
    case LocalLoadVerdict::LiveMemoryUnknown: return "LiveMemoryUnknown";
    case LocalLoadVerdict::DisabledByPolicy: return "DisabledByPolicy";
    case LocalLoadVerdict::ExceedsConfiguredCeiling: return "ExceedsConfiguredCeiling";
    case LocalLoadVerdict::InsufficientLiveMemory: return "InsufficientLiveMemory";
    case LocalLoadVerdict::ModelMaintenance: return "ModelMaintenance";
    case LocalLoadVerdict::PendingTeardown: return "PendingTeardown";
  }
  return {};
}

std::string LocalAdmissionError::message() const {
  return fmt::format("local model '{}' blocked by {}: needs {} MB incremental, {} MB live available", model,
                     to_string(verdict), needed_mb,
                     live_available_mb ? std::to_string(*live_available_mb) : std::string("unknown"));
}

std::string debug_quoted(std::string_view text) {
  // Ill-formed bytes show as U+FFFD, so the text shown is always UTF-8.
  return gax_base::debug_quoted(gax_base::utf8_lossy(text));
}

namespace {
struct Display {
  std::string operator()(const error::ModelNotFound& e) const { return "model not found: " + e.text; }
  std::string operator()(const error::NoEligibleModel& e) const {
    return "no eligible model remains after required exclusions: " + e.text;
  }
  std::string operator()(const error::DownloadFailed& e) const { return "model download failed: " + e.text; }
  std::string operator()(const error::InferenceFailed& e) const { return "inference failed: " + e.text; }
  std::string operator()(const error::ClassifyReply& e) const {
    return "classify: the model's reply " + debug_quoted(e.reply) + " " + e.problem;
  }
  std::string operator()(const error::InvalidLabels& e) const { return "classify: invalid labels: " + e.text; }
  std::string operator()(const error::CatalogPrecondition& e) const {
    return "catalog precondition mismatch: " + e.text;
  }
  std::string operator()(const error::ControlledTermination&) const {
    return "controlled inference termination confirmed";
  }
  std::string operator()(const error::ModelManagement& e) const { return e.error.text; }
  std::string operator()(const error::LocalAdmission& e) const { return e.message; }
  std::string operator()(const error::TransientRemote& e) const {
    return fmt::format("transient remote failure after retries (status={}): {}",
                       e.status ? fmt::format("Some({})", *e.status) : std::string("None"), e.message);
  }
  std::string operator()(const error::DeadlineExceeded& e) const {
    return fmt::format("deadline exceeded: the caller's {} ms infer deadline elapsed after {} ms; last attempt: {}",
                       e.deadline_ms, e.elapsed_ms, e.last_attempt);
  }
  std::string operator()(const error::ModeNotImplemented& e) const {
    return fmt::format("mode {} not implemented on backend {}: {}", e.mode, e.backend, e.detail);
  }
  std::string operator()(const error::AccountRejected& e) const {
    return fmt::format("{} account rejected the request (HTTP {}): {}", e.provider, e.status, e.message);
  }
  std::string operator()(const error::RemoteFailed& e) const { return "inference failed: " + e.message; }
  std::string operator()(const error::MissingProprietaryCredential& e) const {
    return fmt::format("no credential for proprietary provider '{}' (model {}): {}", e.provider, e.model, e.detail);
  }
  std::string operator()(const error::AccountNoWorkspace& e) const {
    return fmt::format("{} account has no workspace yet: {}", e.provider, e.detail);
  }
  std::string operator()(const error::ContentRefused& e) const {
    std::string suffix;
    if (e.type && e.code)
      suffix = fmt::format(" (type={}, code={})", *e.type, *e.code);
    else if (e.type)
      suffix = fmt::format(" (type={})", *e.type);
    else if (e.code)
      suffix = fmt::format(" (code={})", *e.code);
    return fmt::format("{} refused this request on content grounds{}: {}", e.provider, suffix, e.message);
  }
  std::string operator()(const error::GatewayUnconfigured& e) const {
    return fmt::format("{} gateway has no upstream configured for '{}' (HTTP {}): {}", e.provider, e.namespace_,
                       e.status, e.message);
  }
  std::string operator()(const error::Tokenization& e) const { return "tokenization error: " + e.text; }
  std::string operator()(const error::Device& e) const { return "device error: " + e.text; }
  std::string operator()(const error::Io& e) const { return "io error: " + e.text; }
};

// The case with its text cut where the service's message begins, when it holds one.
struct OwnPart {
  template <class C>
  static std::optional<InferenceError> cut(C c, std::string C::*text, std::size_t at) {
    if (at == kNoServiceWords) return std::nullopt;
    std::string& t = c.*text;
    t.resize(std::min(at, t.size()));
    return InferenceError(std::move(c));
  }
  template <class C>
  std::optional<InferenceError> operator()(const C&) const {
    return std::nullopt;
  }
  std::optional<InferenceError> operator()(const error::InferenceFailed& c) const {
    return cut(c, &error::InferenceFailed::text, c.said_at);
  }
  std::optional<InferenceError> operator()(const error::TransientRemote& c) const {
    return cut(c, &error::TransientRemote::message, c.said_at);
  }
  std::optional<InferenceError> operator()(const error::MissingProprietaryCredential& c) const {
    return cut(c, &error::MissingProprietaryCredential::detail, c.said_at);
  }
  std::optional<InferenceError> operator()(const error::ContentRefused& c) const {
    return cut(c, &error::ContentRefused::message, c.message.empty() ? kNoServiceWords : 0);
  }
  std::optional<InferenceError> operator()(const error::GatewayUnconfigured& c) const {
    return cut(c, &error::GatewayUnconfigured::message, c.message.empty() ? kNoServiceWords : 0);
  }
};
}  // namespace

std::string InferenceError::message() const { return std::visit(Display{}, value); }

std::size_t InferenceError::said_at() const {
  // Every case that can hold a service's words shows its text last: the cut case's display is
  // the display's first part.
  const auto own = std::visit(OwnPart{}, value);
  if (!own) return kNoServiceWords;
  return own->message().size();
}

std::string InferenceError::own_words() const {
  std::string text = message();
  if (const std::size_t at = said_at(); at < text.size()) text.resize(at);
  return text;
}

SaidText InferenceError::said() const { return SaidText{message(), said_at()}; }

std::optional<std::uint16_t> InferenceError::status() const {
  if (const auto* f = get_if<error::InferenceFailed>()) return f->status;
  if (const auto* t = get_if<error::TransientRemote>()) return t->status;
  return std::nullopt;
}

InferenceError failed_with_lead(std::string_view lead, const InferenceError& e) {
  SaidText text = joined(lead, e.said());
  return error::InferenceFailed{std::move(text.text), text.said_at, e.status()};
}

InferenceError from_admission(LocalAdmissionError refusal) {
  std::string message;
  switch (refusal.verdict) {
    case LocalLoadVerdict::Allowed: message = refusal.message(); break;
    case LocalLoadVerdict::LiveMemoryUnknown:
      message = "GAX could not measure live memory. The static allocation fits, but current safety is unknown.";
      break;
    case LocalLoadVerdict::DisabledByPolicy:
      message =
          "Local model loading is disabled by the 0 GB allocation. Increase Local Models RAM in Settings, or choose "
          "a remote model. Downloads remain available.";
      break;
    case LocalLoadVerdict::ExceedsConfiguredCeiling:
      message = fmt::format(
          "This model needs about {} MB for this request, beyond the configured {} MB local-model allocation. "
          "Increase the allocation or choose a smaller model.",
          refusal.needed_mb, refusal.ceiling_mb);
      break;
    case LocalLoadVerdict::InsufficientLiveMemory:
      message = fmt::format(
          "Not enough memory is free to start this model while preserving GAX's {} MB emergency reserve. Close "
          "memory-heavy apps or choose a smaller model.",
          refusal.reserve_mb);
      break;
    case LocalLoadVerdict::ModelMaintenance:
      message = "This local model is being removed or maintained. Wait for that operation to finish, then retry.";
      break;
    case LocalLoadVerdict::PendingTeardown:
      message =
          "GAX is still confirming that the previous local model process exited. Wait for teardown to finish, then "
          "retry.";
      break;
  }
  return error::LocalAdmission{std::move(refusal), std::move(message)};
}

InferenceError::InferenceError(const InferenceError&) = default;
InferenceError::InferenceError(InferenceError&&) noexcept = default;
InferenceError& InferenceError::operator=(const InferenceError&) = default;
InferenceError& InferenceError::operator=(InferenceError&&) noexcept = default;
InferenceError::~InferenceError() = default;

}  // namespace gax_inference_types

// The one error of the inference engine and the code around it: a closed set of cases, each with
// the data fallback decisions read and a display text, the only form in which an error leaves the
// inference stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace gax_inference_types {

// Verdicts of local memory admission.
enum class LocalLoadVerdict : std::uint8_t {
  Allowed,
  LiveMemoryUnknown,
  DisabledByPolicy,
  ExceedsConfiguredCeiling,
  InsufficientLiveMemory,
  ModelMaintenance,
  PendingTeardown,
};
std::string_view to_string(LocalLoadVerdict v);  // "ExceedsConfiguredCeiling"

// A refusal of the local admission coordinator.
struct LocalAdmissionError {
  std::string model;
  LocalLoadVerdict verdict = LocalLoadVerdict::Allowed;
  std::uint64_t needed_mb = 0;                     // incremental megabytes the load needs
  std::optional<std::uint64_t> live_available_mb;  // absent: not measured
  std::uint64_t ceiling_mb = 0;                    // the configured local-model allocation
  std::uint64_t reserve_mb = 0;                    // the emergency reserve kept free
  // "local model '{}' blocked by {}: needs {} MB incremental, {} MB live available"
  std::string message() const;
  friend bool operator==(const LocalAdmissionError&, const LocalAdmissionError&) = default;
};

// An error of model management (download, removal); shown with its own text.
struct ModelManagementError {
  std::string text;
  friend bool operator==(const ModelManagementError&, const ModelManagementError&) = default;
};

enum class ProprietaryCredentialReason : std::uint8_t {
  LoginExpired,
  SignedOut,
  CredentialStoreUnreadable,
  EnvVarMissing,  // `env_var` names the variable
  Unclassified,
};

// Where a failed reply's message begins in a case's text; `kNoServiceWords` when the text holds
// none. A failed reply's error ends with the service's fields, its code and then its message: the
// message tells the user why, and no verdict drawn from the error (advice, fallback, retry,
// breaker, outcome) reads it, for a service's message may name any status or phrase.
inline constexpr std::size_t kNoServiceWords = std::string::npos;

// A text and where the service's message begins in it.
struct SaidText {
  std::string text;
  std::size_t said_at = kNoServiceWords;
};
// "{lead}{said}{tail}", the mark moved along: `lead` and `tail` are this system's own words.
// Inline: the readers of failed replies use it without the error type.
inline SaidText joined(std::string_view lead, const SaidText& said, std::string_view tail = {}) {
  SaidText out{std::string(lead) + said.text + std::string(tail)};
  if (said.said_at != kNoServiceWords)
    out.said_at = lead.size() + (said.said_at < said.text.size() ? said.said_at : said.text.size());
  return out;
}

namespace error {
struct ModelNotFound {
  std::string text;
};
struct NoEligibleModel {
  std::string text;
};
struct DownloadFailed {
  std::string text;
};
struct InferenceFailed {
  std::string text;
  std::size_t said_at = kNoServiceWords;
  // The status of the failed reply the text tells of, when it tells of one: what the verdicts
  // read, for every protocol's text words it differently ("API returned 429", "Bedrock returned
  // 429", an OpenRouter text that names none).
  std::optional<std::uint16_t> status;
};
// `reply`: a short excerpt of the model's reply with credential shapes already taken out (a reply
// may echo what the prompt held); shown in its quoted debug form.
struct ClassifyReply {
  std::string reply;
  std::string problem;
};
struct InvalidLabels {
  std::string text;
};
struct CatalogPrecondition {
  std::string text;
};
struct ControlledTermination {};
struct ModelManagement {
  ModelManagementError error;
};
struct LocalAdmission {
  LocalAdmissionError error;
  std::string message;
};
struct TransientRemote {
  std::string message;
  std::optional<std::uint16_t> status;
  std::size_t said_at = kNoServiceWords;
};
struct DeadlineExceeded {
  std::string last_attempt;
  std::uint64_t deadline_ms = 0;
  std::uint64_t elapsed_ms = 0;
};
struct ModeNotImplemented {
  std::string_view mode;
  std::string_view backend;
  std::string_view detail;
};  // static texts
struct AccountRejected {
  std::string provider;
  std::string message;
  std::uint16_t status = 0;
};
struct RemoteFailed {
  std::string provider;
  std::string model;
  std::vector<std::string> checked_env_vars;
  std::string message;
};
struct MissingProprietaryCredential {
  std::string provider;
  std::string model;
  std::string detail;
  ProprietaryCredentialReason reason = ProprietaryCredentialReason::Unclassified;
  std::string env_var;                    // for EnvVarMissing
  std::size_t said_at = kNoServiceWords;  // in `detail`
};
struct AccountNoWorkspace {
  std::string provider;
  std::string detail;
};
// The message of a content refusal and of an unconfigured gateway is the service's own.
struct ContentRefused {
  std::string provider;
  std::string message;
  std::optional<std::string> type;
  std::optional<std::string> code;
};
struct GatewayUnconfigured {
  std::string provider;
  std::string namespace_;
  std::string message;
  std::uint16_t status = 0;
};
struct Tokenization {
  std::string text;
};
struct Device {
  std::string text;
};
struct Io {
  std::string text;
};  // the operating-system error's own text
}  // namespace error

namespace detail {
template <class T, class V>
inline constexpr bool is_alternative_of = false;
template <class T, class... Ts>
inline constexpr bool is_alternative_of<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);
}  // namespace detail

struct InferenceError {
  using Case =
      std::variant<error::ModelNotFound, error::NoEligibleModel, error::DownloadFailed, error::InferenceFailed,
                   error::ClassifyReply, error::InvalidLabels, error::CatalogPrecondition, error::ControlledTermination,
                   error::ModelManagement, error::LocalAdmission, error::TransientRemote, error::DeadlineExceeded,
                   error::ModeNotImplemented, error::AccountRejected, error::RemoteFailed,
                   error::MissingProprietaryCredential, error::AccountNoWorkspace, error::ContentRefused,
                   error::GatewayUnconfigured, error::Tokenization, error::Device, error::Io>;
  Case value;
  template <class C>
  static constexpr bool is_case = detail::is_alternative_of<C, Case>;

  // Every case converts, and nothing else does: an unconstrained constructor would also claim
  // std::expected and std::optional wrappers and make their own conversions ambiguous.
  template <class C>
  requires is_case<C> InferenceError(C c) : value(std::move(c)) {}  // NOLINT

  // Copies, moves and destruction visit all the cases: defined once in errors.cpp rather than
  // inlined into every file that passes an error along.
  InferenceError(const InferenceError&);
  InferenceError(InferenceError&&) noexcept;
  InferenceError& operator=(const InferenceError&);
  InferenceError& operator=(InferenceError&&) noexcept;
  ~InferenceError();

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value);
  }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&value);
  }
  template <class C>
  C* get_if() {
    return std::get_if<C>(&value);
  }

  // The display text.
  std::string message() const;
  // Where the service's own message begins in message(); kNoServiceWords when it holds none.
  std::size_t said_at() const;
  // message() up to the service's own message: this system's words, the reply's status and the
  // service's code. What every verdict drawn from an error's text reads.
  std::string own_words() const;
  // message() with its mark.
  SaidText said() const;
  // The status of the failed reply behind the error, as carried by its case (InferenceFailed,
  // TransientRemote); none for every other case and for a failure that got no reply.
  std::optional<std::uint16_t> status() const;
};

// "{lead}{e.message()}" as a failure's text, the service's message still marked and the reply's
// status still carried.
InferenceError failed_with_lead(std::string_view lead, const InferenceError& e);

// The refusal with its prepared user message, one per verdict.
InferenceError from_admission(LocalAdmissionError refusal);

// A text in the quoted, escaped form the classify reply is shown in.
std::string debug_quoted(std::string_view text);

}  // namespace gax_inference_types

// What the engine needs of its neighbours: credentials, the remote back-end, the local model
// registry and store, local memory admission with the supervised server pool, the local
// execution back-ends and speech. Each is an interface the engine holds; the subsystems that
// implement them plug in here without the pipeline changing, and tests put fakes in their place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_base/clock.hpp"
#include "gax_context/work_context.hpp"
#include "gax_home/env.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/tasks.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_inference/schema.hpp"
#include "gax_json/json.hpp"
#include "gax_speech/policy.hpp"

namespace gax_services {
struct Services;
}
namespace gax_http {
class Client;
}
namespace gax_whisper {
class WhisperBackend;
}
namespace gax_secrets {
class SecretLookup;
}

namespace gax_inference {

using gax_async::Task;

// ----- Credentials -------------------------------------------------------------------------------

struct ResolvedTindlowCredential {
  std::string access_token;  // sent as "Bearer {token}"; never logged
  std::optional<std::string> api_base;
};
struct CredentialReadError {
  std::string text;
};
enum class CredentialAuthorityState : std::uint8_t { Unknown, SignedOut, Configured };
struct ContextCredentialError {
  std::string text;                       // signed out, sign-in needed to renew, membership denied, ...
  std::size_t said_at = kNoServiceWords;  // where the token endpoint's message begins in `text`
};

class CredentialServices {
 public:
  virtual ~CredentialServices() = default;
  // The maker's bearer credential; nothing when signed out.
  virtual Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> resolve_credential() = 0;
  // Whether an organisation-scoped credential was obtained for the context.
  virtual Task<std::expected<bool, ContextCredentialError>> resolve_context_credential(
      const gax_context::WorkContext& context) = 0;
  virtual CredentialAuthorityState credential_authority_hint() = 0;
};

// ----- Remote back-end ---------------------------------------------------------------------------

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_write_input_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// What one back-end answered for one attempt.
struct GenerationOutcome {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<ThinkingBlock> thinking;
  std::vector<gax_json::Value> provider_output_items;
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;
  std::optional<std::uint64_t> ttft_ms;
};

// A notice, given just before the wait, that a remote request is about to be tried again.
struct InferenceRetryProgress {
  std::string model_id;
  // "transport" for a transport failure or a phase time-out, "http_status" for a status.
  std::string_view reason;
  std::uint64_t delay_ms = 0;  // the wait that follows
  std::uint32_t attempt = 0;   // the attempt after the wait (2 or 3)
  friend bool operator==(const InferenceRetryProgress&, const InferenceRetryProgress&) = default;
};
using RetryObserver = std::function<void(const InferenceRetryProgress&)>;

class RemoteDeadlineCell;

// The address a remote request is sent to and the protocol it speaks there.
struct RemoteEndpoint {
  std::string endpoint;
  ApiProtocol protocol = ApiProtocol::OpenAiCompat;
  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

// One generation sent to a remote row: the working request, with the system context the attempt
// sends in place of the request's own. For a row served through a wire protocol the engine has
// already passed the protocol's gates and built the provider-neutral request (messages and tools in
// the provider's form, `stream` false); the back-end adds the address, the credential headers and
// the body, sends it and reads the reply with the same handler.
struct RemoteCall {
  const ModelSchema* row = nullptr;
  const GenerateRequest* request = nullptr;
  std::optional<std::string> effective_context;
  const RetryObserver* retry_observer = nullptr;
  // The caller's deadline of this request (null: none armed): each phase waits until it expires
  // instead of its own bound, and a retry must fit in what remains.
  std::shared_ptr<const RemoteDeadlineCell> deadline;
  const protocol::ProtocolHandler* handler = nullptr;  // null: the row has no wire protocol
  std::optional<protocol::ApiRequest> api_request;
  // Where the request goes and in which protocol, as the shaping derived it from the row (an
  // OpenRouter row's test-mode base, a vllm-mlx server's address); none: the row's own endpoint.
  std::optional<RemoteEndpoint> endpoint;
};

// A parsed reply of a wire protocol as the outcome of an attempt.
GenerationOutcome outcome_from_response(protocol::ApiResponse response);

class RemoteBackend {
 public:
  virtual ~RemoteBackend() = default;
  // Bound to the request's work context (none: unbound). Rejects media and response formats the
  // row's protocol cannot carry, trims the prompt to the row's window, sends, retries transient
  // failures; HTTP failures read "API returned {status}: {body}".
  virtual Task<std::expected<GenerationOutcome, InferenceError>> generate(
      const std::optional<gax_context::WorkContext>& work_context, RemoteCall call) = 0;
};

// The subscription-backed command-line back-end.
class CodexBackend {
 public:
  virtual ~CodexBackend() = default;
  virtual std::string proposal_prompt(const GenerateRequest& request, const std::optional<std::string>& context) = 0;
  virtual Task<std::expected<GenerationOutcome, InferenceError>> generate(std::string prompt, std::string model) = 0;
};

// ----- Local model registry and store ------------------------------------------------------------

// Availability and presence of rows. Each edit works on the rows of a private copy.
class RegistryServices {
 public:
  virtual ~RegistryServices() = default;
  // Drops local rows whose files are gone.
  virtual void prune_missing_on_disk_models(std::vector<ModelSchema>& rows) = 0;
  // Recomputes `available` of every row: a credential is configured, the account is signed out,
  // the caller's flag. A delegated row is available exactly when a runner is registered.
  virtual void refresh_availability_with(std::vector<ModelSchema>& rows, bool configured, bool signed_out,
                                         bool flag) = 0;
  // The same for routing, against the maker's API base (none when signed out or unreadable).
  virtual void refresh_routing_availability(std::vector<ModelSchema>& rows, const std::optional<std::string>& api_base,
                                            bool signed_out) = 0;
  virtual void refresh_work_context_availability(std::vector<ModelSchema>& rows, std::string_view api_base,
                                                 bool credential_available) = 0;
  // The registry's suppression flag (signed-out availability is not passed when set).
  virtual bool signed_out_suppressed() = 0;
  // The model's files are present and usable without fetching anything.
  virtual bool ready_without_download(std::string_view model_id) = 0;
  // Resolves the row (id, else name), takes its download lock, reuses or fetches its files into
  // the local store and returns its directory; ModelNotFound for an unknown row.
  virtual Task<std::expected<std::filesystem::path, InferenceError>> acquire_and_ensure(std::string model_id) = 0;
  // The directory of a named GGUF model (model.gguf and tokenizer.json), downloaded when absent.
  virtual Task<std::expected<std::filesystem::path, InferenceError>> ensure_model(std::string name) = 0;
  // Deletes cache files under the directory that fail verification; how many.
  virtual std::size_t purge_corrupt_cache_files(const std::filesystem::path& dir) = 0;
};

// A shared lock on a model's lease file; releasing unlocks and closes it.
class ModelLease {
 public:
  virtual ~ModelLease() = default;
};
using ModelLeasePtr = std::unique_ptr<ModelLease>;

class ModelManagementStore {
 public:
  virtual ~ModelManagementStore() = default;
  // Installed and not removed.
  virtual std::expected<bool, ModelManagementError> gax_enabled(std::string_view model_id) = 0;
  virtual std::expected<ModelLeasePtr, ModelManagementError> acquire_lease(std::string_view model_id) = 0;
};

// ----- Local admission and the server pool -------------------------------------------------------

// One share of a granted load's memory charge: the admitted memory returns to the budget when the
// last share is dropped. Blocking jobs and child processes that use the load each hold one, so
// the memory stays charged while they run, also after the request that admitted it is gone.
using ChargeShare = std::shared_ptr<void>;

// A granted local load: dropping it releases its per-request charge.
class LocalLoadReservation {
 public:
  virtual ~LocalLoadReservation() = default;
  // One more share of the load's charge.
  virtual ChargeShare share_charge() const = 0;
  virtual const std::string& model_id() const = 0;
  virtual std::uint64_t estimated_weight_mb() const = 0;
  // The lease then lives as long as the reservation.
  virtual void attach_activity_lease(ModelLeasePtr lease) = 0;
  virtual std::expected<void, LocalAdmissionError> reconcile_measured_weights(std::uint64_t bytes) = 0;
  // Books the loaded weights as resident under the reservation's own allocation.
  virtual void publish_resident_weights(std::uint64_t bytes) = 0;
  virtual void publish_resident_weights_as(std::string allocation_id, std::uint64_t bytes) = 0;
  virtual void bind_allocation_id(std::string allocation_id) = 0;
};
using ReservationPtr = std::unique_ptr<LocalLoadReservation>;

struct AdmissionSettings {
  std::uint64_t ceiling_mb = 0;
  std::uint64_t reserve_mb = 0;
  bool enabled = true;
  friend bool operator==(const AdmissionSettings&, const AdmissionSettings&) = default;
};

class LocalAdmissionCoordinator {
 public:
  virtual ~LocalAdmissionCoordinator() = default;
  virtual std::expected<ReservationPtr, LocalAdmissionError> reserve(const ModelSchema& row,
                                                                     std::uint64_t prompt_tokens) = 0;
  // A stopped server process group of the model is not yet confirmed gone.
  virtual bool teardown_pending(std::string_view model_id) = 0;
  virtual void mark_evicted(std::string_view allocation_id) = 0;
  virtual std::vector<std::string> resident_allocation_ids(std::string_view model_id) = 0;
  virtual AdmissionSettings settings() = 0;
};

// The allocation id a supervised server's memory is booked under.
std::string vllm_process_allocation_id(std::string_view model_id);
// The allocation id of a model loaded in a local worker process.
std::string worker_process_allocation_id(std::string_view model_id);
// The admission-ledger key of an engine state root.
std::string normalized_state_root_key(const std::filesystem::path& state_root);
// Total bytes of the regular files under a directory (0 when unreadable).
std::uint64_t estimate_model_size(const std::filesystem::path& dir);

// Held while one model's supervised server is started or reused.
class DispatchGuard {
 public:
  virtual ~DispatchGuard() = default;
};

class VllmServerPool {
 public:
  virtual ~VllmServerPool() = default;
  virtual Task<std::unique_ptr<DispatchGuard>> acquire_dispatch(std::string model_id) = 0;
  // Connected to the admission coordinator: teardown waits apply.
  virtual bool connected_to_coordinator() const = 0;
  virtual Task<std::expected<void, std::string>> reap_dead(std::string model_id) = 0;
  // The endpoint of the model's running server (started when needed).
  virtual Task<std::expected<std::string, std::string>> ensure(std::string model_id, std::string model_dir,
                                                               std::string family,
                                                               LocalLoadReservation& reservation) = 0;
};

// An out-of-process local generator supplied by a host.
struct OffloadGeneration {
  GenerationOutcome outcome;
  std::string served_model;
  bool already_resident = false;
  std::uint64_t loaded_weight_bytes = 0;
};
struct WorkerAdmission {
  AdmissionSettings settings;
  std::string ledger_key;
  std::uint64_t counter = 0;
  std::uint64_t weight_bytes = 0;
  friend bool operator==(const WorkerAdmission&, const WorkerAdmission&) = default;
};
class LocalGenerationOffload {
 public:
  virtual ~LocalGenerationOffload() = default;
  virtual Task<std::vector<std::string>> resident_models() = 0;
  virtual std::optional<std::string> allocation_id(std::string_view model_id) = 0;
  virtual Task<std::expected<bool, InferenceError>> release(std::string model_id) = 0;
  virtual Task<std::expected<OffloadGeneration, InferenceError>> generate(GenerateRequest request,
                                                                          WorkerAdmission admission) = 0;
};

// ----- Local execution ---------------------------------------------------------------------------

enum class DeviceKind : std::uint8_t { Cpu, Metal, Cuda };
struct DeviceSetting {
  DeviceKind kind = DeviceKind::Cuda;
  std::uint32_t ordinal = 0;
  friend bool operator==(const DeviceSetting&, const DeviceSetting&) = default;
};

// A loaded in-process model.
class LocalBackend {
 public:
  virtual ~LocalBackend() = default;
};
using LocalBackendPtr = std::shared_ptr<LocalBackend>;

// A loaded in-process embedding model.
class EmbeddingBackend {
 public:
  virtual ~EmbeddingBackend() = default;
  virtual std::expected<std::vector<float>, InferenceError> embed_one(std::string_view text) = 0;
  virtual std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text,
                                                                        std::string_view instruction) = 0;
};

class LocalExecution {
 public:
  virtual ~LocalExecution() = default;
  virtual std::expected<LocalBackendPtr, InferenceError> load(const std::filesystem::path& dir,
                                                              DeviceSetting device) = 0;
  // Runs the local decode; sets the finish reason "local_decode_timeout" when it stopped at the
  // wall-clock ceiling. The decode holds `backend` until it ends, whatever happens to the engine's
  // own reference meanwhile (an eviction).
  virtual Task<std::expected<GenerationOutcome, InferenceError>> generate(LocalBackendPtr backend,
                                                                          GenerateRequest request,
                                                                          std::uint64_t context_window) = 0;
  // The prompt of the request's messages, tools and prompt in the local chat template.
  virtual std::string render_chat_prompt(const GenerateRequest& request) = 0;
  // Tool calls the model wrote into its text, and the text without them.
  virtual std::pair<std::string, std::vector<ToolCall>> parse_tool_calls(std::string_view text) = 0;
  virtual std::expected<std::unique_ptr<EmbeddingBackend>, InferenceError> load_embedding(
      const std::filesystem::path& dir, DeviceSetting device) = 0;
};

// ----- Speech ------------------------------------------------------------------------------------

using SpeechPolicy = gax_speech::SpeechPolicy;

// The API key stored under an environment-variable-style name, or why there is none.
using ProviderKeyLookup = std::function<std::expected<std::string, std::string>(const std::string& name)>;

// What transcription and synthesis run on beside the engine's registry, model store and
// admission. An unset part makes the rows that need it fail with a text naming what is missing.
struct SpeechServices {
  SpeechPolicy policy;
  // Child processes (the managed speech runtime and its speech children), the environment they
  // are read from (PATH, HOME, TMPDIR, the speech settings) and the whisper model cache's home.
  std::shared_ptr<const gax_services::Services> services;
  // The client of the ElevenLabs requests, and its certificate-store degradation text when it was
  // built degraded (tls_client), which follows its connection failures.
  std::shared_ptr<gax_http::Client> http;
  std::optional<std::string> http_degradation;
  // whisper.cpp (gax_whisper::whisper_cpp_backend() in a real embedding).
  std::shared_ptr<gax_whisper::WhisperBackend> whisper;
  // Where missing whisper.cpp model files ("ggml-{name}.bin") are fetched from.
  std::string whisper_models_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
  // ElevenLabs keys; provider_key_lookup() reads them from the environment, the dotenv file and
  // the secret store.
  ProviderKeyLookup key_lookup;
};

// The lookup of provider keys through the secret lookup (environment, dotenv file, secret store or
// the daemon's broker).
ProviderKeyLookup provider_key_lookup(std::shared_ptr<gax_secrets::SecretLookup> lookup);

// The outcome of admitting one speech row.
struct SpeechAdmission {
  enum class Kind : std::uint8_t { Admitted, Blocked, BlockedExplicit };
  Kind kind = Kind::Admitted;
  ReservationPtr reservation;           // Admitted, for a row loaded here
  std::optional<InferenceError> error;  // Blocked, BlockedExplicit
};

}  // namespace gax_inference

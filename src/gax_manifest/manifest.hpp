// The agent bundle manifest: the document that describes one installable agent (identity,
// publisher, runtime requirements, lifecycle, how its process runs, capabilities). Stored as TOML
// (agents/<id>/manifest.toml), accepted as JSON from the host; the readers check the shape only.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_context/work_context.hpp"
#include "gax_json/json.hpp"

namespace gax_manifest {

// The error of every manifest operation.
struct BundleError {
  enum class Kind : std::uint8_t {
    invalid_toml,
    invalid_json,
    validation,
    signature_failed,
    malformed_publisher_key,
    missing_publisher,
    io,
  };
  Kind kind = Kind::validation;
  std::string detail;
  std::string message() const;
  bool operator==(const BundleError&) const = default;
};

struct AgentIdentity {
  std::string id;
  std::string name;
  std::optional<std::string> namespace_;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  bool operator==(const AgentIdentity&) const = default;
};

struct PublisherInfo {
  std::optional<std::string> key_id;     // standard base64 of the 32-byte Ed25519 public key
  std::optional<std::string> signature;  // standard base64 of the 64-byte signature
  bool operator==(const PublisherInfo&) const = default;
};

struct RuntimeRequirements {
  std::optional<std::string> gax_min_version;
  std::uint32_t bundle_format_version = 1;
  bool operator==(const RuntimeRequirements&) const = default;
};

struct LifecyclePolicy {
  bool stateful = false;
  std::optional<std::string> persistence;
  std::optional<std::string> default_inference_complexity;
  bool operator==(const LifecyclePolicy&) const = default;
};

// Namespace -> capability names, ordered by namespace bytes; the lists keep their order.
using CapabilityMap = std::map<std::string, std::vector<std::string>>;

struct CapabilityDeclarations {
  CapabilityMap required;
  CapabilityMap optional;
  CapabilityMap denied;
  bool operator==(const CapabilityDeclarations&) const = default;
};

enum class RestartPolicy : std::uint8_t { never, on_failure, always };

struct ExternalProcessTransport {
  std::optional<gax_context::WorkContext> work_context;
  std::optional<std::string> command;
  std::optional<std::string> interpreter;
  std::optional<std::string> sha256;
  std::optional<std::string> binary_url;
  std::optional<std::string> health_url;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  RestartPolicy restart = RestartPolicy::on_failure;
  std::uint32_t max_restarts = 10;
  std::uint64_t backoff_secs = 5;
  bool auto_start = false;
  std::string token;
  std::optional<std::vector<std::string>> method_allowlist;
  std::vector<std::string> capabilities;
  bool operator==(const ExternalProcessTransport&) const = default;
};

struct PureData {
  bool operator==(const PureData&) const = default;
};

using TransportSpec = std::variant<PureData, ExternalProcessTransport>;

struct AgentManifest {
  AgentIdentity agent;
  std::optional<PublisherInfo> publisher;
  std::optional<RuntimeRequirements> runtime;
  std::optional<LifecyclePolicy> lifecycle;
  TransportSpec transport;
  std::optional<CapabilityDeclarations> capabilities;
  bool operator==(const AgentManifest&) const = default;

  // TOML document -> manifest; failures are BundleError::Kind::invalid_toml carrying
  // "TOML parse error at line L, column C", the source line with the span marked, and the problem.
  static std::expected<AgentManifest, BundleError> from_toml_str(std::string_view text);
  // The stored TOML layout; fails (invalid_toml) only for a backoff_secs TOML cannot hold.
  std::expected<std::string, BundleError> to_toml_string() const;

  bool is_pure_data() const { return std::holds_alternative<PureData>(transport); }
  const ExternalProcessTransport* external() const { return std::get_if<ExternalProcessTransport>(&transport); }
};

// JSON text -> manifest (the reader's errors, with line and column).
std::expected<AgentManifest, gax_json::Error> manifest_from_json(std::string_view text);

}  // namespace gax_manifest

GAX_JSON_DECLARE(gax_manifest::AgentIdentity)
GAX_JSON_DECLARE(gax_manifest::PublisherInfo)
GAX_JSON_DECLARE(gax_manifest::RuntimeRequirements)
GAX_JSON_DECLARE(gax_manifest::LifecyclePolicy)
GAX_JSON_DECLARE(gax_manifest::CapabilityDeclarations)
GAX_JSON_DECLARE(gax_manifest::RestartPolicy)
GAX_JSON_DECLARE(gax_manifest::ExternalProcessTransport)
GAX_JSON_DECLARE(gax_manifest::PureData)
GAX_JSON_DECLARE(gax_manifest::TransportSpec)
GAX_JSON_DECLARE(gax_manifest::AgentManifest)

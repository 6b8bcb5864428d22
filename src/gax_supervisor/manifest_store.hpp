// One bundle manifest per supervised agent under agents/<id>/manifest.toml: written crash-safely,
// loaded (with permission repair and the publisher check) when the supervisor opens, reaped when
// agents go, and converted to and from supervisor specs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_manifest/manifest.hpp"
#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/records.hpp"

namespace gax_supervisor {

// Publisher keys (base64 key_id texts) this host trusts; none configured: any key whose signature
// verifies is accepted (the signature then proves only that the manifest is as its key holder
// signed it). Read from GAX_TRUSTED_PUBLISHER_KEYS of `env` (comma- or space-separated).
std::optional<std::set<std::string>> trusted_publisher_keys(const gax_home::Env& env);

// A manifest with a publisher section: its signature must verify (over the manifest as stored, or
// with the host-minted token taken out) and, with trusted keys configured, its key must be one of
// them. Without a publisher section: accepted unless `require_publisher`.
std::expected<void, std::string> check_publisher(const gax_manifest::AgentManifest& m,
                                                 const std::optional<std::set<std::string>>& trusted,
                                                 bool require_publisher);

std::expected<std::filesystem::path, SupervisorError> write_manifest(const std::filesystem::path& agents_dir,
                                                                     const gax_manifest::AgentManifest& m);

// The manifests of agents/<id>/manifest.toml that read, whose id is their folder's name, whose
// publisher check passes (a publisher is required when trusted keys are configured) and which this
// host can serve (the install check). Reading
// changes nothing: a symbolic link, a folder or file others can write, or anything else refused is
// skipped with a warning, and its folder name added to `refused`.
std::expected<std::vector<gax_manifest::AgentManifest>, SupervisorError> load_manifest_dir(
    const std::filesystem::path& agents_dir, const gax_home::Env& env, std::set<std::string>* refused = nullptr);

std::vector<std::string> reap_stale(const std::filesystem::path& agents_dir, const std::set<std::string>& keep);

// An interpreter named by the manifest is looked up on the PATH of `env`.
std::expected<AgentSpec, SupervisorError> to_agent_spec(const gax_manifest::AgentManifest& m, const gax_home::Env& env);

gax_manifest::AgentManifest from_legacy_spec(const AgentSpec& spec);

// The stored manifest with the agent definition's fields mirrored into its transport; the publisher's other
// sections are kept. A publisher signature that no longer covers the result is dropped.
gax_manifest::AgentManifest mirror_spec_into(const gax_manifest::AgentManifest& stored, const AgentSpec& spec);

// The manifest stored for an agent, when one is there and reads.
std::optional<gax_manifest::AgentManifest> read_stored_manifest(const std::filesystem::path& agents_dir,
                                                                const std::string& id);

}  // namespace gax_supervisor

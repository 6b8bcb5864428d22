// Local memory admission: every local load asks for a reservation, which is checked against a
// ceiling derived from the resource policy (with an emergency reserve kept free) and against the
// machine's live free memory, and booked as in flight until the load publishes its resident size or
// is dropped. Two sets of books: the coordinator's own state and a machine ledger it may share
// with other coordinators; every check counts all coordinators' rows in the ledger. Sizes are whole
// mebibytes; additions saturate and subtractions stop at zero.
//
// Lock order: state, then ledger, then the geometry cache or the policy, or a charge's lease slot,
// then the activity-lease map. The live-memory probe runs with no lock held.
//
// A coordinator (and the ledger it shares) made before a fork may be used in the child: there each
// lock that a thread of the parent held at the fork fails at once with gax_base::HeldAcrossFork,
// before anything is changed (a change takes every lock it needs first); the others work as usual.
// Releases in destructors leave books whose locks were held across the fork as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_local/estimate.hpp"

namespace gax_local {

using gax_inference_types::LocalAdmissionError;
using gax_inference_types::LocalLoadVerdict;

enum class WeightPlacement : std::uint8_t { Host, SeparateBudget, HostLargeRuntime };
enum class ResourcePolicyKind : std::uint8_t { Share40, Share80, Custom };

struct ResourcePolicy {
  ResourcePolicyKind kind = ResourcePolicyKind::Share40;
  std::optional<std::uint64_t> custom_mb;
};

struct HardwareInfo {
  std::uint64_t total_memory_mb = 0;
  WeightPlacement placement = WeightPlacement::Host;
  std::optional<std::uint64_t> separate_budget_mb;
};

// Live free memory in MB; none when unknown; an error counts as unknown.
class LiveMemoryProbe {
 public:
  virtual ~LiveMemoryProbe() = default;
  virtual std::expected<std::optional<std::uint64_t>, std::string> available_mb() = 0;
};
// MemAvailable of /proc/meminfo.
std::shared_ptr<LiveMemoryProbe> proc_meminfo_probe();

struct ResidentAllocation {
  std::string model;
  std::uint64_t size_mb = 0;
  bool separate = false;
  friend bool operator==(const ResidentAllocation&, const ResidentAllocation&) = default;
};

// Shared by the coordinators of one machine; every row carries its coordinator's id.
struct MachineAdmissionLedger {
  using Key = std::pair<std::uint64_t, std::string>;
  gax_base::ForkAwareMutex mu;
  std::map<Key, ResidentAllocation> resident;
  std::map<Key, ResidentAllocation> pending;
  std::map<std::uint64_t, std::uint64_t> in_flight_mb;
  std::map<std::uint64_t, std::uint64_t> in_flight_separate_mb;
};

struct LocalLoadPreflight {
  std::optional<std::uint64_t> separate_limit_mb;
  bool separate = false;
  std::uint64_t resident_separate_mb = 0;
  std::optional<std::uint64_t> separate_weights_mb;
  std::optional<std::uint64_t> live_available_mb;
  std::string model;
  ModelMemoryEstimate estimate;
  std::uint64_t configured_ceiling_mb = 0;
  std::uint64_t resident_host_mb = 0;
  std::uint64_t in_flight_host_mb = 0;
  std::uint64_t incremental_mb = 0;
  std::uint64_t emergency_reserve_mb = 0;
  LocalLoadVerdict verdict = LocalLoadVerdict::Allowed;

  LocalAdmissionError to_error() const;
};

// (ceiling, emergency reserve) for a machine total and a policy.
std::pair<std::uint64_t, std::uint64_t> configured_ceiling(std::uint64_t total_mb, const ResourcePolicy& policy);
std::optional<std::string> built_in_model_identity(std::string_view name);

class AdmissionCoordinator;
using ActivityLease = std::shared_ptr<gax_inference::ModelLease>;

// The in-flight part of an admitted load's booking; released when its last holder lets go.
class ReservationCharge {
 public:
  ~ReservationCharge();
  const std::string& model() const { return model_; }
  std::uint64_t incremental_mb() const { return incremental_mb_.load(); }
  std::uint64_t separate_weights_mb() const { return separate_weights_mb_.load(); }

 private:
  friend class AdmissionCoordinator;
  friend class Reservation;
  ReservationCharge(std::string model, std::shared_ptr<AdmissionCoordinator> c, std::uint64_t inc, std::uint64_t sep)
      : model_(std::move(model)), coordinator_(std::move(c)), incremental_mb_(inc), separate_weights_mb_(sep) {}
  std::string model_;
  std::shared_ptr<AdmissionCoordinator> coordinator_;
  std::atomic<std::uint64_t> incremental_mb_;
  std::atomic<std::uint64_t> separate_weights_mb_;
  gax_base::ForkAwareMutex lease_mu_;
  ActivityLease lease_;
  std::atomic<std::uint8_t> weights_transferred_{0};
};

class Reservation final : public gax_inference::LocalLoadReservation {
 public:
  const std::string& model_id() const override { return model_; }
  std::uint64_t estimated_weight_mb() const override { return estimated_weights_mb_; }
  gax_inference::ChargeShare share_charge() const override { return charge_; }
  void attach_activity_lease(gax_inference::ModelLeasePtr lease) override;
  void attach_shared_lease(ActivityLease lease);
  std::expected<void, LocalAdmissionError> reconcile_measured_weights(std::uint64_t bytes) override;
  std::expected<LocalLoadPreflight, LocalAdmissionError> reconcile(std::uint64_t bytes);
  void publish_resident_weights(std::uint64_t bytes) override;
  void publish_resident_weights_as(std::string allocation_id, std::uint64_t bytes) override;
  void bind_allocation_id(std::string allocation_id) override { allocation_id_ = std::move(allocation_id); }
  void transfer_cold_weights_to_pending_allocation(const std::string& allocation_id, std::uint64_t bytes);

  const std::string& allocation_id() const { return allocation_id_; }
  std::uint64_t reservation_id() const { return reservation_id_; }
  std::uint64_t incremental_mb() const { return incremental_mb_; }
  std::uint64_t separate_weights_mb() const { return separate_weights_mb_; }
  bool new_model() const { return new_model_; }
  bool separate() const { return separate_; }
  // A clone of the charge: keeps the booking in flight after the reservation is gone.
  std::shared_ptr<ReservationCharge> charge() const { return charge_; }

 private:
  friend class AdmissionCoordinator;
  Reservation() = default;
  std::string allocation_id_;
  std::string model_;
  std::shared_ptr<AdmissionCoordinator> coordinator_;
  std::shared_ptr<ReservationCharge> charge_;
  std::uint64_t reservation_id_ = 0;
  std::uint64_t estimated_weights_mb_ = 0;
  std::uint64_t incremental_mb_ = 0;
  std::uint64_t separate_weights_mb_ = 0;
  bool new_model_ = false;
  bool separate_ = false;
};

class AdmissionCoordinator final : public gax_inference::LocalAdmissionCoordinator,
                                   public std::enable_shared_from_this<AdmissionCoordinator> {
 public:
  struct Options {
    HardwareInfo hardware;
    ResourcePolicy policy;
    std::shared_ptr<LiveMemoryProbe> probe;
    std::shared_ptr<MachineAdmissionLedger> ledger;  // null: a ledger of its own
    std::optional<std::filesystem::path> models_root;
    std::map<std::string, std::set<std::string>> aliases;
    std::set<std::string> maintenance;
  };
  static std::shared_ptr<AdmissionCoordinator> create(Options options);
  ~AdmissionCoordinator() override;

  std::uint64_t id() const { return id_; }

  std::expected<gax_inference::ReservationPtr, LocalAdmissionError> reserve(const ModelSchema& row,
                                                                            std::uint64_t prompt_tokens) override;
  std::expected<std::unique_ptr<Reservation>, LocalLoadPreflight> reserve_load(const ModelSchema& row,
                                                                               std::uint64_t token_budget);
  bool teardown_pending(std::string_view model) override;
  void mark_evicted(std::string_view allocation_id) override;
  std::vector<std::string> resident_allocation_ids(std::string_view model) override;
  gax_inference::AdmissionSettings settings() override;

  void set_policy(ResourcePolicy policy);
  void mark_teardown_pending_allocation_with_charge(std::string_view model, const std::string& allocation_id,
                                                    std::uint64_t bytes);
  void finish_teardown_allocation(std::string_view model, const std::string& allocation_id);

  ModelMemoryEstimate model_memory_estimate(const ModelSchema& row, std::uint64_t token_budget);

  // Snapshots of the books, for tests and diagnostics.
  std::uint64_t in_flight_mb();
  std::uint64_t in_flight_separate_mb();
  std::map<std::string, ResidentAllocation> resident();
  std::size_t in_flight_count(std::string_view identity);

 private:
  friend class Reservation;
  friend class ReservationCharge;
  explicit AdmissionCoordinator(Options options);

  struct State {
    std::map<std::string, ResidentAllocation> resident;
    std::map<std::string, std::size_t> in_flight_counts;
    std::set<std::string> maintenance;
    std::map<std::string, std::set<std::string>> pending_teardown;
    std::map<std::string, std::set<std::string>> aliases;
    std::uint64_t in_flight_mb = 0;
    std::uint64_t in_flight_separate_mb = 0;
    std::uint64_t last_reservation_id = 0;
  };

  std::optional<std::uint64_t> live_mb();
  std::string resolve_model_identity(const State& s, std::string_view name) const;
  static bool resident_has(const std::map<std::string, ResidentAllocation>& resident, std::string_view id);
  LocalLoadPreflight preflight_estimate_locked(const std::string& identity, const ModelMemoryEstimate& estimate,
                                               bool separate, const std::map<std::string, ResidentAllocation>& resident,
                                               const MachineAdmissionLedger& ledger,
                                               std::optional<std::uint64_t> live) const;
  bool separate_placement() const;
  void record_pending(State& s, const std::string& identity, const std::string& allocation_id, std::uint64_t mb,
                      bool fallback_separate);

  const std::uint64_t id_;
  const HardwareInfo hardware_;
  std::shared_ptr<LiveMemoryProbe> probe_;
  mutable gax_base::ForkAwareSharedMutex policy_mu_;
  ResourcePolicy policy_;
  std::shared_ptr<MachineAdmissionLedger> ledger_;
  gax_base::ForkAwareMutex state_mu_;
  State state_;
  gax_base::ForkAwareMutex leases_mu_;
  std::map<std::string, ActivityLease> leases_;
  // Set when made, never changed: read without a lock.
  const std::optional<std::filesystem::path> models_root_;
  gax_base::ForkAwareMutex geometry_mu_;
  std::map<std::string, KvGeometry> geometry_;
};

}  // namespace gax_local

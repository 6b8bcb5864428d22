#include "gax_local/admission.hpp"

#include "gax_base/log_format.hpp"

#include <fstream>
#include <sstream>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_local/hardware.hpp"

namespace gax_local {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_next_coordinator_id{1};

std::uint64_t sum_values(const std::map<std::uint64_t, std::uint64_t>& m) {
  std::uint64_t s = 0;
  for (const auto& [k, v] : m) s = saturating_add(s, v);
  return s;
}

void sub_atomic(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load();
  while (!a.compare_exchange_weak(cur, saturating_sub(cur, v))) {
  }
}

class ProcMeminfoProbe final : public LiveMemoryProbe {
 public:
  std::expected<std::optional<std::uint64_t>, std::string> available_mb() override { return available_ram_mb(); }
};

}  // namespace

std::shared_ptr<LiveMemoryProbe> proc_meminfo_probe() { return std::make_shared<ProcMeminfoProbe>(); }

LocalAdmissionError LocalLoadPreflight::to_error() const {
  LocalAdmissionError e;
  e.model = model;
  e.verdict = verdict;
  e.needed_mb = incremental_mb;
  e.live_available_mb = live_available_mb;
  e.ceiling_mb = configured_ceiling_mb;
  e.reserve_mb = emergency_reserve_mb;
  return e;
}

std::pair<std::uint64_t, std::uint64_t> configured_ceiling(std::uint64_t total, const ResourcePolicy& policy) {
  const std::uint64_t reserve = std::max<std::uint64_t>(total / 10, 2048);
  const std::uint64_t usable = saturating_sub(total, reserve);
  auto share = [&](unsigned pct) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * pct / 100);
  };
  std::uint64_t ceiling = 0;
  switch (policy.kind) {
    case ResourcePolicyKind::Share40: ceiling = std::min(usable, share(40)); break;
    case ResourcePolicyKind::Share80: ceiling = std::min(usable, share(80)); break;
    case ResourcePolicyKind::Custom: ceiling = std::min(usable, policy.custom_mb.value_or(0)); break;
  }
  return {ceiling, reserve};
}

std::optional<std::string> built_in_model_identity(std::string_view name) {
  const auto lower = gax_base::ascii_lower(name);
  if (lower.find("kokoro-82m") == std::string::npos) return std::nullopt;
  if (lower.find("6bit") != std::string::npos) return "mlx/kokoro-82m:6bit";
  if (lower.find("bf16") != std::string::npos) return "mlx/kokoro-82m:bf16";
  return std::nullopt;
}

// ----- Coordinator ------------------------------------------------------------------------------

std::shared_ptr<AdmissionCoordinator> AdmissionCoordinator::create(Options options) {
  return std::shared_ptr<AdmissionCoordinator>(new AdmissionCoordinator(std::move(options)));
}

AdmissionCoordinator::AdmissionCoordinator(Options o)
    : id_(g_next_coordinator_id.fetch_add(1)),
      hardware_(o.hardware),
      probe_(std::move(o.probe)),
      policy_(o.policy),
      ledger_(o.ledger ? std::move(o.ledger) : std::make_shared<MachineAdmissionLedger>()),
      models_root_(std::move(o.models_root)) {
  state_.aliases = std::move(o.aliases);
  state_.maintenance = std::move(o.maintenance);
}

AdmissionCoordinator::~AdmissionCoordinator() {
  // A ledger whose lock a thread of the parent held at a fork keeps this coordinator's rows.
  auto lk = gax_base::lock_unless_inherited(ledger_->mu);
  if (!lk.owns_lock()) return;
  std::erase_if(ledger_->resident, [&](const auto& kv) { return kv.first.first == id_; });
  std::erase_if(ledger_->pending, [&](const auto& kv) { return kv.first.first == id_; });
  ledger_->in_flight_mb.erase(id_);
  ledger_->in_flight_separate_mb.erase(id_);
}

bool AdmissionCoordinator::separate_placement() const {
  return hardware_.placement == WeightPlacement::SeparateBudget && hardware_.separate_budget_mb.has_value();
}

std::optional<std::uint64_t> AdmissionCoordinator::live_mb() {
  if (!probe_) return std::nullopt;
  auto r = probe_->available_mb();
  if (!r) return std::nullopt;
  return *r;
}

std::string AdmissionCoordinator::resolve_model_identity(const State& s, std::string_view name) const {
  for (const auto& [canonical, names] : s.aliases)
    if (canonical == name || names.contains(std::string(name))) return canonical;
  if (auto b = built_in_model_identity(name)) return *b;
  return std::string(name);
}

bool AdmissionCoordinator::resident_has(const std::map<std::string, ResidentAllocation>& resident,
                                        std::string_view id) {
  for (const auto& [alloc, r] : resident)
    if (alloc == id || r.model == id) return true;
  return false;
}

LocalLoadPreflight AdmissionCoordinator::preflight_estimate_locked(
    const std::string& identity, const ModelMemoryEstimate& estimate, bool separate,
    const std::map<std::string, ResidentAllocation>& resident, const MachineAdmissionLedger& ledger,
    std::optional<std::uint64_t> live) const {
  ResourcePolicy policy;
  {
    std::shared_lock lk(policy_mu_);
    policy = policy_;
  }
  const auto [ceiling, reserve] = configured_ceiling(hardware_.total_memory_mb, policy);
  LocalLoadPreflight p;
  for (const auto* m : {&ledger.resident, &ledger.pending})
    for (const auto& [k, r] : *m) {
      if (r.separate)
        p.resident_separate_mb = saturating_add(p.resident_separate_mb, r.size_mb);
      else
        p.resident_host_mb = saturating_add(p.resident_host_mb, r.size_mb);
    }
  p.in_flight_host_mb = sum_values(ledger.in_flight_mb);
  const std::uint64_t in_flight_separate = sum_values(ledger.in_flight_separate_mb);
  const bool already = resident_has(resident, identity);
  const std::uint64_t weights = already ? 0 : estimate.weights_mb;
  const std::uint64_t non_weight =
      saturating_add(saturating_add(estimate.runtime_mb, estimate.kv_cache_mb), estimate.base_overhead_mb);
  p.incremental_mb = separate ? non_weight : saturating_add(non_weight, weights);
  p.separate = separate;
  if (separate) {
    p.separate_limit_mb = hardware_.separate_budget_mb;
    p.separate_weights_mb = weights;
  }
  p.live_available_mb = live;
  p.model = identity;
  p.estimate = estimate;
  p.configured_ceiling_mb = ceiling;
  p.emergency_reserve_mb = reserve;
  const std::uint64_t host_total =
      saturating_add(saturating_add(p.in_flight_host_mb, p.resident_host_mb), p.incremental_mb);
  const std::uint64_t separate_total =
      saturating_add(saturating_add(in_flight_separate, p.resident_separate_mb), weights);
  if (ceiling == 0 && !already)
    p.verdict = LocalLoadVerdict::DisabledByPolicy;
  else if ((ceiling != 0 && host_total > ceiling) || (separate && p.separate_limit_mb.value_or(0) < separate_total))
    p.verdict = LocalLoadVerdict::ExceedsConfiguredCeiling;
  else if (!live)
    p.verdict = LocalLoadVerdict::LiveMemoryUnknown;
  else if (saturating_sub(*live, p.in_flight_host_mb) < saturating_add(p.incremental_mb, reserve))
    p.verdict = LocalLoadVerdict::InsufficientLiveMemory;
  else
    p.verdict = LocalLoadVerdict::Allowed;
  return p;
}

ModelMemoryEstimate AdmissionCoordinator::model_memory_estimate(const ModelSchema& row, std::uint64_t token_budget) {
  const std::optional<fs::path>& root = models_root_;
  std::optional<KvGeometry> geometry;
  {
    std::lock_guard lk(geometry_mu_);
    if (auto it = geometry_.find(row.id); it != geometry_.end()) {
      geometry = it->second;
    } else if (root) {
      std::ifstream in(*root / row.name / "config.json", std::ios::binary);
      if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        geometry = geometry_from_config(ss.str());
        if (geometry) geometry_.emplace(row.id, *geometry);
      }
    }
  }
  const std::uint64_t runtime = hardware_.placement == WeightPlacement::HostLargeRuntime ? 1024 : 512;
  return estimate_with(row, token_budget, geometry, runtime);
}

std::expected<gax_inference::ReservationPtr, LocalAdmissionError> AdmissionCoordinator::reserve(
    const ModelSchema& row, std::uint64_t prompt_tokens) {
  auto r = reserve_load(row, prompt_tokens);
  if (!r) return std::unexpected(r.error().to_error());
  return gax_inference::ReservationPtr(std::move(*r));
}

std::expected<std::unique_ptr<Reservation>, LocalLoadPreflight> AdmissionCoordinator::reserve_load(
    const ModelSchema& row, std::uint64_t token_budget) {
  const auto live = live_mb();
  std::lock_guard state_lock(state_mu_);
  std::lock_guard ledger_lock(ledger_->mu);
  const auto identity = resolve_model_identity(state_, row.id);
  const auto estimate = model_memory_estimate(row, token_budget);
  const bool separate = separate_placement();
  auto pre = preflight_estimate_locked(identity, estimate, separate, state_.resident, *ledger_, live);
  if (state_.pending_teardown.contains(identity)) {
    pre.verdict = LocalLoadVerdict::PendingTeardown;
    return std::unexpected(pre);
  }
  if (state_.maintenance.contains(identity)) {
    pre.verdict = LocalLoadVerdict::ModelMaintenance;
    return std::unexpected(pre);
  }
  if (pre.verdict == LocalLoadVerdict::DisabledByPolicy || pre.verdict == LocalLoadVerdict::ExceedsConfiguredCeiling ||
      pre.verdict == LocalLoadVerdict::InsufficientLiveMemory)
    return std::unexpected(pre);
  if (pre.verdict == LocalLoadVerdict::LiveMemoryUnknown)
    gax_base::logger(gax_base::log_target::inference)
        ->warn(
            "live memory is unknown; proceeding under the static configured ceiling only model={} "
            "configured_ceiling_mb={} estimated_incremental_mb={}",
            row.id, pre.configured_ceiling_mb, pre.incremental_mb);
  const std::uint64_t separate_weights = separate ? pre.separate_weights_mb.value_or(0) : 0;
  state_.in_flight_mb = saturating_add(state_.in_flight_mb, pre.incremental_mb);
  if (separate) state_.in_flight_separate_mb = saturating_add(state_.in_flight_separate_mb, separate_weights);
  auto& lf = ledger_->in_flight_mb[id_];
  lf = saturating_add(lf, pre.incremental_mb);
  auto& ls = ledger_->in_flight_separate_mb[id_];
  ls = saturating_add(ls, separate_weights);
  state_.in_flight_counts[identity] += 1;
  state_.last_reservation_id += 1;
  auto res = std::unique_ptr<Reservation>(new Reservation());
  res->allocation_id_ = identity;
  res->model_ = identity;
  res->coordinator_ = shared_from_this();
  res->charge_ = std::shared_ptr<ReservationCharge>(
      new ReservationCharge(identity, shared_from_this(), pre.incremental_mb, separate_weights));
  res->reservation_id_ = state_.last_reservation_id;
  res->estimated_weights_mb_ = estimate.weights_mb;
  res->incremental_mb_ = pre.incremental_mb;
  res->separate_weights_mb_ = separate_weights;
  res->new_model_ = !resident_has(state_.resident, identity);
  res->separate_ = separate;
  return res;
}

bool AdmissionCoordinator::teardown_pending(std::string_view model) {
  std::lock_guard lk(state_mu_);
  return state_.pending_teardown.contains(resolve_model_identity(state_, model));
}

std::vector<std::string> AdmissionCoordinator::resident_allocation_ids(std::string_view model) {
  std::lock_guard lk(state_mu_);
  const auto identity = resolve_model_identity(state_, model);
  std::set<std::string> ids;
  for (const auto& [alloc, r] : state_.resident)
    if (alloc == identity || r.model == identity) ids.insert(alloc);
  if (auto it = state_.pending_teardown.find(identity); it != state_.pending_teardown.end())
    ids.insert(it->second.begin(), it->second.end());
  return {ids.begin(), ids.end()};
}

void AdmissionCoordinator::mark_evicted(std::string_view allocation_id) {
  const std::string id(allocation_id);
  ActivityLease dropped;
  {
    std::lock_guard lk(state_mu_);
    std::lock_guard lg(ledger_->mu);
    std::lock_guard ll(leases_mu_);
    state_.resident.erase(id);
    ledger_->resident.erase({id_, id});
    if (auto it = leases_.find(id); it != leases_.end()) {
      dropped = std::move(it->second);
      leases_.erase(it);
    }
  }
}

gax_inference::AdmissionSettings AdmissionCoordinator::settings() {
  ResourcePolicy policy;
  {
    std::shared_lock lk(policy_mu_);
    policy = policy_;
  }
  const auto [ceiling, reserve] = configured_ceiling(hardware_.total_memory_mb, policy);
  return {ceiling, reserve, ceiling != 0};
}

void AdmissionCoordinator::set_policy(ResourcePolicy policy) {
  std::unique_lock lk(policy_mu_);
  policy_ = policy;
}

void AdmissionCoordinator::record_pending(State& s, const std::string& identity, const std::string& allocation_id,
                                          std::uint64_t mb, bool fallback_separate) {
  std::lock_guard lg(ledger_->mu);
  s.pending_teardown[identity].insert(allocation_id);
  std::optional<ResidentAllocation> source;
  if (auto it = ledger_->resident.find({id_, allocation_id}); it != ledger_->resident.end()) {
    source = it->second;
    ledger_->resident.erase(it);
  } else if (auto st = s.resident.find(allocation_id); st != s.resident.end()) {
    source = st->second;
  }
  if (auto p = ledger_->pending.find({id_, allocation_id}); p != ledger_->pending.end()) {
    p->second.size_mb = std::max(p->second.size_mb, mb);
    p->second.model = identity;
  } else {
    ledger_->pending[{id_, allocation_id}] = source ? *source : ResidentAllocation{identity, mb, fallback_separate};
  }
}

void AdmissionCoordinator::mark_teardown_pending_allocation_with_charge(std::string_view model,
                                                                        const std::string& allocation_id,
                                                                        std::uint64_t bytes) {
  std::lock_guard lk(state_mu_);
  const auto identity = resolve_model_identity(state_, model);
  record_pending(state_, identity, allocation_id, mb_from_bytes(bytes), separate_placement());
}

void AdmissionCoordinator::finish_teardown_allocation(std::string_view model, const std::string& allocation_id) {
  ActivityLease dropped;
  std::lock_guard lk(state_mu_);
  std::lock_guard lg(ledger_->mu);
  std::lock_guard ll(leases_mu_);
  const auto identity = resolve_model_identity(state_, model);
  auto it = state_.pending_teardown.find(identity);
  if (it == state_.pending_teardown.end() || !it->second.contains(allocation_id)) return;
  it->second.erase(allocation_id);
  if (it->second.empty()) state_.pending_teardown.erase(it);
  state_.resident.erase(allocation_id);
  ledger_->resident.erase({id_, allocation_id});
  ledger_->pending.erase({id_, allocation_id});
  if (auto l = leases_.find(allocation_id); l != leases_.end()) {
    dropped = std::move(l->second);
    leases_.erase(l);
  }
}

std::uint64_t AdmissionCoordinator::in_flight_mb() {
  std::lock_guard lk(state_mu_);
  return state_.in_flight_mb;
}
std::uint64_t AdmissionCoordinator::in_flight_separate_mb() {
  std::lock_guard lk(state_mu_);
  return state_.in_flight_separate_mb;
}
std::map<std::string, ResidentAllocation> AdmissionCoordinator::resident() {
  std::lock_guard lk(state_mu_);
  return state_.resident;
}
std::size_t AdmissionCoordinator::in_flight_count(std::string_view identity) {
  std::lock_guard lk(state_mu_);
  auto it = state_.in_flight_counts.find(std::string(identity));
  return it == state_.in_flight_counts.end() ? 0 : it->second;
}

// ----- Charge -----------------------------------------------------------------------------------

ReservationCharge::~ReservationCharge() {
  auto& c = *coordinator_;
  // Books whose locks a thread of the parent held at a fork keep this charge in flight.
  auto lk = gax_base::lock_unless_inherited(c.state_mu_);
  if (!lk.owns_lock()) return;
  auto lg = gax_base::lock_unless_inherited(c.ledger_->mu);
  if (!lg.owns_lock()) return;
  const auto inc = incremental_mb_.load();
  const auto sep = separate_weights_mb_.load();
  c.state_.in_flight_mb = saturating_sub(c.state_.in_flight_mb, inc);
  c.state_.in_flight_separate_mb = saturating_sub(c.state_.in_flight_separate_mb, sep);
  if (auto it = c.ledger_->in_flight_mb.find(c.id_); it != c.ledger_->in_flight_mb.end())
    it->second = saturating_sub(it->second, inc);
  if (auto it = c.ledger_->in_flight_separate_mb.find(c.id_); it != c.ledger_->in_flight_separate_mb.end())
    it->second = saturating_sub(it->second, sep);
  const auto identity = c.resolve_model_identity(c.state_, model_);
  if (auto it = c.state_.in_flight_counts.find(identity); it != c.state_.in_flight_counts.end()) {
    if (it->second <= 1)
      c.state_.in_flight_counts.erase(it);
    else
      --it->second;
  }
}

// ----- Reservation ------------------------------------------------------------------------------

void Reservation::attach_activity_lease(gax_inference::ModelLeasePtr lease) {
  attach_shared_lease(ActivityLease(std::move(lease)));
}

void Reservation::attach_shared_lease(ActivityLease lease) {
  ActivityLease old;
  std::lock_guard lk(charge_->lease_mu_);
  old = std::exchange(charge_->lease_, std::move(lease));
}

void Reservation::publish_resident_weights(std::uint64_t bytes) { publish_resident_weights_as(allocation_id_, bytes); }

void Reservation::publish_resident_weights_as(std::string a, std::uint64_t bytes) {
  auto& c = *coordinator_;
  const auto mb = mb_from_bytes(bytes);
  ActivityLease dropped;
  {
    std::lock_guard lk(c.state_mu_);
    std::lock_guard lg(c.ledger_->mu);
    std::lock_guard slot(charge_->lease_mu_);
    std::lock_guard ll(c.leases_mu_);
    std::optional<ResidentAllocation> previous;
    if (auto it = c.ledger_->pending.find({c.id_, a}); it != c.ledger_->pending.end()) {
      previous = it->second;
      c.ledger_->pending.erase(it);
    }
    const auto identity = c.resolve_model_identity(c.state_, model_);
    if (auto it = c.state_.pending_teardown.find(identity); it != c.state_.pending_teardown.end()) {
      it->second.erase(a);
      if (it->second.empty()) c.state_.pending_teardown.erase(it);
    }
    if (!new_model_ && !previous) return;
    bool alloc_separate = separate_;
    if (new_model_) {
      const auto w = estimated_weights_mb_;
      const bool transferred = charge_->weights_transferred_.load() != 0;
      if (separate_) {
        if (!transferred) {
          c.state_.in_flight_separate_mb = saturating_sub(c.state_.in_flight_separate_mb, w);
          auto& e = c.ledger_->in_flight_separate_mb[c.id_];
          e = saturating_sub(e, w);
        }
        separate_weights_mb_ = saturating_sub(separate_weights_mb_, w);
        alloc_separate = true;
      } else {
        if (!transferred) {
          c.state_.in_flight_mb = saturating_sub(c.state_.in_flight_mb, w);
          auto& e = c.ledger_->in_flight_mb[c.id_];
          e = saturating_sub(e, w);
        }
        incremental_mb_ = saturating_sub(incremental_mb_, w);
        alloc_separate = false;
      }
    }
    std::uint64_t size = mb;
    if (previous) {
      size = std::max(previous->size_mb, mb);
      alloc_separate = previous->separate;
    }
    const ResidentAllocation alloc{identity, size, alloc_separate};
    c.state_.resident[a] = alloc;
    c.ledger_->resident[{c.id_, a}] = alloc;
    if (charge_->lease_) {
      auto& entry = c.leases_[a];
      dropped = std::exchange(entry, charge_->lease_);
    }
    estimated_weights_mb_ = size;
  }
  new_model_ = false;
  charge_->weights_transferred_.store(0);
  charge_->incremental_mb_.store(incremental_mb_);
  charge_->separate_weights_mb_.store(separate_weights_mb_);
}

std::expected<void, LocalAdmissionError> Reservation::reconcile_measured_weights(std::uint64_t bytes) {
  auto r = reconcile(bytes);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<LocalLoadPreflight, LocalAdmissionError> Reservation::reconcile(std::uint64_t bytes) {
  auto& c = *coordinator_;
  if (!new_model_) {
    const auto live = c.live_mb();
    std::lock_guard lk(c.state_mu_);
    std::lock_guard lg(c.ledger_->mu);
    if (AdmissionCoordinator::resident_has(c.state_.resident, allocation_id_)) {
      ModelMemoryEstimate e{
          estimated_weights_mb_,  incremental_mb_, 0, 0, saturating_add(estimated_weights_mb_, incremental_mb_),
          EstimateBasis::Measured};
      return c.preflight_estimate_locked(allocation_id_, e, separate_, c.state_.resident, *c.ledger_, live);
    }
    new_model_ = true;
  }
  const auto mb = mb_from_bytes(bytes);
  const auto live = c.live_mb();
  std::lock_guard lk(c.state_mu_);
  std::lock_guard lg(c.ledger_->mu);
  const bool found = AdmissionCoordinator::resident_has(c.state_.resident, allocation_id_);
  // Check against the books with this reservation taken out.
  auto state_copy_in_flight = saturating_sub(c.state_.in_flight_mb, incremental_mb_);
  auto state_copy_separate = saturating_sub(c.state_.in_flight_separate_mb, separate_weights_mb_);
  MachineAdmissionLedger copy;
  copy.resident = c.ledger_->resident;
  copy.pending = c.ledger_->pending;
  copy.in_flight_mb = c.ledger_->in_flight_mb;
  copy.in_flight_separate_mb = c.ledger_->in_flight_separate_mb;
  copy.in_flight_mb[c.id_] = saturating_sub(copy.in_flight_mb[c.id_], incremental_mb_);
  copy.in_flight_separate_mb[c.id_] = saturating_sub(copy.in_flight_separate_mb[c.id_], separate_weights_mb_);
  const std::uint64_t runtime =
      (new_model_ && !separate_) ? saturating_sub(incremental_mb_, estimated_weights_mb_) : incremental_mb_;
  ModelMemoryEstimate e{mb, runtime, 0, 0, saturating_add(mb, runtime), EstimateBasis::Measured};
  auto pre = c.preflight_estimate_locked(allocation_id_, e, separate_, c.state_.resident, copy, live);
  if (pre.verdict != LocalLoadVerdict::Allowed && pre.verdict != LocalLoadVerdict::LiveMemoryUnknown)
    return std::unexpected(pre.to_error());
  const std::uint64_t sep = separate_ ? pre.separate_weights_mb.value_or(0) : 0;
  c.state_.in_flight_mb = saturating_add(state_copy_in_flight, pre.incremental_mb);
  c.state_.in_flight_separate_mb = saturating_add(state_copy_separate, sep);
  c.ledger_->in_flight_mb[c.id_] = saturating_add(copy.in_flight_mb[c.id_], pre.incremental_mb);
  c.ledger_->in_flight_separate_mb[c.id_] = saturating_add(copy.in_flight_separate_mb[c.id_], sep);
  estimated_weights_mb_ = mb;
  incremental_mb_ = pre.incremental_mb;
  separate_weights_mb_ = sep;
  if (found) new_model_ = false;
  charge_->incremental_mb_.store(incremental_mb_);
  charge_->separate_weights_mb_.store(separate_weights_mb_);
  return pre;
}

void Reservation::transfer_cold_weights_to_pending_allocation(const std::string& a, std::uint64_t bytes) {
  auto& c = *coordinator_;
  std::lock_guard lk(c.state_mu_);
  const auto identity = c.resolve_model_identity(c.state_, model_);
  c.record_pending(c.state_, identity, a, mb_from_bytes(bytes), separate_);
  std::uint8_t expected = 0;
  if (!new_model_ || !charge_->weights_transferred_.compare_exchange_strong(expected, 1)) return;
  const auto w = estimated_weights_mb_;
  std::lock_guard lg(c.ledger_->mu);
  if (separate_) {
    c.state_.in_flight_separate_mb = saturating_sub(c.state_.in_flight_separate_mb, w);
    auto& e = c.ledger_->in_flight_separate_mb[c.id_];
    e = saturating_sub(e, w);
    sub_atomic(charge_->separate_weights_mb_, w);
  } else {
    c.state_.in_flight_mb = saturating_sub(c.state_.in_flight_mb, w);
    auto& e = c.ledger_->in_flight_mb[c.id_];
    e = saturating_sub(e, w);
    sub_atomic(charge_->incremental_mb_, w);
  }
}

}  // namespace gax_local

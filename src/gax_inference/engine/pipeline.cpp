// The generate pipeline: the entry with its pinned scope and its one retry without thinking, route
// planning into a fallback chain, the checks of each candidate, dispatch by the row's source,
// failure handling with chain edits, and result assembly with outcome recording.
#include <algorithm>
#include <deque>
#include <limits>
#include <sstream>

#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/call_state.hpp"
#include "gax_inference/engine/shaping.hpp"
#include "gax_inference/internal/complexity.hpp"
#include "gax_inference/internal/media_tokens.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_inference/tools/internal/classify.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference {

namespace {

// The logger is looked up on the first call and the static reference is reused afterwards; the
// language makes that first initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& pipeline_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference);
  return l;
}

// Tests against the headroom before adding, so the sum cannot wrap. With a five below the maximum
// and b = 10 the result is the maximum itself. A wrapped, tiny sum would make a huge request look
// as if it fits a small context window.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts runs of non-space characters through stream extraction: "two  words" gives 2, and an
// empty or blank text gives 0. It serves as a rough output token count when an outcome has no
// usable usage report.
std::uint64_t word_count(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::uint64_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// Used twice in dispatch. The CLI source has its own branch ahead of this test there, so its place
// in this list matters for the later step, where a true result keeps the reply text from being
// searched for tool calls.
bool http_dispatched(SourceKind k) {
  return k == SourceKind::RemoteApi || k == SourceKind::CodexCli || k == SourceKind::VllmMlx ||
         k == SourceKind::ManagedVllmMlx || k == SourceKind::Proprietary;
}

std::string_view backend_label(const ModelSchema& row) { return row.is_local() ? "local" : "remote"; }

// Tells which errors end the call's fallback chain: handle_failure clears the remaining candidates
// when this is true, so the error becomes the call's answer.
bool chain_ending(const InferenceError& e) {
  if (e.is<error::CatalogPrecondition>() || e.is<error::ControlledTermination>() || e.is<error::AccountNoWorkspace>())
    return true;
  // A content refusal ends the chain unless it comes from the provider named here; after that one
  // the remaining candidates still get their turn.
  if (const auto* c = e.get_if<error::ContentRefused>()) return c->provider != "apple";
  return false;
}

// Looks for the shape {"function": {"name": "done"}} in the raw JSON. Entries of another shape are
// passed over rather than reported, and the name must match exactly, so "Done" does not count.
bool any_tool_named_done(const std::optional<std::vector<gax_json::Value>>& tools) {
  if (!tools) return false;
  for (const auto& t : *tools) {
    const auto* obj = t.if_object();
    if (!obj) continue;
    const auto* fn = obj->if_contains("function");
    if (!fn || !fn->is_object()) continue;
    const auto* name = fn->as_object().if_contains("name");
    if (name && name->is_string() && name->as_string() == "done") return true;
  }
  return false;
}

InferenceError candidate_mode_error(std::string_view mode, std::string_view backend, std::string_view detail) {
  return InferenceError(error::ModeNotImplemented{mode, backend, detail});
}

}  // namespace

// Fits the prompt to the window first and then hands the fitted text to the protocol handler, so
// the messages are never built from the uncut prompt. The fit takes into account the context, the
// tools, the reply's token limit, the images and the history.
protocol::ApiRequest build_api_request(const protocol::ProtocolHandler& handler, const ModelSchema& row,
                                       const GenerateRequest& request, const std::optional<std::string>& context) {
  protocol::ApiRequest out;
  out.model = request_model_name(row);
  // A row without a declared window sends the prompt as given.
  const std::string prompt =
      row.context_length == 0 ? request.prompt
                              : fit_prompt_to_window(request.prompt, context, request.tools, request.params.max_tokens,
                                                     request_media_and_history_tokens(request.images, request.messages),
                                                     row.context_length);
  // Absent history becomes an empty span. The span only views the request's own vector, so the
  // request must stay alive until the messages are built.
  const std::span<const Message> messages =
      request.messages ? std::span<const Message>(*request.messages) : std::span<const Message>();
  // Unlike the history, the images stay optional, so the handler can tell a request without images
  // from one with an empty list.
  std::optional<std::span<const ContentBlock>> images;
  if (request.images) images = std::span<const ContentBlock>(*request.images);
  auto built = handler.build_messages(messages, prompt, context, images);
  out.messages = std::move(built.messages);
  out.system = std::move(built.system);
  out.stable_prefix = request.context_stable_prefix;
  if (request.tools) out.tools = handler.build_tools(*request.tools);
  const auto& p = request.params;
  out.tool_choice = p.tool_choice;
  out.response_format = request.response_format;
  out.temperature = p.temperature;
  out.max_tokens = p.max_tokens;
  // Thinking turned off (the retry of an empty reply) sends no reasoning budget.
  out.thinking_budget = p.thinking == ThinkingMode::Off ? 0 : p.budget_tokens;
  // The reply is asked for in one piece, as dispatch awaits a single outcome and not a series of
  // chunks.
  out.stream = false;
  out.cache_control = request.cache_control;
  out.cache_ttl = p.cache_ttl;
  out.parallel_tool_calls = p.parallel_tool_calls;
  return out;
}

// A scope without a flag cannot be terminated and passes. The flag is only polled, at entry,
// before the second pass, before planning and before each candidate, so this check by itself does
// not interrupt a dispatch already under way.
std::expected<void, InferenceError> InferenceEngine::ensure_not_terminated(const GenerationScope& scope) const {
  if (scope.terminated && scope.terminated->load())
    return std::unexpected(InferenceError(error::ControlledTermination{}));
  return {};
}

// ----- Entry -------------------------------------------------------------------------------------

Task<GenerateResult> InferenceEngine::generate_tracked(GenerateRequest request, const GenerationScope* outer) {
  co_return co_await generate_tracked_with_observers(std::move(request), GenerateObservers{}, outer);
}

Task<GenerateResult> InferenceEngine::generate_tracked_with_retry_observer(GenerateRequest request, RetryObserver retry,
                                                                           const GenerationScope* outer) {
  co_return co_await generate_tracked_with_observers(std::move(request), GenerateObservers{std::move(retry), {}},
                                                     outer);
}

Task<GenerateResult> InferenceEngine::generate_tracked_with_observers(GenerateRequest request,
                                                                      GenerateObservers observers,
                                                                      const GenerationScope* outer) {
  // In a forked child, a lock of this engine (or of a neighbour it calls) that a thread of the
  // parent held at the fork ends the generation at once with the call's own error.
  std::optional<InferenceError> refused;
  try {
    // A nested generation on this engine reads the outer snapshot; any other pins its own and
    // keeps the outer termination flag.
    if (outer && outer->engine == this && outer->registry)
      co_return co_await generate_tracked_with_observers_unpinned(*outer, std::move(request), std::move(observers));
    // The scope lives in this coroutine's frame and is passed on by reference; it stays valid
    // because the inner generation is awaited here and not spawned.
    GenerationScope scope = pin(outer ? outer->terminated : nullptr);
    co_return co_await generate_tracked_with_observers_unpinned(scope, std::move(request), std::move(observers));
  } catch (const gax_base::HeldAcrossFork& e) {
    refused = held_across_fork(e);
  }
  // Both paths through the try block return, so this line is reached only from the handler, after
  // refused has been set.
  co_return std::unexpected(std::move(*refused));
}

// Runs one pass, and a second without thinking when the first came back empty and the verdict asks
// for it. Both passes read the same snapshot, so the catalogue cannot change between them, but
// each plans its own route and starts its own latency clock.
Task<GenerateResult> InferenceEngine::generate_tracked_with_observers_unpinned(const GenerationScope& scope,
                                                                               GenerateRequest request,
                                                                               GenerateObservers observers) {
  if (auto t = ensure_not_terminated(scope); !t) co_return std::unexpected(t.error());
  auto snapshot = catalog_snapshot(&scope);
  if (!snapshot) co_return std::unexpected(InferenceError(error::InferenceFailed{snapshot.error()}));
  // Read now, because the retry below overwrites the thinking mode in the request.
  const bool thinking_auto = request.params.thinking == ThinkingMode::Auto;

  // The request is copied here since a retry may still need it; the second pass is the last user
  // and takes it by move.
  auto first = co_await generate_tracked_inner(scope, request, *snapshot, observers);
  if (!first) co_return first;
  switch (classify_empty_pass(thinking_auto, first->finish_reason, first->text, first->tool_calls.empty())) {
    case EmptyPassVerdict::Accept: co_return first;
    case EmptyPassVerdict::DecodeTimedOut:
      co_return std::unexpected(InferenceError(error::InferenceFailed{
          decode_timeout_message(local_decode_timeout_secs(env("GAX_LOCAL_DECODE_TIMEOUT_SECS")))}));
    case EmptyPassVerdict::RetryWithoutThinking: break;
  }
  // Marked before the retry runs, because this first result is what the caller gets if the second
  // pass brings nothing better.
  first->finish_reason = "thinking_truncated";
  request.params.thinking = ThinkingMode::Off;
  if (auto t = ensure_not_terminated(scope); !t) co_return std::unexpected(t.error());
  auto second = co_await generate_tracked_inner(scope, std::move(request), *snapshot, observers);
  // Of the second pass, a non-empty answer wins and is marked as recovered, and a termination is
  // passed on as an error. Another empty answer or any other error falls back to the first result,
  // so a failed retry does not turn a finished generation into a failure.
  if (second) {
    if (!is_empty_pass(second->text, second->tool_calls.empty())) {
      second->finish_reason = "thinking_recovered";
      co_return second;
    }
  } else if (second.error().is<error::ControlledTermination>()) {
    co_return second;
  }
  co_return first;
}

// ----- Route planning ----------------------------------------------------------------------------

Task<GenerateResult> InferenceEngine::generate_tracked_inner(const GenerationScope& scope, GenerateRequest request,
                                                             const CatalogSnapshot& snapshot,
                                                             const GenerateObservers& observers) {
  // A typed-decision model never answers with text.
  if (request.model) {
    std::string_view m = *request.model;
    // A name in its exact-pin form is reduced to the model id before the lookup, so it meets the
    // same check as a plain name.
    if (auto pinned = exact_pinned_model_id(m)) m = *pinned;
    if (auto row = resolve_schema(&scope, m); row && tools::is_vorrel_row(*row))
      co_return std::unexpected(candidate_mode_error("generate", "tindlow-vorrel",
                                                     "a Vorrel model returns typed decisions, not text; use classify"));
  }
  if (auto t = ensure_not_terminated(scope); !t) co_return std::unexpected(t.error());
  // A request bound to another catalogue revision is refused here, before a route is planned, a
  // trace is opened or anything is sent.
  if (auto v = validate_expected_catalog_revision(request, snapshot.revision()); !v)
    co_return std::unexpected(v.error());

  // The call state borrows the scope, the snapshot and the observers by pointer. They outlive it
  // because each candidate is awaited inside this coroutine; do not hand the state to spawned
  // work.
  CallState call;
  call.scope = &scope;
  call.snapshot = &snapshot;
  call.observers = &observers;
  if (request.model) {
    if (auto pinned = exact_pinned_model_id(*request.model)) {
      // The id is copied out before request.model is assigned, as the pinned value may be a view
      // into the very string being overwritten.
      call.exact_pin = std::string(*pinned);
      request.model = *call.exact_pin;
    }
  }
  // Also true for a pinned model, since the pin was written back to request.model above. It later
  // decides whether a refused local reservation ends the call or moves on to the next candidate.
  call.model_named = request.model.has_value();
  // Latency counts from here, so it includes the credential lookup, the routing and the candidates
  // that failed before the one that served.
  call.start = clock_->monotonic_now();

  // The registry to route over comes from one of three places: the work context, the shared
  // registry as it is when a model is named, or a list filtered for this call when the router must
  // choose. Only the last asks the credential store here.
  if (request.work_context) {
    auto [reg, note] = co_await work_context_routing_snapshot(&scope, *request.work_context, request.model);
    call.routing = std::move(reg);
    call.route_failure = std::move(note);
  } else if (request.model) {
    call.routing = catalog_registry_snapshot(&scope);
  } else {
    std::optional<std::string> api_base;
    // Starts as signed out and is cleared for a usable credential and also for an unreadable
    // store, which is a failure to read and no proof that nobody is signed in.
    bool signed_out = true;
    if (parts_.credentials) {
      auto cred = co_await parts_.credentials->resolve_credential();
      if (!cred) {
        // Only noted, not returned: local or other remote candidates may still serve the call. The
        // note is joined to the final error if the whole chain fails.
        call.route_failure = RouteCredentialFailure{
            "Tindlow credential store unreadable \u2014 unlock or grant access to the credential store, then retry",
            cred.error().text};
        signed_out = false;
      } else if (!*cred) {
        call.route_failure = tindlow_signed_out_route_failure();
      } else {
        signed_out = false;
        api_base = (*cred)->api_base;
      }
    } else {
      call.route_failure = tindlow_signed_out_route_failure();
    }
    // The rows are a list of this call's own, so entries dropped below disappear from this call's
    // routing and not from the shared registry.
    auto rows = unified_registry(&scope)->in_order();
    if (auto* rs = parts_.registry_services.get()) {
      rs->prune_missing_on_disk_models(rows);
      rs->refresh_routing_availability(rows, api_base, signed_out);
    }
    // Runs even without registry services, so a disabled local model stays out of routing in
    // either setup.
    filter_disabled_local_models(rows);
    call.routing = UnifiedRegistry(std::move(rows));
  }

  // A pinned model must be found under its exact id, while other names go through resolve. Either
  // way an unknown model ends the call here, before a tracker record exists.
  if (call.exact_pin) {
    if (!call.routing.get(*call.exact_pin))
      co_return std::unexpected(InferenceError(error::ModelNotFound{*call.exact_pin}));
  } else if (request.model && !call.routing.resolve(*request.model)) {
    co_return std::unexpected(InferenceError(error::ModelNotFound{*request.model}));
  }

  call.prompt_tokens = estimated_prompt_tokens(request);
  // The window must hold the prompt and the reply together: 120000 prompt tokens with a limit of
  // 8000 need 128000.
  call.needed_tokens = saturating_add(call.prompt_tokens, request.params.max_tokens);
  const auto cache = routing_cache_estimates(request.params, call.prompt_tokens);
  // An empty tool list counts as no tools, so it does not rule out candidates that lack tool
  // support.
  call.has_tools = request.tools && !request.tools->empty();
  const bool needs_vision = needs_vision_input(request);

  {
    // The router reads the tracker's outcomes, so the read lock covers the whole decision. It must
    // be released at the end of this block: run_candidate takes the write lock on the same tracker
    // and would otherwise wait for its own caller.
    auto read = co_await tracker_lock_.read();
    const auto excluded = build_exclude_set(request.intent ? &*request.intent : nullptr, call.routing);
    std::optional<std::string> pin_candidate = lane_pin_for(request, call.routing);
    if (!pin_candidate) pin_candidate = config_.default_model;
    // An excluded pin or default is dropped, which leaves the choice to the router. Exclusions are
    // tested against the pin only; a model named by the request takes precedence on the next line.
    if (pin_candidate && model_is_excluded(excluded, call.routing, *pin_candidate)) pin_candidate.reset();
    const std::optional<std::string> chosen = request.model ? request.model : pin_candidate;
    // A chosen model bypasses the router and sets no fallbacks, so its chain is that one model
    // plus, unless strict_model is set, a possible on-device last resort. A lane pin and the
    // configured default take this branch too and carry the same reason text.
    if (chosen) {
      auto& d = call.decision;
      d.model_id = *chosen;
      d.model_name = *chosen;
      d.reason = "explicit model";
      d.strategy = RoutingStrategy::Explicit;
      d.task = InferenceTask::Generate;
      d.predicted_quality = 0.5;
      d.complexity = assess_complexity(request.prompt, *clock_);
      const auto* row = call.routing.resolve(*chosen);
      d.context_window = row ? row->context_length : 0;
      // The comparison is strict: a window of 128000 holds a need of 128000 but not 128001. A
      // window of 0 means none is declared and does not count as exceeded.
      d.context_exceeded = d.context_window != 0 && d.context_window < call.needed_tokens;
    } else {
      RouteContext ctx;
      ctx.prompt = request.prompt;
      ctx.clock = clock_.get();
      ctx.needed_tokens = call.needed_tokens;
      ctx.prompt_tokens = call.prompt_tokens;
      ctx.max_output_tokens = request.params.max_tokens;
      ctx.cache_read_tokens = cache.read;
      ctx.cache_write_tokens = cache.write;
      ctx.intent = request.intent ? &*request.intent : nullptr;
      ctx.registry = &call.routing;
      ctx.outcomes = &tracker_;
      ctx.workload = request.params.workload;
      ctx.has_tools = call.has_tools;
      ctx.needs_vision = needs_vision;
      // Gives the router something to call when the caller has no exclusion observer, so it need
      // not test for an empty function.
      const ExclusionObserver drop = [](RouterExclusion) {};
      const ExclusionObserver& observer = observers.exclusion ? observers.exclusion : drop;
      // A route function supplied in the engine's parts replaces the built-in router completely;
      // both receive the same context and observer.
      call.decision = parts_.route ? parts_.route(ctx, observer) : router_.route_with_exclusion_observer(ctx, observer);
    }
  }
  // An empty model id is the sign that nothing was eligible. The error carries the caller's
  // excluded names joined by commas, as in "x, y", or an empty text when there were none.
  if (call.decision.model_id.empty()) {
    std::string joined;
    if (request.intent)
      for (const auto& m : request.intent->exclude_models) joined += (joined.empty() ? "" : ", ") + m;
    co_return std::unexpected(InferenceError(error::NoEligibleModel{joined}));
  }
  // This only logs. The request still goes ahead, and on the HTTP road build_api_request later
  // fits the prompt to the row's declared window.
  if (call.decision.context_exceeded)
    pipeline_log()->info(
        "prompt exceeds model context window \u2014 compaction or truncation needed model={} prompt_tokens={} "
        "context_window={}",
        call.decision.model_name, call.prompt_tokens, call.decision.context_window);
  pipeline_log()->debug("adaptive-routed generate request model={} strategy={} reason={}", call.decision.model_name,
                        to_string(call.decision.strategy), call.decision.reason);

  // Candidates are served from this copy, while request keeps the caller's values. The limits
  // below are settled once, from the row of the decision, and the fallbacks run with the same
  // ones.
  call.working = request;
  if (const auto* row = call.routing.resolve(call.decision.model_id)) {
    call.working.params.max_tokens = resolved_max_tokens(call.working.params.max_tokens, *row);
    const bool code_intent = request.intent && request.intent->task == TaskHint::Code;
    const bool extended = std::find(row->supported_params.begin(), row->supported_params.end(),
                                    GenerateParam::ExtendedThinking) != row->supported_params.end();
    // A budget set by the caller is left alone. Otherwise a code task gets 24000 and a complex
    // prompt 8000; a complex code task gets 24000. The retry without thinking can pass through
    // here as well, but build_api_request then sends a budget of 0 whatever is set.
    if (call.working.params.budget_tokens == 0 && extended &&
        (code_intent || call.decision.complexity == TaskComplexity::Complex)) {
      call.working.params.budget_tokens = code_intent ? 24000 : 8000;
      pipeline_log()->info("auto-enabled extended thinking model={} budget={} code_intent={}", call.decision.model_name,
                           call.working.params.budget_tokens, code_intent);
    }
  }

  // The decided model goes first and the fallbacks follow in the router's order. Failure handling
  // removes, defers and promotes entries while the chain is being worked through.
  std::deque<std::string> chain;
  chain.push_back(call.decision.model_id);
  for (const auto& f : call.decision.fallbacks) chain.push_back(f);
  // An id that does not resolve counts as not on-device, so it does not prevent the last resort
  // from being added.
  const bool has_on_device = std::any_of(chain.begin(), chain.end(), [&](const std::string& id) {
    const auto* row = call.routing.resolve(id);
    return row && row->is_local();
  });
  if (!has_on_device && !request.params.strict_model) {
    if (auto local = first_installed_local_model(&scope, call.has_tools)) {
      pipeline_log()->info(
          "appended on-device model as last-resort fallback (chain was remote-only) local_model={} needs_tools={}",
          *local, call.has_tools);
      chain.push_back(*local);
      // Remembered so that assemble_success can report when this appended model is the one that
      // served.
      call.local_last_resort = *local;
    }
  } else if (!has_on_device) {
    pipeline_log()->info(
        "strict_model set \u2014 not degrading to on-device; a remote failure will surface as an error model={}",
        call.decision.model_id);
  }
  // The credential note is kept only if some candidate depends on that route; otherwise the final
  // error would blame a sign-in that had no part in the failure.
  if (!tools::chain_includes_tindlow_route(call.routing, std::vector<std::string>(chain.begin(), chain.end())))
    call.route_failure.reset();
  call.remaining = std::move(chain);

  // An empty result from run_candidate means go on; a held value, success or error, is the call's
  // answer. The candidate is taken off the chain before it runs, so the edits made by
  // handle_failure see only what is still to come.
  while (!call.remaining.empty()) {
    std::string candidate = std::move(call.remaining.front());
    call.remaining.pop_front();
    auto done = co_await run_candidate(call, std::move(candidate));
    if (done) co_return std::move(*done);
  }

  // The most recent error speaks for the chain, while the earlier ones stay in the fallback
  // record. The outcomes are saved on this path too, so failures also inform later routing.
  InferenceError e =
      call.last_error ? std::move(*call.last_error) : InferenceError(error::InferenceFailed{"no models available"});
  e = apply_route_failure_context(std::move(e), call.route_failure);
  co_await auto_save_outcomes();
  co_return std::unexpected(std::move(e));
}

// ----- One candidate -----------------------------------------------------------------------------

Task<std::optional<GenerateResult>> InferenceEngine::run_candidate(CallState& call, std::string candidate) {
  using Out = std::optional<GenerateResult>;
  // Takes one candidate through its checks, its reservation and its dispatch. Checks that fail for
  // this candidate alone return an empty result so the chain goes on; termination and a catalogue
  // mismatch return an error that ends the call.
  Attempt a;
  a.candidate = std::move(candidate);
  // Only the first candidate of a call is primary, even if it is then skipped, because the flag is
  // cleared before any check.
  a.primary = call.next_is_primary;
  call.next_is_primary = false;
  if (auto t = ensure_not_terminated(*call.scope); !t) co_return Out(std::unexpected(t.error()));

  // The attempt keeps its own copy of the row, so it can later be replaced by a live one without
  // touching the routing registry.
  if (const auto* row = call.routing.resolve(a.candidate)) a.row = *row;
  a.catalogue_id = a.row ? a.row->id : a.candidate;
  a.display_name = a.row ? a.row->name : a.candidate;
  // A caller who pinned an exact id gets that id back; others see the display name.
  a.model_used = call.exact_pin ? a.catalogue_id : a.display_name;

  // Leaves a candidate without touching the breaker or its backend, unlike handle_failure. The
  // error is recorded before it is moved into last_error, which must stay the final use of it.
  const auto skip = [&](InferenceError e) {
    record_fallback_from(call.fallbacks, a.display_name, e);
    call.last_error = std::move(e);
  };

  // A chain entry the routing registry does not know cannot be dispatched; it is passed over so
  // the rest of the chain (the on-device last resort included) still gets its turn.
  if (!a.row) {
    pipeline_log()->warn("fallback candidate has no catalogue row; skipping model={}", a.candidate);
    skip(InferenceError(error::ModelNotFound{a.candidate}));
    co_return Out{};
  }
  const ModelSchema& row = *a.row;
  // Taken once, so the branches below keep to the same kind even after a.row has been replaced.
  const auto kind = row.source_kind();

  if (call.has_tools && !row.has_capability(ModelCapability::ToolUse)) {
    pipeline_log()->warn(
        "tools requested but resolved model lacks ToolUse capability \u2014 skipping candidate model={} backend={}",
        a.candidate, backend_label(row));
    skip(candidate_mode_error("tool_use", backend_label(row),
                              "resolved model does not support structured tool calls; configure a tool-capable model "
                              "(a remote API model, or run the vllm-mlx OpenAI-compatible server)"));
    co_return Out{};
  }
  // A mismatch with the catalogue the caller expected ends the whole call rather than trying
  // another model.
  if (auto v = validate_expected_catalog_row(call.working, *call.snapshot, a.catalogue_id); !v)
    co_return Out(std::unexpected(v.error()));

  {
    auto w = co_await tracker_lock_.write();
    // The outcome is booked on this trace id later, whether it is a rejection, a failure or a
    // completion. The checks above come first, so candidates they turn away leave no trace record.
    a.trace_id = tracker_.record_start(a.catalogue_id, call.decision.task, call.decision.reason);
  }
  const bool delegated = kind == SourceKind::Delegated;
  if (!delegated && any_tool_named_done(call.working.tools)) {
    // The note goes into the attempt's own context and not into the working request; otherwise
    // each fallback would append it once more. With no context given, the text starts from an
    // empty string.
    a.effective_context = call.working.context.value_or("") +
                          "\n\nIMPORTANT: When calling the `done` tool, the `result` field MUST contain a DETAILED "
                          "summary of everything you found and did. This is the ONLY output the user sees. Do NOT "
                          "just say 'completed' \u2014 include specific findings, data, and conclusions.";
  } else {
    a.effective_context = call.working.context;
  }

  if (!delegated && (kind == SourceKind::Local || kind == SourceKind::Mlx)) {
    // Memory is reserved before anything is loaded, for the prompt and reply tokens together.
    auto reserved = co_await reserve_local_request_with_worker_retry(row, call.needed_tokens);
    if (!reserved) {
      InferenceError e = std::move(reserved.error());
      const std::string text = e.message();
      {
        auto w = co_await tracker_lock_.write();
        // Booked as a capability rejection and not as a dispatch failure: the model never ran, and
        // the breaker is left alone.
        tracker_.record_capability_rejection(a.trace_id, text);
      }
      // A caller who named the model or asked for strict_model gets the refusal itself; only an
      // adaptive choice moves on to the next route.
      if (call.model_named || call.working.params.strict_model) co_return Out(std::unexpected(std::move(e)));
      pipeline_log()->warn("adaptive local candidate blocked by resource policy; trying next route model={} error={}",
                           a.catalogue_id, gax_base::excerpt(text));
      skip(std::move(e));
      co_return Out{};
    }
    // The attempt holds the reservation through dispatch, where both local roads refuse to run
    // without one.
    a.reservation = std::move(*reserved);
  }

  if (delegated) co_return co_await run_delegated_candidate(call, a);

  if (kind == SourceKind::ManagedVllmMlx) {
    // The server's dispatch lock and its reservation are held until the request to it has ended.
    auto live =
        co_await vllm_live_schema(call.scope, row, std::move(a.reservation), call.needed_tokens, &a.dispatch_guard);
    if (!live) {
      {
        auto w = co_await tracker_lock_.write();
        record_dispatch_failure(tracker_, a.trace_id, live.error());
      }
      skip(std::move(live.error()));
      co_return Out{};
    }
    // The live row replaces the catalogue's for dispatch, but catalogue_id was fixed earlier, so
    // traces and breaker entries stay under the catalogue's id.
    a.row = std::move(live->first);
    a.reservation = std::move(live->second);
  }

  {
    // The lock is confined to this block because a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another thread after a co_await. A refusal from the
    // breaker is only logged and does not hold the dispatch back.
    std::lock_guard lock(breakers_->mutex);
    if (!breakers_->registry.begin_dispatch(a.catalogue_id))
      pipeline_log()->debug("circuit breaker probe already out; dispatching anyway model={}", a.catalogue_id);
  }
  auto outcome = co_await dispatch(call, a);
  if (!outcome) {
    if (outcome.error().is<error::ControlledTermination>()) {
      {
        auto w = co_await tracker_lock_.write();
        // A termination says nothing about the model, so it is kept out of its failures, and
        // handle_failure with its breaker entry is bypassed.
        tracker_.record_not_model_fault(a.trace_id, outcome.error().message(), UnattributedReason::Cancelled);
      }
      co_return Out(std::unexpected(std::move(outcome.error())));
    }
    co_await handle_failure(call, a, std::move(outcome.error()));
    co_return Out{};
  }
  // The result is wrapped as a held value, so even an error from assemble_success ends the call
  // instead of starting the next candidate.
  co_return Out(co_await assemble_success(call, a, std::move(*outcome)));
}

// ----- Memory admission with one release of a worker's resident model -----------------------------

Task<std::expected<ReservationPtr, InferenceError>> InferenceEngine::reserve_local_request_with_worker_retry(
    const ModelSchema& row, std::uint64_t tokens) {
  // The retry is for one case: the refusal says memory is still being torn down and the worker
  // holds this very model. Every path that does not get as far as a confirmed release returns the
  // first refusal unchanged.
  auto first = reserve_local_request(row, tokens);
  if (first) co_return first;
  const auto* refusal = first.error().get_if<error::LocalAdmission>();
  if (!refusal || refusal->error.verdict != LocalLoadVerdict::PendingTeardown) co_return first;
  const auto decision = [&](bool released, std::string_view second) {
    pipeline_log()->info(
        "local admission worker release-and-retry decision model={} first_verdict={} release_happened={} "
        "second_verdict={}",
        row.id, to_string(LocalLoadVerdict::PendingTeardown), released, second);
  };
  auto* offload = parts_.offload.get();
  if (!offload) {
    decision(false, "none");
    co_return first;
  }
  auto resident = co_await offload->resident_models();
  if (std::find(resident.begin(), resident.end(), row.id) == resident.end()) {
    decision(false, "none");
    co_return first;
  }
  // Asked before the release, since the id is needed afterwards to check that this allocation's
  // charge is gone.
  const auto allocation = offload->allocation_id(row.id);
  if (!allocation) {
    pipeline_log()->debug("release-and-retry skipped because the offload exposes no allocation id model={}", row.id);
    co_return first;
  }
  auto released = co_await offload->release(row.id);
  // An error and an answer of false are treated alike: nothing was released, so a second
  // reservation would meet the same state.
  if (!released || !*released) {
    decision(false, "none");
    co_return first;
  }
  // The acknowledgement alone is not enough. The worker must no longer list the model and the
  // admission ledger must no longer charge its allocation, or the second reservation would be
  // measured against memory still in use.
  resident = co_await offload->resident_models();
  const bool still_resident = std::find(resident.begin(), resident.end(), row.id) != resident.end();
  bool still_charged = false;
  if (parts_.admission) {
    const auto charged = parts_.admission->resident_allocation_ids(row.id);
    // Compares the one allocation that was released; other charges under the same model id do not
    // block the retry.
    still_charged = std::find(charged.begin(), charged.end(), *allocation) != charged.end();
  }
  if (still_resident || still_charged) {
    pipeline_log()->warn(
        "release acknowledged but allocation {} still charged/pending model={} offload_still_resident={} "
        "allocation_still_charged={}",
        *allocation, row.id, still_resident, still_charged);
    co_return first;
  }
  // Tried once more and returned whatever it says, so a refusal here cannot start another round of
  // releases.
  auto second = reserve_local_request(row, tokens);
  std::string verdict = "admitted";
  if (!second)
    if (const auto* s = second.error().get_if<error::LocalAdmission>())
      verdict = std::string(to_string(s->error.verdict));
  decision(true, verdict);
  co_return second;
}

// ----- Dispatch by source ------------------------------------------------------------------------

Task<std::expected<GenerationOutcome, InferenceError>> InferenceEngine::dispatch(CallState& call, Attempt& a) {
  using R = std::expected<GenerationOutcome, InferenceError>;
  const ModelSchema& row = *a.row;
  const auto kind = row.source_kind();
  // A placeholder: each branch below either assigns it or returns.
  R out = std::unexpected(InferenceError(error::InferenceFailed{"no dispatch"}));
  if (kind == SourceKind::CodexCli) {
    if (needs_vision_input(call.working) || carries_video(call.working) || carries_audio(call.working))
      co_return std::unexpected(
          candidate_mode_error("multimodal-content", "codex-cli", "the subscription-backed Codex source is text-only"));
    if (call.working.response_format)
      co_return std::unexpected(candidate_mode_error(
          "response-format", "codex-cli",
          "the subscription-backed Codex source returns plain text and does not expose provider-enforced schemas"));
    if (!parts_.codex)
      co_return std::unexpected(InferenceError(error::InferenceFailed{"no Codex CLI back-end is configured"}));
    std::string prompt;
    // A conversation or a tool list needs the back-end's own prompt form. A plain request is sent
    // as its prompt, preceded by the context under a heading when there is one.
    if (call.working.messages || call.has_tools) {
      prompt = parts_.codex->proposal_prompt(call.working, a.effective_context);
    } else {
      prompt = call.working.prompt;
      // Context that is missing, empty or only whitespace counts as blank and adds no heading. The
      // unsigned char parameter matters: std::isspace is undefined for negative values, which
      // bytes of non-ASCII text can be as plain char.
      const bool blank = !a.effective_context || std::all_of(a.effective_context->begin(), a.effective_context->end(),
                                                             [](unsigned char c) { return std::isspace(c) != 0; });
      if (!blank) prompt = "Context:\n" + *a.effective_context + "\n\nRequest:\n" + prompt;
    }
    const auto* codex = std::get_if<source::CodexCli>(&row.source);
    // The CLI model name comes from the row's source; if the row holds another source type, its id
    // is used instead.
    out = co_await parts_.codex->generate(std::move(prompt), codex ? codex->model : row.id);
  } else if (http_dispatched(kind)) {
    // Media and structured-output gates of the row's wire protocol (proprietary rows speak the
    // Responses protocol), before anything is built or sent.
    auto target = extract_remote_endpoint(row, *parts_.env);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const protocol::ProtocolHandler* handler = kind == SourceKind::Proprietary
                                                   ? &protocol::openai_responses_handler()
                                                   : &protocol::handler_for(target->protocol);
    {
      const std::span<const Message> messages =
          call.working.messages ? std::span<const Message>(*call.working.messages) : std::span<const Message>();
      std::optional<std::span<const ContentBlock>> images;
      if (call.working.images) images = std::span<const ContentBlock>(*call.working.images);
      if (auto refused = protocol::media_gate(*handler, messages, images))
        co_return std::unexpected(std::move(*refused));
      if (auto refused = protocol::response_format_gate(*handler, call.working.response_format))
        co_return std::unexpected(std::move(*refused));
      if (auto refused = protocol::tools_gate(*handler, call.working.tools))
        co_return std::unexpected(std::move(*refused));
    }
    if (!parts_.remote)
      co_return std::unexpected(InferenceError(error::InferenceFailed{"no remote back-end is configured"}));
    RemoteCall rc;
    // The remote call borrows the row and the working request. Both outlive it because the
    // generation is awaited below within this frame.
    rc.row = &row;
    rc.request = &call.working;
    rc.effective_context = a.effective_context;
    // An empty observer becomes a null pointer, so the back-end has one thing to test.
    rc.retry_observer = call.observers->retry ? &call.observers->retry : nullptr;
    rc.deadline = call.observers->remote_deadline;
    rc.handler = handler;
    rc.api_request = build_api_request(*handler, row, call.working, a.effective_context);
    // Moved last, after the handler has been chosen from the target's protocol.
    rc.endpoint = std::move(*target);
    out = co_await parts_.remote->generate(call.working.work_context, std::move(rc));
  } else if (kind == SourceKind::Local || kind == SourceKind::Mlx) {
    // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
    if (parts_.offload)
      out = co_await dispatch_worker(call, a);
    else
      out = co_await dispatch_in_process(call, a);
  } else {
    co_return std::unexpected(candidate_mode_error("generate", backend_label(row),
                                                   "this model source has no generation road on this platform"));
  }
  if (!out) co_return out;
  // Local models write their tool calls into the text.
  if (call.working.tools && out->tool_calls.empty() && !http_dispatched(kind) && kind != SourceKind::Delegated &&
      parts_.local) {
    // Runs for worker and in-process replies alike, and only when the request had tools and the
    // outcome brought no structured calls, so calls the back-end already separated are not
    // overwritten.
    auto [text, calls] = parts_.local->parse_tool_calls(out->text);
    out->text = std::move(text);
    out->tool_calls = std::move(calls);
  }
  co_return out;
}

Task<std::expected<GenerationOutcome, InferenceError>> InferenceEngine::dispatch_in_process(CallState& call,
                                                                                            Attempt& a) {
  const ModelSchema& row = *a.row;
  if (!a.reservation)
    co_return std::unexpected(InferenceError(error::InferenceFailed{"local dispatch missing admission reservation"}));
  // Loads or finds the backend under the reservation, before this coroutine takes the map's write
  // lock.
  if (auto r = co_await ensure_backend(row, *a.reservation); !r) co_return std::unexpected(std::move(r.error()));
  // Local generations of one engine run one at a time: the map's write lock is held throughout.
  auto write = co_await backends_lock_.write();
  // Looked up again under the lock, because the entry may have been removed between ensure_backend
  // and this point.
  auto it = backends_.find(row.id);
  if (it == backends_.end())
    co_return std::unexpected(
        InferenceError(error::InferenceFailed{"candle backend missing after ensure_backend for " + row.id}));
  auto backend = it->second;
  auto* local = parts_.local.get();
  // The request is flattened into one prompt through the local back-end's own chat template.
  auto flat =
      render_for_local_backend(call.working, [&](const GenerateRequest& r) { return local->render_chat_prompt(r); });
  co_return co_await local->generate(std::move(backend), std::move(flat), 32768);
}

Task<std::expected<GenerationOutcome, InferenceError>> InferenceEngine::dispatch_worker(CallState& call, Attempt& a) {
  const ModelSchema& row = *a.row;
  auto* offload = parts_.offload.get();
  if (!a.reservation)
    co_return std::unexpected(
        InferenceError(error::InferenceFailed{"local worker dispatch missing admission reservation"}));
  const auto allocation = offload->allocation_id(row.id);
  // Ties the reservation to the worker's allocation before the admission is prepared from it.
  // Without an id the reservation goes on unbound.
  if (allocation) a.reservation->bind_allocation_id(*allocation);
  auto admission = prepare_worker_admission(row, *a.reservation);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  GenerateRequest req = call.working;
  // The worker is asked for the catalogue id and not for the name the caller used, as the reply is
  // checked against that id below.
  req.model = a.catalogue_id;
  auto r = co_await offload->generate(std::move(req), std::move(*admission));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Turns the reservation into a lasting charge for the weights the worker reports. If the worker
  // exposes no allocation id, one derived from the model name stands in.
  const auto publish = [&](const std::string& model) {
    const auto alloc = offload->allocation_id(model);
    a.reservation->publish_resident_weights_as(alloc ? *alloc : worker_process_allocation_id(model),
                                               r->loaded_weight_bytes);
  };
  // The worker answered with another model, so its text is not used. If it loaded that model for
  // this request, the model is released again; if the release fails, its weights are charged, so
  // the memory they occupy stays on the books. A model that was already resident is left as it
  // was.
  if (r->served_model != a.catalogue_id) {
    if (!r->already_resident) {
      auto released = co_await offload->release(r->served_model);
      if (!released || !*released) publish(r->served_model);
    }
    co_return std::unexpected(InferenceError(error::InferenceFailed{
        "local worker acknowledged model '" + r->served_model + "' for requested '" + a.catalogue_id + "'"}));
  }
  // Only a fresh load is charged; a model that was already resident brought no new weights with
  // this request.
  if (!r->already_resident) publish(a.catalogue_id);
  co_return std::move(r->outcome);
}

// ----- Failure handling --------------------------------------------------------------------------

bool InferenceEngine::record_breaker(const std::string& id, const InferenceError& e) {
  // A plain function and not a coroutine, so the mutex cannot be held across a suspension.
  std::lock_guard lock(breakers_->mutex);
  record_breaker_failure(breakers_->registry, id, e);
  return true;
}

// First records the failure for the caller, the tracker and the breaker, then edits the remaining
// chain. The order of the edits counts: entries are dropped first, then deferred, and the
// promotion at the end chooses from what is left.
Task<void> InferenceEngine::handle_failure(CallState& call, Attempt& a, InferenceError e) {
  const std::string text = e.message();
  pipeline_log()->warn("model failed, trying next fallback immediately model={} error={} remaining={}", a.display_name,
                       gax_base::excerpt(text), call.remaining.size());
  record_auth_dead_lane(call.auth_dead_lane, a.display_name, e);
  record_route_credential_failure(call.route_failure, a.display_name, e, a.primary && call.model_named);
  record_fallback_from(call.fallbacks, a.display_name, e);
  {
    auto w = co_await tracker_lock_.write();
    record_dispatch_failure(tracker_, a.trace_id, e);
  }
  record_breaker(a.catalogue_id, e);
  co_await evict_backend(a.catalogue_id);

  if (const auto* g = e.get_if<error::GatewayUnconfigured>()) {
    const auto before = call.remaining.size();
    // Works on the id's prefix alone, without a registry lookup: for a namespace "ns/" it drops
    // "ns/one" and keeps "other/one".
    std::erase_if(call.remaining, [&](const std::string& id) { return id.starts_with(g->namespace_); });
    if (const auto dropped = before - call.remaining.size(); dropped > 0)
      pipeline_log()->info(
          "gateway has no upstream for this namespace; dropping its remaining candidates instead of replaying "
          "the same rejection namespace={} dropped={} remaining={}",
          g->namespace_, dropped, call.remaining.size());
  }
  if (chain_ending(e)) {
    const auto dropped = call.remaining.size();
    // With nothing left, the loop in generate_tracked_inner ends and returns this error as the
    // last one.
    call.remaining.clear();
    if (dropped > 0)
      pipeline_log()->info(
          "content refused for this request; ending the fallback chain rather than answering with a different "
          "model dropped={}",
          dropped);
  }
  if (const auto* ar = e.get_if<error::AccountRejected>()) {
    // The provider's candidates are moved to the end and not dropped, so they are still tried if
    // the others fail too.
    if (const auto moved = demote_provider(ar->provider, call.remaining, call.routing); moved > 0)
      pipeline_log()->info(
          "account-level rejection; deferring this provider's remaining candidates to the end of the chain "
          "provider={} demoted={} remaining={}",
          ar->provider, moved, call.remaining.size());
  }
  const std::string own = e.own_words();
  // Only the first candidate's transient failure changes the order. If provider P fails and P2,
  // P3, Q1 remain, with Q1 from another provider, the chain becomes Q1, P2, P3. When the other
  // provider is already in front, nothing moves.
  if (a.primary && !call.remaining.empty() && is_provider_transient(failure_status(e), own)) {
    const std::string provider = a.row ? a.row->provider : std::string();
    if (auto other = first_cross_provider(provider, call.remaining, call.routing);
        other && call.remaining.front() != *other) {
      auto it = std::find(call.remaining.begin(), call.remaining.end(), *other);
      call.remaining.erase(it);
      call.remaining.push_front(*other);
      pipeline_log()->info("transient provider error on primary; promoting cross-provider fallback promoted={}",
                           *other);
    }
  }
  // Must stay last: the steps above read the error and hold pointers into it.
  call.last_error = std::move(e);
}

// ----- Success -----------------------------------------------------------------------------------

Task<GenerateResult> InferenceEngine::assemble_success(CallState& call, Attempt& a, GenerationOutcome outcome) {
  // Measured from the start of the pass, not of this attempt, and held at 0 or above before the
  // cast, since a negative count would turn into a huge unsigned number.
  const auto latency = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - call.start).count()));
  TokenUsage booked;
  if (outcome.usage && !a.delegated_success) {
    booked = *outcome.usage;
  } else {
    // Without a usable report the tracker gets estimates: the prompt estimate from planning and
    // the reply's word count. They go to the tracker only; the caller's usage field carries
    // reported numbers or stays empty.
    booked.input_tokens = call.prompt_tokens;
    booked.output_tokens = word_count(outcome.text);
  }

  // The served row must belong to the catalogue the call was bound to; nothing is booked for a
  // success that fails this check.
  auto identity = bound_model_identity(*call.snapshot, call.exact_pin, a.catalogue_id);
  if (!identity) {
    {
      auto w = co_await tracker_lock_.write();
      // The reply exists but its row is not part of the bound catalogue, so the trace is closed
      // without blaming the model and the call ends with the error.
      tracker_.record_not_model_fault(a.trace_id, identity.error().message(), UnattributedReason::Unregistered);
    }
    co_return std::unexpected(std::move(identity.error()));
  }
  {
    auto w = co_await tracker_lock_.write();
    tracker_.record_complete_cached(a.trace_id, latency, booked.input_tokens, booked.output_tokens,
                                    booked.cache_read_input_tokens, booked.cache_write_input_tokens);
  }
  InferenceResult r;
  // A delegated success skips this block, so its breaker entry is untouched here and its boxes,
  // usage and first-token time stay unset in the result.
  if (!a.delegated_success) {
    {
      std::lock_guard lock(breakers_->mutex);
      breakers_->registry.record_success(a.catalogue_id);
    }
    // Comes after record_complete_cached, so the saved outcomes include this generation.
    co_await auto_save_outcomes();
    // The boxes are read from the text while the outcome still owns it; it is moved into the
    // result further down.
    r.boxes = parse_boxes(outcome.text);
    r.local_last_resort = report_local_last_resort_served(call.local_last_resort, a.candidate, a.catalogue_id);
    r.usage = outcome.usage;
    r.ttft_ms = outcome.ttft_ms;
  }
  // The generation's trace fields, once per served turn (token fields only with reported usage).
  if (pipeline_log()->should_log(spdlog::level::debug)) {
    // An absent number is logged as an empty field, which keeps "not reported" apart from a real
    // 0.
    const auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); };
    const auto& u = a.delegated_success ? std::optional<TokenUsage>() : outcome.usage;
    pipeline_log()->debug(
        "inference.generate model={} max_tokens={} prompt_tokens={} completion_tokens={} latency_ms={} ttft_ms={} "
        "gen_ai.operation.name=chat gen_ai.request.model={} gen_ai.response.model={} gen_ai.request.max_tokens={} "
        "gen_ai.request.temperature={} gen_ai.usage.input_tokens={} gen_ai.usage.output_tokens={}",
        a.display_name, call.working.params.max_tokens, opt(u ? std::optional(u->input_tokens) : std::nullopt),
        opt(u ? std::optional(u->output_tokens) : std::nullopt), latency,
        opt(a.delegated_success ? std::nullopt : outcome.ttft_ms), call.working.model.value_or(""), a.display_name,
        call.working.params.max_tokens, call.working.params.temperature,
        opt(u ? std::optional(u->input_tokens) : std::nullopt),
        opt(u ? std::optional(u->output_tokens) : std::nullopt));
  }
  r.text = std::move(outcome.text);
  r.tool_calls = std::move(outcome.tool_calls);
  r.thinking = std::move(outcome.thinking);
  r.provider_output_items = std::move(outcome.provider_output_items);
  // The caller reads this reason, with the text and tool calls, to decide whether the pass was
  // empty and needs a retry, and may overwrite it afterwards.
  r.finish_reason = std::move(outcome.finish_reason);
  r.latency_ms = latency;
  r.model_used = a.model_used;
  r.model_identity = std::move(*identity);
  // Lists the candidates that were skipped or failed before this one served, so the caller can see
  // why a different model answered.
  r.fallbacks = call.fallbacks;
  r.auth_dead_lane = call.auth_dead_lane;
  r.trace_id = a.trace_id;
  co_return r;
}

}  // namespace gax_inference

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif

// Proxies of the daemon's session-sync and execution-lease methods: each
// sends the caller's request unchanged and returns the whole reply.
#pragma once

#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_SYNC_PASS_PROXIES(X)                                                                                     \
  X(sync_append, "sync.append", call, "invalid sync.append request: {}", "serialize sync.append result: {}")         \
  X(sync_pump, "sync.pump", call, "invalid sync.pump request: {}", "serialize sync.pump result: {}")                 \
  X(sync_rebase, "sync.rebase", call, "invalid sync.rebase request: {}", "serialize sync.rebase result: {}")         \
  X(sync_resume, "sync.resume", call, "invalid sync.resume request: {}", "serialize sync.resume result: {}")         \
  X(sync_status, "sync.status", call, "invalid sync.status request: {}", "serialize sync.status result: {}")         \
  X(sync_checkpoint, "sync.checkpoint", call, "invalid sync.checkpoint request: {}",                                 \
    "serialize sync.checkpoint result: {}")                                                                          \
  X(sync_transcript, "sync.transcript", call, "invalid sync.transcript request: {}",                                 \
    "serialize sync.transcript result: {}")                                                                          \
  X(sync_fence_check, "sync.fence_check", call, "invalid sync.fence_check request: {}",                              \
    "serialize sync.fence_check result: {}")                                                                         \
  X(sync_record_turn, "sync.record_turn", call, "invalid sync.record_turn request: {}",                              \
    "serialize sync.record_turn result: {}")                                                                         \
  X(sync_record_intent, "sync.record_intent", call, "invalid sync.record_intent request: {}",                        \
    "serialize sync.record_intent result: {}")                                                                       \
  X(sync_assistant_action_get, "sync.assistant_action.get", call, "invalid sync.assistant_action.get request: {}",   \
    "serialize sync.assistant_action.get result: {}")                                                                \
  X(sync_assistant_action_put, "sync.assistant_action.put", call, "invalid sync.assistant_action.put request: {}",   \
    "serialize sync.assistant_action.put result: {}")                                                                \
  X(sync_assistant_checkpoint_get, "sync.assistant_checkpoint.get", call,                                            \
    "invalid sync.assistant_checkpoint.get request: {}", "serialize sync.assistant_checkpoint.get result: {}")       \
  X(sync_assistant_checkpoint_put, "sync.assistant_checkpoint.put", call,                                            \
    "invalid sync.assistant_checkpoint.put request: {}", "serialize sync.assistant_checkpoint.put result: {}")       \
  X(lease_acquire, "lease.acquire", call, "invalid lease.acquire request: {}", "serialize lease.acquire result: {}") \
  X(lease_renew, "lease.renew", call, "invalid lease.renew request: {}", "serialize lease.renew result: {}")         \
  X(lease_release, "lease.release", call, "invalid lease.release request: {}", "serialize lease.release result: {}") \
  X(lease_status, "lease.status", call, "invalid lease.status request: {}", "serialize lease.status result: {}")

namespace gax_daemon_client::proxy {

GAX_SYNC_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)

}  // namespace gax_daemon_client::proxy

// What every daemon method proxy has in common: how a row of a proxy table
// names its method, client path and texts, how the params are shaped, how a
// reply is decoded, and the three generic proxies whose method name comes
// from the caller.
//
// A proxy holds no state, caches nothing and never retries; its one effect is
// one daemon call. Every failure is a human-readable text: the proxy's own
// (a request that is not JSON, a reply of the wrong shape) or the client's,
// passed on unchanged.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_daemon_client/client.hpp"

namespace gax_daemon_client::proxy {

using Client = std::shared_ptr<DaemonClient>;
template <class T>
using Outcome = std::expected<T, std::string>;
// A proxy: one asynchronous daemon call with its result or its failure text.
template <class T>
using Proxy = Task<Outcome<T>>;
using Texts = std::vector<std::string>;

// The client entry a row sends through.
enum class Path {
  call,             // DaemonClient::call on the client's own connection
  host_management,  // DaemonClient::call_host_management (operator authority)
  call_json,        // call_json: JSON text in, JSON text out, its own texts
};

// One row of a proxy table. Texts hold "{}" placeholders: a request fault
// holds the JSON reader's error, a reply fault the writer's error, a decode
// fault the size of the daemon's result ("a reply of 9 bytes"), never any of
// its text: a result may carry credentials. An empty text means the row has
// none of that kind.
struct Row {
  std::string_view method;
  Path path = Path::call;
  std::string_view request_fault = {};
  std::string_view reply_fault = {};
  std::string_view decode_fault = {};
};

// Params sent in place of an absent optional request.
enum class Fixed { null, empty_object };

// `text` with each "{}" replaced by the next argument, in order.
std::string fill(std::string_view text, std::string_view a);
std::string fill(std::string_view text, std::string_view a, std::string_view b);
// How an error tells a daemon result: "a reply of N bytes", N the size of its compact JSON text.
// A result may carry credentials, so no error or log line quotes any part of it.
std::string reply_size(std::string_view result_json);
std::string reply_size(const Json& result);
// The row's decode-fault text for a result of the wrong shape: the result's size.
std::string decode_fault(const Row& row, const Json& result);

// --- request shapes -------------------------------------------------------------------------

// Parses one JSON value (white space around it allowed), or fails with the
// row's request-fault text.
Outcome<Json> parse_request(const Row& row, std::string_view text);
// Same, with a text of its own ("invalid events JSON: {}").
Outcome<Json> parse_json_arg(std::string_view fault, std::string_view text);

// A number for params: finite doubles as numbers, NaN and infinities as null.
Json number_or_null(double d);
// A JSON array of strings in the given order.
Json string_array(const Texts& texts);

// Sends `params` through the row's client path; the client's failure text passes unchanged.
Task<Outcome<Json>> send(const Client& client, const Row& row, Json params);

// Reads a daemon result into a proxy's result, or fails with a text of the row's.
template <class T>
using Decoder = Outcome<T> (*)(const Row& row, const Json& result);
// Sends `params` through the row's client path and reads the reply with
// `decode`. `row` must outlive the call (the rows of the tables are static).
// One coroutine per result type serves every proxy of that type: they are
// instantiated once, in frame.cpp.
template <class T>
Proxy<T> decoded(Client client, const Row& row, Json params, Decoder<T> decode);
extern template Proxy<std::string> decoded(Client, const Row&, Json, Decoder<std::string>);
extern template Proxy<std::optional<std::string>> decoded(Client, const Row&, Json,
                                                          Decoder<std::optional<std::string>>);
extern template Proxy<bool> decoded(Client, const Row&, Json, Decoder<bool>);
extern template Proxy<std::uint64_t> decoded(Client, const Row&, Json, Decoder<std::uint64_t>);
extern template Proxy<Texts> decoded(Client, const Row&, Json, Decoder<Texts>);
extern template Proxy<void> decoded(Client, const Row&, Json, Decoder<void>);

// --- reply decoders -------------------------------------------------------------------------

// The whole reply as compact JSON text (members in key order; "null" for null).
Outcome<std::string> whole_reply(const Row& row, const Json& result);
// No value for a null reply, else the whole reply.
Outcome<std::optional<std::string>> optional_reply(const Row& row, const Json& result);
// The reply's `member` as JSON text; "[]" when the reply is not an object holding it.
std::string member_reply(const Json& result, std::string_view member);
// The reply's boolean `member`, or the row's decode fault.
Outcome<bool> flag_member(const Row& row, const Json& result, std::string_view member);
// The reply itself as a JSON integer in 0..2^64-1 (no fraction, no exponent,
// not negative), or the row's decode fault. The full 64-bit value is kept.
Outcome<std::uint64_t> strict_count(const Row& row, const Json& result);
// The reply's `member` as such an integer; absent or of another form, the row's decode fault.
Outcome<std::uint64_t> strict_count_member(const Row& row, const Json& result, std::string_view member);
// The reply's `member` as such an integer; 0 when it is absent or of another form.
std::uint64_t lenient_count_member(const Json& result, std::string_view member);
// The reply as an array of strings, or the row's decode fault holding the reader's error (no
// part of the value) and the result's size.
Outcome<Texts> string_list(const Row& row, const Json& result);

// --- shared runners ---------------------------------------------------------------------------

// Request pass-through: the caller's JSON text, parsed, is the params; the
// whole reply comes back as text. `blank_is_empty` sends {} for a request of
// Unicode white space alone.
Proxy<std::string> pass_through(Client client, const Row& row, std::string request, bool blank_is_empty = false);
// The optional form: no text sends the fixed params.
Proxy<std::string> optional_pass_through(Client client, const Row& row, std::optional<std::string> request,
                                         Fixed absent);
// Fixed params, whole reply.
Proxy<std::string> fixed(Client client, const Row& row, Fixed params);
// Built params, whole reply.
Proxy<std::string> with_params(Client client, const Row& row, Json params);
// Built params, reply discarded.
Proxy<void> discard(Client client, const Row& row, Json params);
// call_json with the row's method.
Proxy<std::string> json_call(Client client, const Row& row, std::string params_json);

// --- generic proxies (method named by the caller) ---------------------------------------------

// Host registry reads over the client's own connection.
Proxy<std::string> proxy_host_call(Client client, std::string method, Json params);
// Model-management reads over the client's own connection.
Proxy<std::string> proxy_model_management_call(Client client, std::string method, Json params);
// Model-management changes, sent with host-management authority.
Proxy<std::string> proxy_model_management_mutation(Client client, std::string method, Json params);

}  // namespace gax_daemon_client::proxy

// Table rows that make a whole proxy each. A family header lists its rows in
// an X-macro; these expand a row into the proxy's declaration (headers) or
// definition (sources). Every proxy of a row kind has the same signature, so
// tests walk the same tables.
//
//   pass-through row: (name, "method", path, "request fault", "reply fault")
//     proxy_<name>(client, request_json) -> JSON text
//   blank-as-empty pass-through row: the same, a blank request sends {}
//   fixed-params row: (name, "method", path, Fixed::null | Fixed::empty_object, "reply fault")
//     proxy_<name>(client) -> JSON text
//   call_json row: (name, "method")
//     proxy_<name>(client, params_json) -> JSON text
#define GAX_PROXY_DECLARE_PASS(name, method, path, request_fault, reply_fault)                           \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client, \
                                                              std::string request_json);
#define GAX_PROXY_DEFINE_PASS(name, method, path, request_fault, reply_fault)                            \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client, \
                                                              std::string request_json) {                \
    static constexpr ::gax_daemon_client::proxy::Row row{method, ::gax_daemon_client::proxy::Path::path, \
                                                         request_fault, reply_fault};                    \
    return ::gax_daemon_client::proxy::pass_through(std::move(client), row, std::move(request_json));    \
  }
#define GAX_PROXY_DEFINE_PASS_BLANK(name, method, path, request_fault, reply_fault)                         \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client,    \
                                                              std::string request_json) {                   \
    static constexpr ::gax_daemon_client::proxy::Row row{method, ::gax_daemon_client::proxy::Path::path,    \
                                                         request_fault, reply_fault};                       \
    return ::gax_daemon_client::proxy::pass_through(std::move(client), row, std::move(request_json), true); \
  }
#define GAX_PROXY_DECLARE_FIXED(name, method, path, params, reply_fault) \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client);
#define GAX_PROXY_DEFINE_FIXED(name, method, path, params, reply_fault)                                          \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client) {       \
    static constexpr ::gax_daemon_client::proxy::Row row{                                                        \
        method, ::gax_daemon_client::proxy::Path::path, {}, reply_fault};                                        \
    return ::gax_daemon_client::proxy::fixed(std::move(client), row, ::gax_daemon_client::proxy::Fixed::params); \
  }
#define GAX_PROXY_DECLARE_JSON(name, method)                                                             \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client, \
                                                              std::string params_json);
#define GAX_PROXY_DEFINE_JSON(name, method)                                                                    \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client,       \
                                                              std::string params_json) {                       \
    static constexpr ::gax_daemon_client::proxy::Row row{method, ::gax_daemon_client::proxy::Path::call_json}; \
    return ::gax_daemon_client::proxy::json_call(std::move(client), row, std::move(params_json));              \
  }

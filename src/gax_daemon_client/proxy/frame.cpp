#include "gax_daemon_client/proxy/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <cmath>

#include "gax_daemon_client/internal/proxy_params.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_http/client.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client::proxy {
namespace {

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

std::string fill(std::string_view text, std::string_view a) {
  std::string out;
  auto at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  out.reserve(text.size() + a.size());
  out.append(text.substr(0, at)).append(a).append(text.substr(at + 2));
  return out;
}

std::string fill(std::string_view text, std::string_view a, std::string_view b) {
  auto at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  std::string head(text.substr(0, at));
  head.append(a);
  return head + fill(text.substr(at + 2), b);
}

std::string reply_size(std::string_view result_json) { return gax_http::reply_size_text(result_json.size()); }
std::string reply_size(const Json& result) { return reply_size(gax_json::write(result)); }

std::string decode_fault(const Row& row, const Json& result) { return fill(row.decode_fault, reply_size(result)); }

Outcome<Json> parse_json_arg(std::string_view fault, std::string_view text) {
  auto v = gax_json::parse(text);
  if (!v) return std::unexpected(fill(fault, v.error().message()));
  return std::move(*v);
}

Outcome<Json> parse_request(const Row& row, std::string_view text) { return parse_json_arg(row.request_fault, text); }

Json number_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

Json string_array(const Texts& texts) {
  boost::json::array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

Task<Outcome<Json>> send(const Client& client, const Row& row, Json params) {
  std::string method(row.method);
  if (row.path == Path::host_management)
    co_return co_await client->call_host_management(std::move(method), std::move(params));
  co_return co_await client->call(std::move(method), std::move(params));
}

// The writer renders every JSON value (non-finite numbers cannot come off the
// wire), so a reply-fault text is never produced here; rows keep theirs so
// that each proxy's texts stay in one place.
Outcome<std::string> whole_reply(const Row&, const Json& result) { return gax_json::write(result); }

Outcome<std::optional<std::string>> optional_reply(const Row& row, const Json& result) {
  if (result.is_null()) return std::optional<std::string>();
  auto t = whole_reply(row, result);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::string member_reply(const Json& result, std::string_view member) {
  const auto* m = gax_json::member(result, member);
  return m ? gax_json::write(*m) : std::string("[]");
}

Outcome<bool> flag_member(const Row& row, const Json& result, std::string_view member) {
  const auto* m = gax_json::member(result, member);
  if (m && m->is_bool()) return m->get_bool();
  return std::unexpected(decode_fault(row, result));
}

Outcome<std::uint64_t> strict_count(const Row& row, const Json& result) {
  if (auto n = as_u64(result)) return *n;
  return std::unexpected(decode_fault(row, result));
}

Outcome<std::uint64_t> strict_count_member(const Row& row, const Json& result, std::string_view member) {
  const auto* m = gax_json::member(result, member);
  if (auto n = m ? as_u64(*m) : std::nullopt) return *n;
  return std::unexpected(decode_fault(row, result));
}

std::uint64_t lenient_count_member(const Json& result, std::string_view member) {
  const auto* m = gax_json::member(result, member);
  return m ? as_u64(*m).value_or(0) : 0;
}

Outcome<Texts> string_list(const Row& row, const Json& result) {
  auto list = gax_json::from_value<Texts>(result);
  if (!list) return std::unexpected(fill(row.decode_fault, list.error().peer_message() + ", " + reply_size(result)));
  return std::move(*list);
}

template <class T>
Proxy<T> decoded(Client client, const Row& row, Json params, Decoder<T> decode) {
  auto r = co_await send(client, row, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return decode(row, *r);
}
template Proxy<std::string> decoded(Client, const Row&, Json, Decoder<std::string>);
template Proxy<std::optional<std::string>> decoded(Client, const Row&, Json, Decoder<std::optional<std::string>>);
template Proxy<bool> decoded(Client, const Row&, Json, Decoder<bool>);
template Proxy<std::uint64_t> decoded(Client, const Row&, Json, Decoder<std::uint64_t>);
template Proxy<Texts> decoded(Client, const Row&, Json, Decoder<Texts>);
template Proxy<void> decoded(Client, const Row&, Json, Decoder<void>);

// The request is parsed when the proxy runs, not when it is made: a caller
// that makes it with the interpreter's lock held parses nothing under it.
Proxy<std::string> pass_through(Client client, const Row& row, std::string request, bool blank_is_empty) {
  Json params = boost::json::object();
  bool blank = blank_is_empty && text::valid_utf8(request) && text::trim(request).empty();
  if (!blank) {
    auto parsed = parse_request(row, request);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    params = std::move(*parsed);
  }
  co_return co_await with_params(std::move(client), row, std::move(params));
}

Proxy<std::string> optional_pass_through(Client client, const Row& row, std::optional<std::string> request,
                                         Fixed absent) {
  if (request) return pass_through(std::move(client), row, std::move(*request));
  return fixed(std::move(client), row, absent);
}

Proxy<std::string> fixed(Client client, const Row& row, Fixed params) {
  Json p = params == Fixed::null ? Json(nullptr) : Json(boost::json::object());
  return with_params(std::move(client), row, std::move(p));
}

Proxy<std::string> with_params(Client client, const Row& row, Json params) {
  return decoded(std::move(client), row, std::move(params), whole_reply);
}

namespace {
Outcome<void> nothing(const Row&, const Json&) { return {}; }
}  // namespace

Proxy<void> discard(Client client, const Row& row, Json params) {
  return decoded(std::move(client), row, std::move(params), nothing);
}

Proxy<std::string> json_call(Client client, const Row& row, std::string params_json) {
  return call_json(std::move(client), std::string(row.method), std::move(params_json));
}

namespace {

Proxy<std::string> generic(Client client, std::string method, Json params, Path path) {
  Row row{method, path, {}, "serialize {} result: {}"};
  auto r = co_await send(client, row, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return whole_reply(row, *r);
}

}  // namespace

Proxy<std::string> proxy_host_call(Client client, std::string method, Json params) {
  return generic(std::move(client), std::move(method), std::move(params), Path::call);
}
Proxy<std::string> proxy_model_management_call(Client client, std::string method, Json params) {
  return generic(std::move(client), std::move(method), std::move(params), Path::call);
}
Proxy<std::string> proxy_model_management_mutation(Client client, std::string method, Json params) {
  return generic(std::move(client), std::move(method), std::move(params), Path::host_management);
}

}  // namespace gax_daemon_client::proxy

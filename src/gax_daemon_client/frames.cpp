#include "gax_daemon_client/frames.hpp"

#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

// The error member of a reply frame is read straight into the call error it becomes.
GAX_JSON_RECORD(gax_daemon_client::DaemonRpcError, "JsonRpcErrorPayload",
                gax_json::field("code", &gax_daemon_client::DaemonRpcError::code),
                gax_json::field("message", &gax_daemon_client::DaemonRpcError::message),
                gax_json::field("data", &gax_daemon_client::DaemonRpcError::data))

GAX_JSON_RECORD(gax_daemon_client::IncomingFrame, "IncomingFrame",
                gax_json::field("id", &gax_daemon_client::IncomingFrame::id),
                gax_json::field("method", &gax_daemon_client::IncomingFrame::method),
                gax_json::field("params", &gax_daemon_client::IncomingFrame::params),
                gax_json::field("result", &gax_daemon_client::IncomingFrame::result),
                gax_json::field("error", &gax_daemon_client::IncomingFrame::error))

namespace gax_daemon_client {

std::expected<IncomingFrame, std::string> parse_incoming_frame(std::string_view text) {
  auto r = gax_json::from_str<IncomingFrame>(text);
  if (r) return std::move(*r);
  // The mended text goes through the same record reader, so a frame keeps every rule of the strict
  // one (a repeated member, a malformed error) and only its text is mended.
  // Its error is the one that stops the reading of the mended text.
  if (auto mended = gax_json::mend_peer_text(text)) {
    auto m = gax_json::from_str<IncomingFrame>(*mended);
    if (!m) return std::unexpected(m.error().peer_message());
    m->mended = true;
    return std::move(*m);
  }
  return std::unexpected(r.error().peer_message());
}

namespace {
enum Key : std::size_t { kId, kMethod, kResult, kError };
}  // namespace

gax_json::TopLevelScan frame_address_scan() {
  return gax_json::TopLevelScan({"id", "method", "result", "error"}, {"jsonrpc", "2.0"});
}

std::optional<FrameAddress> frame_address(const gax_json::TopLevelScan& scan) {
  using Seen = gax_json::TopLevelScan::Member::Seen;
  using Kind = gax_json::TopLevelScan::Member::Kind;
  const auto id = scan.integer(kId);
  if (!id || *id < 0) return std::nullopt;
  const auto method = scan.member(kMethod);
  const auto result = scan.member(kResult), error = scan.member(kError);
  const bool null_method =
      method.seen == Seen::once && method.kind == Kind::scalar && method.ended && method.scalar == "null";
  const bool request_method = method.seen == Seen::once && method.kind == Kind::string;
  const bool answer_certain = result.seen == Seen::once || error.seen == Seen::once;
  const auto to = [&](bool request) { return FrameAddress{static_cast<std::uint64_t>(*id), request}; };
  if (!scan.may_hide()) {
    // Every reading is the text as read.
    const bool answer = result.seen != Seen::none || error.seen != Seen::none;
    if (request_method && !answer) return to(true);
    if ((method.seen == Seen::none || null_method) && answer) return to(false);
    return std::nullopt;
  }
  // Some reading may hold a member the text as read does not, or not one it does: only what is
  // certain decides. A certain method makes every reading a request (or neither), never a reply;
  // a certain result or error makes every reading a reply (or neither), never a request.
  if (request_method && !answer_certain) return to(true);
  if (answer_certain && (method.seen != Seen::once || null_method)) return to(false);
  return std::nullopt;
}

std::optional<FrameAddress> frame_address(std::string_view text) {
  auto scan = frame_address_scan();
  scan.feed(text);
  return frame_address(scan);
}

std::optional<std::uint64_t> numeric_id(const boost::json::value& id) {
  if (id.is_uint64()) return id.get_uint64();
  if (id.is_int64() && id.get_int64() >= 0) return static_cast<std::uint64_t>(id.get_int64());
  return std::nullopt;
}

namespace {
void append_string(std::string& out, std::string_view s) { gax_json::Writer::write_escaped(out, s); }
}  // namespace

std::string request_frame(std::uint64_t id, std::string_view method, const boost::json::value& params) {
  std::string out;
  out.reserve(64 + method.size());
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"jsonrpc\":\"2.0\",\"method\":";
  append_string(out, method);
  out += ",\"params\":";
  gax_json::write(out, params);
  out += '}';
  return out;
}

std::string notification_frame(std::string_view method, const boost::json::value& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  append_string(out, method);
  out += ",\"params\":";
  gax_json::write(out, params);
  out += '}';
  return out;
}

std::string result_frame(const boost::json::value& id, const boost::json::value& result) {
  std::string out = "{\"id\":";
  gax_json::write(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  gax_json::write(out, result);
  out += '}';
  return out;
}

std::string error_frame(const boost::json::value& id, std::int64_t code, std::string_view message,
                        const boost::json::value* data) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(code);
  if (data) {
    out += ",\"data\":";
    gax_json::write(out, *data);
  }
  out += ",\"message\":";
  append_string(out, message);
  out += "},\"id\":";
  gax_json::write(out, id);
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

}  // namespace gax_daemon_client

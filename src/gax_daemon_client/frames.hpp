// JSON-RPC 2.0 frames of the daemon link: reading incoming frames and writing
// outgoing ones (compact, object members in key order at every depth). Public for the
// fuzz harness of the frame reader; the client's own users need none of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "gax_daemon_client/errors.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace gax_daemon_client {

// Every text frame of the daemon. A member given as null counts as absent;
// other members are ignored; a repeated member makes the frame unreadable.
struct IncomingFrame {
  std::optional<boost::json::value> id;
  std::optional<std::string> method;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> result;
  std::optional<DaemonRpcError> error;  // its data absent when missing or null
  // Read from mended text (not a member of the frame): the daemon relays outside text (pages,
  // search results, model output), which may hold lone surrogate escapes or bytes that are not UTF-8.
  bool mended = false;
};

// The frame, read as written or else from its mended text (gax_json::mend_peer_text), or the
// reader's error message for the text it read last, which quotes nothing of the frame
// (gax_json::Error::peer_message): a frame may carry a secret.
std::expected<IncomingFrame, std::string> parse_incoming_frame(std::string_view text);

// Whom a frame that cannot be read (or is too large to keep) is for, where its text says so for
// certain (gax_json::TopLevelScan, with "jsonrpc":"2.0" as the writer's constant): its top-level
// "id" seen once as a whole number that ends where a member ends, and either a top-level "method"
// seen once as a string and no "result" or "error" (a daemon request, its id one of the daemon's),
// or no "method" (or a null one seen once) and a "result" or "error" (a reply to a call of ours)
// that is certain or beside which no reading can hide a method. So a frame never fails a call of
// ours, nor is a daemon request answered, where another reading of it would be the other kind.
// Anything else says nothing for certain.
struct FrameAddress {
  std::uint64_t id = 0;
  bool request = false;
};
// The scan that frame_address reads, to be fed a frame's text in pieces.
gax_json::TopLevelScan frame_address_scan();
std::optional<FrameAddress> frame_address(const gax_json::TopLevelScan& scan);
std::optional<FrameAddress> frame_address(std::string_view text);

// The id as an unsigned 64-bit integer when it is a JSON integer in that range.
std::optional<std::uint64_t> numeric_id(const boost::json::value& id);

// {"id":..,"jsonrpc":"2.0","method":..,"params":..}
std::string request_frame(std::uint64_t id, std::string_view method, const boost::json::value& params);
// {"jsonrpc":"2.0","method":..,"params":..}
std::string notification_frame(std::string_view method, const boost::json::value& params);
// {"id":..,"jsonrpc":"2.0","result":..}
std::string result_frame(const boost::json::value& id, const boost::json::value& result);
// {"error":{"code":..,["data":..,]"message":..},"id":..,"jsonrpc":"2.0"}
std::string error_frame(const boost::json::value& id, std::int64_t code, std::string_view message,
                        const boost::json::value* data);

}  // namespace gax_daemon_client

GAX_JSON_DECLARE(gax_daemon_client::DaemonRpcError)
GAX_JSON_DECLARE(gax_daemon_client::IncomingFrame)

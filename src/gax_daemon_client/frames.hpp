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
// reader's error message for the text it read last.
std::expected<IncomingFrame, std::string> parse_incoming_frame(std::string_view text);

// The call a frame that cannot be read answers, found by a scan of its text for the top-level
// "id" (gax_json::top_level_integer): none when it has none that is a whole number, or when it is a
// daemon request (its top-level "method" is not null), whose id is not one of ours.
std::optional<std::uint64_t> unreadable_reply_id(std::string_view text);
// The id of a daemon request that cannot be read (its top-level "method" is not null and its
// top-level "id" a whole number), which is answered with an error rather than left waiting.
std::optional<std::uint64_t> unreadable_request_id(std::string_view text);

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

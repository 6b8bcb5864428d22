// A stream's error events as the back-ends tell them (gax_inference::stream_event_failure), for the
// harnesses of the stream readers: each event of each shape the readers know carries a secret of
// the call planted in its code and message fields, and what the back-end tells of it must show that
// secret in no form it could be echoed in, hold no control character, and keep the service's
// message within its bound after the mark, alone, so that no verdict reads it. The status the
// failure carries is an error's (400 to 599), the event's own or its codes' in the protocol's
// table, whatever the messages say; and a whole reply of that status with the event's data as its
// body gives its verdicts that same status (stream_whole_agree).
#pragma once

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_base/unicode.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/protocol/stream.hpp"

#include "planted_secret.hpp"

namespace fuzz {

// Every error among `events` as the back-end of `table`'s protocol tells it, checked.
inline void check_stream_errors(const std::vector<gax_inference::stream::StreamEvent>& events,
                                std::span<const std::string_view> secrets, gax_inference::ServiceCodes table) {
  const auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  namespace gi = gax_inference;
  for (const auto& ev : events) {
    const auto* err = std::get_if<gi::stream::Error>(&ev);
    if (!err) continue;
    const gi::InferenceError e = gi::stream_event_failure("p", "p stream error: ", *err, secrets, table);
    const auto status = e.status();
    if (status) check(*status >= 400 && *status <= 599);
    {
      // Other words around the same codes: the same case and status.
      gi::stream::Error other = *err;
      other.message = err->message.empty() ? std::string() : std::string("other words");
      if (err->service) {
        gax_http::ErrorFields fields = *err->service;
        if (fields.message) fields.message = "API returned 429: rate_limit_exceeded RESOURCE_EXHAUSTED 401";
        other.service = std::move(fields);
      }
      const gi::InferenceError again = gi::stream_event_failure("p", "p stream error: ", other, secrets, table);
      check(again.status() == status && again.is<gi::error::ContentRefused>() == e.is<gi::error::ContentRefused>());
    }
    const std::string text = e.message();
    for (auto s : secrets) check(!shows_secret(text, s));
    check(gax_base::is_valid_utf8(text));
    for (unsigned char c : text) check(c >= 0x20 && c != 0x7F);
    const auto* f = e.get_if<gi::error::InferenceFailed>();
    if (!f || !err->service) continue;
    const auto shown = gax_http::shown_service_error(*err->service, secrets);
    const std::string message = shown ? shown->message : std::string();
    if (message.empty()) {
      check(f->said_at == gi::kNoServiceWords);
    } else {
      check(chars(message) <= gax_http::kMaxErrorField);
      // The message ends the text, or stands in the parentheses that end it.
      check(f->said_at <= f->text.size() && f->text.compare(f->said_at, message.size(), message) == 0);
      check(f->text.size() - f->said_at - message.size() <= (err->message.empty() ? 0u : 1u));
    }
  }
}

// Whether every error among `events` (read from `data`) carries, when it carries one, the status a
// whole reply of that status and body gives its verdicts: the stream and the whole reply read one
// failure by one rule. The status a stream's event tells stands for the whole reply's status.
inline bool stream_whole_agree(const std::vector<gax_inference::stream::StreamEvent>& events, std::string_view data,
                               std::span<const std::string_view> secrets, gax_inference::ServiceCodes table) {
  namespace gi = gax_inference;
  for (const auto& ev : events) {
    const auto* err = std::get_if<gi::stream::Error>(&ev);
    if (!err) continue;
    const auto status = gi::stream_event_failure("p", "p stream error: ", *err, secrets, table).status();
    if (status && gi::read_failed_reply(*status, data, table, secrets).status != *status) return false;
  }
  return true;
}

// An error event of each documented shape, `field` (the inside of a JSON string) in its code and
// message: event name and data.
struct ErrorEvent {
  std::string event, data;
};
inline std::vector<ErrorEvent> error_events(const std::string& field) {
  return {
      {"", R"({"error":{"type":"t","code":")" + field + R"(","message":")" + field + R"("}})"},
      {"error", R"({"type":"error","code":")" + field + R"(","message":")" + field + R"(","param":null})"},
      {"response.failed",
       R"({"response":{"status":"failed","error":{"code":")" + field + R"(","message":")" + field + R"("}}})"},
      {"error", R"({"type":"error","error":{"type":")" + field + R"(","message":")" + field + R"("}})"},
      {"", R"({"error":{"code":503,"status":")" + field + R"(","message":")" + field + R"("}})"},
      // The status as the code, a number or its text (Azure, the local servers), a local server's
      // error object at the top of the event, and Azure's own code.
      {"", R"({"error":{"code":429,"type":")" + field + R"(","message":")" + field + R"("}})"},
      {"", R"({"error":{"code":"500","type":"invalid_request_error","message":")" + field + R"("}})"},
      {"", R"({"object":"error","message":")" + field + R"(","type":")" + field + R"(","param":null,"code":400})"},
      {"", R"({"error":{"code":"DeploymentNotFound","message":")" + field + R"("}})"},
  };
}

}  // namespace fuzz

// Rows paid for by a ChatGPT subscription: a Responses-style request to the ChatGPT back-end API with
// the stored Codex sign-in's access token and account id (renewed before it expires), the event
// stream read whole and folded into one reply. A refused token is renewed once (under the
// cross-process refresh lock) and the request repeated; 5xx answers and a 429 that names no usage
// limit are retried twice. Secrets of the request never appear in a text it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/engine/responses_wire.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_json/value.hpp"

namespace gax_http {
class Client;
}
namespace gax_auth {
class CodexCredentials;
}
namespace gax_base {
class Clock;
}

namespace gax_inference {

std::vector<std::pair<std::string, std::string>> codex_headers(std::string_view access_token,
                                                               std::string_view account_id);

struct CodexUrlAndBody {
  std::string url;
  gax_json::Value body;
};
// `default_base`: the ChatGPT back-end API, used when the row's endpoint is blank.
std::expected<CodexUrlAndBody, InferenceError> codex_url_and_body(const ModelSchema& row,
                                                                  const protocol::ApiRequest& request,
                                                                  std::string_view default_base);

InferenceError codex_signed_out_error(const std::string& model, std::string_view detail);

struct CodexRemoteSettings {
  std::string default_base = "https://chatgpt.com/backend-api";
  // The bound of each phase of a send: until the reply's head arrives, then reading its body.
  std::chrono::milliseconds phase_timeout{std::chrono::seconds(300)};
  // The wait before the n-th retry is n times this.
  std::chrono::milliseconds retry_unit{std::chrono::seconds(3)};
  // Told when a phase of a send starts.
  PhaseObserver phase_observer;
  // Renew a stored token this long before it expires.
  std::chrono::seconds refresh_ahead{300};
};

class CodexRemote {
 public:
  // The phases of a send and the waits between retries are measured on `clock`.
  CodexRemote(std::shared_ptr<const gax_http::Client> client, std::shared_ptr<gax_auth::CodexCredentials> credentials,
              std::shared_ptr<gax_base::Clock> clock, CodexRemoteSettings settings = {});

  Task<std::expected<protocol::ApiResponse, InferenceError>> request(
      const ModelSchema& row, protocol::ApiRequest request, const RetryObserver* observer,
      std::shared_ptr<const RemoteDeadlineCell> deadline = {});

 private:
  std::shared_ptr<const gax_http::Client> client_;
  std::shared_ptr<gax_auth::CodexCredentials> credentials_;
  std::shared_ptr<gax_base::Clock> clock_;
  CodexRemoteSettings settings_;
};

}  // namespace gax_inference

#include "gax_daemon_client/host_call.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/internal/endpoint.hpp"

namespace gax_daemon_client {

Task<std::expected<Json, std::string>> call_with_local_host_authority(std::shared_ptr<DaemonClient> client,
                                                                      std::string method, Json params) {
  auto token = auth_token::read_host(client->env());
  if (!token) co_return std::unexpected("read host-management token: " + token.error().message());
  if (token->has_value()) {
    auto r = co_await client->call_host_management(std::move(method), std::move(params));
    co_return r;
  }
  auto r = co_await client->call(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(auth_token::with_missing_host_token_remediation(r.error(), client->env()));
  co_return r;
}

}  // namespace gax_daemon_client

// Names of peers and supervised agents.
#pragma once

#include <string_view>

namespace gax_peers {
inline namespace types {

// 1 to 128 of [A-Za-z0-9._-], not starting with '-' or '.', without "..".
bool is_valid_peer_name(std::string_view name);

}  // namespace types
}  // namespace gax_peers

#pragma once

namespace gax_supervisor::detail {
extern const char* const kMethodInventoryJson;
}  // namespace gax_supervisor::detail

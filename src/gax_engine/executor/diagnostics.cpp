#include "gax_engine/executor/internal/diagnostics.hpp"

#include <fmt/format.h>
#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"

namespace gax_engine::executor::diagnostics {
namespace {

// Made only once INFO could be written: a run that logs nothing sets up no logger.
gax_base::LazyLogger& logger() {
  static gax_base::LazyLogger target(gax_base::log_target::engine_executor);
  return target;
}

}  // namespace

bool info_enabled() { return logger().enabled(spdlog::level::info); }

LogSpan open_span(const LogSpan* parent, std::string_view name, std::string_view fields) {
  LogSpan span;
  if (parent != nullptr && parent->active()) {
    span.context = parent->context;
    span.context += ':';
  }
  span.context += name;
  span.context += '{';
  span.context += fields;
  span.context += '}';
  return span;
}

void record(const LogSpan& span, std::string_view message) {
  if (!span.active()) return;
  logger().get().info("{}: {}", span.context, message);
}

std::string field(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ' ' || c == '{' || c == '}' || c == '=') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace gax_engine::executor::diagnostics

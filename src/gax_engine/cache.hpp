// The result cache of one runtime: outputs of successful one-shot tool calls, kept per tool for the
// lifetime its schema declares, in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_async/runtime.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::cache {

// "{tool}:{hash}" of the parameters (a JSON object with members in key order).
std::string cache_key(std::string_view tool, const gax_json::Value& params);

class ResultCache {
 public:
  static std::shared_ptr<ResultCache> create();
  virtual ~ResultCache() = default;

  // Sets or replaces the tool's lifetime; enables caching for it.
  virtual gax_async::Task<void> enable_caching(std::string tool, std::uint64_t ttl_secs) = 0;
  // A live entry for exactly these parameters, or nothing (expired entries are removed).
  virtual gax_async::Task<std::optional<gax_json::Value>> get(std::string tool, gax_json::Value params) = 0;
  // Stores the output when the tool has a lifetime.
  virtual gax_async::Task<void> put(std::string tool, gax_json::Value params, gax_json::Value output) = 0;
};

}  // namespace gax_engine::cache

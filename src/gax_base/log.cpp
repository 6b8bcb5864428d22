#include "gax_base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace gax_base {

const std::shared_ptr<spdlog::sinks::sink>& stderr_sink() {
  // Logs go to standard error: standard output belongs to the host program.
  static const std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  return sink;
}

namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether `logger` has handed out a logger yet (then LazyLogger makes its own too: a host or test
// may have set that one's level).
std::atomic<bool> g_made{false};
// Whether load_env_levels gave a logger a level of its own.
std::atomic<bool> g_named_levels{false};

}  // namespace

std::shared_ptr<spdlog::logger> logger(LogTarget target_name) {
  const std::string target(target_name.name());
  std::lock_guard lock(factory_mutex());
  g_made.store(true, std::memory_order_release);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = std::make_shared<spdlog::logger>(target, stderr_sink());
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered under the same name by code outside this factory; use that one.
    if (auto again = spdlog::get(target)) return again;
  }
  return created;
}

void load_levels(const std::string& levels) {
  if (levels.find('=') != std::string::npos) g_named_levels.store(true, std::memory_order_release);
  spdlog::cfg::helpers::load_levels(levels);
}

bool LazyLogger::enabled(spdlog::level::level_enum level) {
  spdlog::logger* l = ready_.load(std::memory_order_acquire);
  if (l == nullptr) {
    // A logger made now would take the global level, unless it was given one by name or made
    // already (through `logger`, by whoever may have changed its level since).
    const spdlog::logger* global = spdlog::default_logger_raw();
    const bool could = g_made.load(std::memory_order_acquire) || g_named_levels.load(std::memory_order_acquire) ||
                       global == nullptr || global->should_log(level);
    if (!could) return false;
    l = &get();
  }
  return l->should_log(level);
}

spdlog::logger& LazyLogger::get() {
  if (spdlog::logger* l = ready_.load(std::memory_order_acquire)) return *l;
  auto made = logger(target_);
  std::lock_guard lock(factory_mutex());
  if (!made_) {
    made_ = std::move(made);
    ready_.store(made_.get(), std::memory_order_release);
  }
  return *made_;
}

}  // namespace gax_base

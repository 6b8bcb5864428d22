#include "gax_base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "gax_base/fork.hpp"

namespace gax_base {

namespace {

// The one standard-error sink, with a lock of ours around every call into it: spdlog's console
// sink keeps its mutex to itself, so a fork could not otherwise tell whether a thread is writing a
// record. Nothing reaches the inner sink but through here, so its own mutex is free whenever ours
// is, and ours is taken before every fork.
class ForkSafeSink final : public spdlog::sinks::sink {
 public:
  ForkSafeSink()
      : inner_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()),
        mutex_(new ForkSafeMutex(ForkLevel::log_output)) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(*mutex_);
    inner_->log(msg);
  }
  void flush() override {
    std::lock_guard lock(*mutex_);
    inner_->flush();
  }
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(*mutex_);
    inner_->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(*mutex_);
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  ForkSafeMutex* mutex_;  // lives for the process, like every fork-safe mutex
};

// Every logger handed out, kept for the process: threads the interpreter leaves running at exit
// log while static objects are destroyed, spdlog's registry among them. Every call into that
// registry is made under `mutex` (spdlog's registry lock is private; this one is taken before a
// fork), and after a logger's first use none is: the table answers.
struct LoggerTable {
  ForkSafeMutex* mutex = new ForkSafeMutex(ForkLevel::loggers);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // The default logger, whose level is the global one (spdlog::set_level sets both), kept alive
  // like the others; each one ever installed stays, since a thread may be reading it.
  std::vector<std::shared_ptr<spdlog::logger>> defaults;
  std::atomic<spdlog::logger*> default_logger{nullptr};
};

LoggerTable& logger_table() {
  static LoggerTable* const table = [] {
    auto* t = new LoggerTable();
    std::lock_guard lock(*t->mutex);
    if (auto d = spdlog::default_logger()) {
      t->default_logger.store(d.get(), std::memory_order_release);
      t->defaults.push_back(std::move(d));
    }
    return t;
  }();
  return *table;
}

// Whether `logger` has handed out a logger yet (then LazyLogger makes its own too: a host or test
// may have set that one's level).
std::atomic<bool> g_made{false};
// Whether load_env_levels gave a logger a level of its own.
std::atomic<bool> g_named_levels{false};

// spdlog's own handler of a record that fails keeps a lock of its own; this one takes none but
// standard error's, which a fork resets.
void report_log_error(const std::string& message) { std::fprintf(stderr, "[gax log error] %s\n", message.c_str()); }

}  // namespace

static_assert(std::is_trivially_destructible_v<LazyLogger>, "a static LazyLogger is never torn down at exit");

const std::shared_ptr<spdlog::sinks::sink>& stderr_sink() {
  // Logs go to standard error: standard output belongs to the host program. Never destroyed, like
  // the loggers that write to it.
  static const auto* const sink = new std::shared_ptr<spdlog::sinks::sink>(std::make_shared<ForkSafeSink>());
  return *sink;
}

const std::shared_ptr<spdlog::logger>& logger(LogTarget target_name) {
  const std::string_view target = target_name.name();
  const auto& sink = stderr_sink();  // made before the table's lock is taken: it registers a lock
  LoggerTable& t = logger_table();
  std::lock_guard lock(*t.mutex);
  g_made.store(true, std::memory_order_release);
  if (auto it = t.loggers.find(target); it != t.loggers.end()) return it->second;
  const std::string name(target);
  std::shared_ptr<spdlog::logger> made = spdlog::get(name);
  if (!made) {
    made = std::make_shared<spdlog::logger>(name, sink);
    made->set_error_handler(&report_log_error);
    try {
      spdlog::initialize_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      // Registered under the same name by code outside this factory; use that one.
      if (auto again = spdlog::get(name)) made = std::move(again);
    }
  }
  return t.loggers.emplace(name, std::move(made)).first->second;
}

void load_levels(const std::string& levels) {
  if (levels.find('=') != std::string::npos) g_named_levels.store(true, std::memory_order_release);
  LoggerTable& t = logger_table();
  std::lock_guard lock(*t.mutex);
  spdlog::cfg::helpers::load_levels(levels);
}

void set_default_logger(std::shared_ptr<spdlog::logger> logger) {
  LoggerTable& t = logger_table();
  std::lock_guard lock(*t.mutex);
  t.defaults.push_back(logger);
  t.default_logger.store(logger.get(), std::memory_order_release);
  spdlog::set_default_logger(std::move(logger));
}

void set_global_level(spdlog::level::level_enum level) {
  LoggerTable& t = logger_table();
  std::lock_guard lock(*t.mutex);
  spdlog::set_level(level);
}

bool LazyLogger::enabled(spdlog::level::level_enum level) {
  spdlog::logger* l = ready_.load(std::memory_order_acquire);
  if (l == nullptr) {
    // A logger made now would take the global level, unless it was given one by name or made
    // already (through `logger`, by whoever may have changed its level since).
    const spdlog::logger* global = logger_table().default_logger.load(std::memory_order_acquire);
    const bool could = g_made.load(std::memory_order_acquire) || g_named_levels.load(std::memory_order_acquire) ||
                       global == nullptr || global->should_log(level);
    if (!could) return false;
    l = &get();
  }
  return l->should_log(level);
}

spdlog::logger& LazyLogger::get() {
  if (spdlog::logger* l = ready_.load(std::memory_order_acquire)) return *l;
  // The table keeps every logger for the process: a pointer to it never dangles.
  spdlog::logger* made = logger(target_).get();
  ready_.store(made, std::memory_order_release);
  return *made;
}

}  // namespace gax_base

// What one logger writes while a test holds this, one line per record ("<level> <message>" by
// default). Records of every level are written while it lives unless the logger's own level is
// to be kept (a test of what the code does when its level is off); both are restored after.
// Header-only and included by tests alone.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gax_base/log.hpp"

namespace gax_testing {

class LogCapture {
 public:
  enum class Level { every, as_set };

  explicit LogCapture(gax_base::LogTarget target, Level level = Level::every, const std::string& pattern = "%l %v")
      : target_(target), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern(pattern);
    auto log = gax_base::logger(target_);
    level_ = log->level();
    if (level == Level::every) log->set_level(spdlog::level::trace);
    log->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto log = gax_base::logger(target_);
    std::erase(log->sinks(), sink_);
    log->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines written since the last call.
  std::vector<std::string> take() {
    auto out = lines();
    out_.str("");
    return out;
  }

 private:
  gax_base::LogTarget target_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace gax_testing

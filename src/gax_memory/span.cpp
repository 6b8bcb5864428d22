#include "gax_memory/internal/span.hpp"

#include "gax_base/log_format.hpp"
#include "gax_memory/log.hpp"

namespace gax_memory {

std::string span_text(std::string_view text) { return fmt::format("{:?}", text); }

std::string span_optional_text(const std::optional<std::string>& text) { return text ? span_text(*text) : "none"; }

LogSpan::LogSpan(std::shared_ptr<gax_base::Clock> clock, gax_base::LogTarget target, std::string name,
                 std::vector<SpanField> fields)
    : clock_(std::move(clock)),
      target_(target),
      name_(std::move(name)),
      fields_(std::move(fields)),
      start_(clock_->monotonic_now()) {
  logger(target_)->info("{}", line("enter"));
}

LogSpan::~LogSpan() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_->monotonic_now() - start_).count();
  logger(target_)->info("{} elapsed_us={}", line("exit"), elapsed);
}

bool LogSpan::record(std::string_view field, std::string value) {
  for (auto& f : fields_) {
    if (f.name == field) {
      f.value = std::move(value);
      return true;
    }
  }
  return false;
}

std::string LogSpan::line(std::string_view phase) const {
  std::string out = fmt::format("{} {}", name_, phase);
  for (const auto& f : fields_) {
    if (f.value) out += fmt::format(" {}={}", f.name, *f.value);
  }
  return out;
}

}  // namespace gax_memory

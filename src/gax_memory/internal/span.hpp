// Diagnostic spans of the memory engine: one operation shown as an info-level line when it begins
// and another when it ends, each carrying the span's fields.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"

namespace gax_memory {

// A field of a span and its value in display form; a field opened without a value is filled in
// later with `record` and shown once it has one.
struct SpanField {
  std::string name;
  std::optional<std::string> value;
};

// The display form of a text field: double-quoted with escapes, so a query with blanks or line
// breaks stays one field on one line.
std::string span_text(std::string_view text);
// The display form of an optional text field: its quoted text, or none.
std::string span_optional_text(const std::optional<std::string>& text);

// Logs "<name> enter <fields>" when made and "<name> exit <fields> elapsed_us=<n>" when destroyed,
// both at info level under `target`; the elapsed time is read from `clock`.
class LogSpan {
 public:
  LogSpan(std::shared_ptr<gax_base::Clock> clock, gax_base::LogTarget target, std::string name,
          std::vector<SpanField> fields);
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  // Sets a field the span was opened with; false (and nothing changes) for any other name.
  bool record(std::string_view field, std::string value);
  const std::string& name() const { return name_; }
  const std::vector<SpanField>& fields() const { return fields_; }

 private:
  std::string line(std::string_view phase) const;

  std::shared_ptr<gax_base::Clock> clock_;
  gax_base::LogTarget target_;
  std::string name_;
  std::vector<SpanField> fields_;
  gax_base::Clock::MonotonicTime start_;
};

}  // namespace gax_memory

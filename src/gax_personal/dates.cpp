// The calendar-date reader of the host's calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "gax_base/time.hpp"
#include "gax_personal/adapters.hpp"

namespace gax_personal::adapters {

std::expected<std::chrono::year_month_day, std::string> parse_calendar_date(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
      ++i;
  };
  auto end_or_invalid = [&]() -> std::string {
    return std::string(i >= text.size() ? gax_base::kTimeTooShort : gax_base::kTimeInvalid);
  };
  // Digits, at most `max` (0: any number).
  auto digits = [&](std::size_t max, std::int64_t& out) -> bool {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && (max == 0 || i - start < max)) {
      if (v < 1000000000) v = v * 10 + (text[i] - '0');
      ++i;
    }
    out = v;
    return i > start;
  };
  skip_space();
  bool negative = false;
  std::int64_t y = 0, m = 0, d = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
    if (!digits(0, y)) return std::unexpected(end_or_invalid());
  } else if (!digits(4, y)) {
    return std::unexpected(end_or_invalid());
  }
  if (negative) y = -y;
  if (i >= text.size()) return std::unexpected(std::string(gax_base::kTimeTooShort));
  if (text[i] != '-') return std::unexpected(std::string(gax_base::kTimeInvalid));
  ++i;
  skip_space();
  if (!digits(2, m)) return std::unexpected(end_or_invalid());
  if (m < 1 || m > 12) return std::unexpected(std::string(gax_base::kTimeOutOfRange));
  if (i >= text.size()) return std::unexpected(std::string(gax_base::kTimeTooShort));
  if (text[i] != '-') return std::unexpected(std::string(gax_base::kTimeInvalid));
  ++i;
  skip_space();
  if (!digits(2, d)) return std::unexpected(end_or_invalid());
  if (d < 1 || d > 31) return std::unexpected(std::string(gax_base::kTimeOutOfRange));
  if (y < -262143 || y > 262142) return std::unexpected(std::string(gax_base::kTimeOutOfRange));
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::unexpected(std::string(gax_base::kTimeOutOfRange));
  if (i < text.size()) return std::unexpected(std::string(gax_base::kTimeTooLong));
  return ymd;
}

}  // namespace gax_personal::adapters

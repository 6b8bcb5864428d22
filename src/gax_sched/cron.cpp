#include "gax_sched/cron.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"

namespace gax_sched {

std::string OsScheduleError::display() const {
  switch (kind) {
    case Kind::unschedulable_trigger:
      return "trigger " + std::string(trigger_display(trigger)) + " is not OS-schedulable (use Interval or Cron)";
    case Kind::not_expressible: return "schedule not expressible: " + text;
    case Kind::invalid_command_value: return "invalid command value: " + text;
    case Kind::unsupported: return "no OS scheduling backend for this platform";
    case Kind::command_failed: return command + " failed: " + detail;
    case Kind::io: return text;
  }
  return text;
}

namespace {

std::string quote_whole(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool valid = true;
    const std::size_t start = pos;
    const char32_t c = gax_base::next_code_point(text, pos, valid);
    if (!valid) {
      // Not UTF-8: each byte as its own escape.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[start]));
      out += buf;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_literal(std::string_view text) {
  // A caller's text may be any length; a message quotes its excerpt.
  if (text.size() > gax_base::kExcerptBytes) return quote_whole(gax_base::excerpt(text));
  return quote_whole(text);
}

namespace {

bool cron_char(char c) { return (c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/'; }

// A decimal integer with at most one leading sign, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

OsResult<> validate_cron(std::string_view expression) {
  const auto fields = gax_base::split_white_space(expression);
  if (fields.size() != 5) {
    return std::unexpected(OsScheduleError::not_expressible("expected a 5-field cron expression, got " +
                                                            std::to_string(fields.size()) +
                                                            " field(s): " + quote_literal(expression)));
  }
  for (std::string_view f : fields) {
    for (char c : f) {
      if (!cron_char(c)) {
        return std::unexpected(
            OsScheduleError::not_expressible("cron field " + quote_literal(f) + " has unsupported characters"));
      }
    }
  }
  return {};
}

std::string normalize_cron(std::string_view expression) {
  std::string out;
  for (std::string_view f : gax_base::split_white_space(expression)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

OsResult<std::optional<std::vector<std::int64_t>>> expand_cron_field(std::string_view field, std::int64_t min,
                                                                     std::int64_t max) {
  if (field == "*") return std::optional<std::vector<std::int64_t>>{};
  std::vector<std::int64_t> values;
  auto fail = [](std::string t) { return std::unexpected(OsScheduleError::not_expressible(std::move(t))); };
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view part = field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
    std::int64_t step = 1;
    bool has_step = false;
    std::string_view range = part;
    if (const auto slash = part.find('/'); slash != part.npos) {
      auto s = parse_i64(part.substr(slash + 1));
      if (!s) return fail("bad step in cron field " + quote_literal(part));
      if (*s <= 0) return fail("cron step must be positive: " + quote_literal(part));
      step = *s;
      has_step = true;
      range = part.substr(0, slash);
    }
    std::int64_t lo, hi;
    if (range == "*") {
      lo = min;
      hi = max;
    } else if (const auto dash = range.find('-'); dash != range.npos) {
      auto a = parse_i64(range.substr(0, dash));
      auto b = parse_i64(range.substr(dash + 1));
      if (!a || !b) return fail("bad range in cron field " + quote_literal(part));
      lo = *a;
      hi = *b;
    } else {
      auto v = parse_i64(range);
      if (!v) return fail("bad value in cron field " + quote_literal(part));
      lo = *v;
      hi = has_step ? max : *v;
    }
    if (lo > hi || hi > max || lo < min) {
      return fail("cron field " + quote_literal(part) + " out of range [" + std::to_string(min) + "," +
                  std::to_string(max) + "]");
    }
    for (std::int64_t v = lo; v <= hi; v += step) {
      values.push_back(v);
      if (hi - v < step) break;  // no overflow past hi
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return std::optional(std::move(values));
}

OsResult<CronSchedule> CronSchedule::parse(std::string_view expression) {
  if (auto ok = validate_cron(expression); !ok) return std::unexpected(ok.error());
  const auto f = gax_base::split_white_space(expression);
  static constexpr std::int64_t lo[5] = {0, 0, 1, 1, 0}, hi[5] = {59, 23, 31, 12, 6};
  std::uint64_t bits[5] = {};
  for (int i = 0; i < 5; ++i) {
    auto vals = expand_cron_field(f[static_cast<std::size_t>(i)], lo[i], hi[i]);
    if (!vals) return std::unexpected(vals.error());
    if (!*vals) {
      for (std::int64_t v = lo[i]; v <= hi[i]; ++v) bits[i] |= std::uint64_t{1} << v;
    } else {
      for (auto v : **vals) bits[i] |= std::uint64_t{1} << v;
    }
  }
  CronSchedule s;
  s.minutes_ = bits[0];
  s.hours_ = static_cast<std::uint32_t>(bits[1]);
  s.days_ = static_cast<std::uint32_t>(bits[2]);
  s.months_ = static_cast<std::uint16_t>(bits[3]);
  s.weekdays_ = static_cast<std::uint8_t>(bits[4]);
  s.dom_star_ = f[2].front() == '*';
  s.dow_star_ = f[4].front() == '*';
  s.day_or_ = !s.dom_star_ && !s.dow_star_;
  return s;
}

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::int64_t> CronSchedule::next_after_seconds(std::int64_t after) const {
  // Start at the first whole minute after `after`.
  std::int64_t minute_index = floor_div(after, 60) + 1;
  std::int64_t day = floor_div(minute_index, 1440);
  unsigned minute_of_day = static_cast<unsigned>(minute_index - day * 1440);
  Civil c = civil_from_days(day);
  // 28 years hold every weekday of every date (and leap days); a fire time, if any, lies within.
  const std::int64_t last_year = c.y + 28;
  while (c.y <= last_year) {
    if (!(months_ >> c.m & 1)) {
      // The first day of the next month.
      c = {c.m == 12 ? c.y + 1 : c.y, c.m == 12 ? 1u : c.m + 1, 1};
      day = days_from_civil(c.y, c.m, 1);
      minute_of_day = 0;
      continue;
    }
    const unsigned wd = static_cast<unsigned>(((day % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    const bool dom = days_ >> c.d & 1, dow = weekdays_ >> wd & 1;
    const bool day_ok = day_or_ ? (dom || dow) : (dom && dow);
    if (day_ok) {
      unsigned h = minute_of_day / 60, m = minute_of_day % 60;
      for (; h < 24; ++h, m = 0) {
        if (!(hours_ >> h & 1)) continue;
        const std::uint64_t later = minutes_ & (~std::uint64_t{0} << m);
        if (later) {
          const unsigned mm = static_cast<unsigned>(__builtin_ctzll(later));
          return (day * 1440 + h * 60 + mm) * 60;
        }
      }
    }
    ++day;
    minute_of_day = 0;
    c = civil_from_days(day);
  }
  return std::nullopt;
}

std::optional<gax_base::Timestamp> CronSchedule::next_after(gax_base::Timestamp after) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count();
  auto next = next_after_seconds(static_cast<std::int64_t>(secs));
  if (!next) return std::nullopt;
  return gax_base::Timestamp(gax_base::TimestampDuration(static_cast<__int128>(*next) * 1'000'000'000));
}

}  // namespace gax_sched

namespace gax_sched {

std::int64_t local_utc_offset(std::int64_t utc_seconds) {
  // The C library holds a lock of its own inside localtime_r (the time zone's), which a fork does
  // not reset: taken under one that is taken before a fork, no thread of ours is inside it then.
  static auto& fork_guard = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::log_output);
  const std::time_t t = static_cast<std::time_t>(utc_seconds);
  std::tm tm{};
  std::lock_guard lock(fork_guard);
  if (!::localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

std::optional<gax_base::Timestamp> CronSchedule::next_after(gax_base::Timestamp after,
                                                            const UtcOffsetAt& offset_at) const {
  std::int64_t u = std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count();
  std::int64_t base = u;  // from here on the offset is `o`
  std::int64_t o = offset_at(u);
  // Each round searches the wall clock of one offset; a clock change met on the way starts a new
  // round at the change with the new offset. Changes are months apart: a few rounds suffice.
  for (int round = 0; round < 256; ++round) {
    const auto local = next_after_seconds(u + o);
    if (!local) return std::nullopt;
    const std::int64_t candidate = *local - o;
    if (offset_at(candidate) == o) {
      return gax_base::Timestamp(gax_base::TimestampDuration(static_cast<__int128>(candidate) * 1'000'000'000));
    }
    // The first change after `base`: a week at a time (no week holds two changes), then to the
    // second within that week.
    constexpr std::int64_t kWeek = 7 * 86400;
    std::int64_t lo = base, hi = candidate;
    for (std::int64_t t = base + kWeek; t < candidate; t += kWeek) {
      if (offset_at(t) != o) {
        hi = t;
        break;
      }
      lo = t;
    }
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (offset_at(mid) == o)
        lo = mid;
      else
        hi = mid;
    }
    u = hi - 1;
    base = hi;
    o = offset_at(hi);
  }
  return std::nullopt;
}

}  // namespace gax_sched

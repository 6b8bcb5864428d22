#include "gax_base/time.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace gax_base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

void append_with(std::string& out, Timestamp t, std::string_view suffix) {
  // Split in whole seconds first: the day that starts before the earliest nanosecond instant
  // cannot itself be held in nanoseconds.
  std::int64_t whole = t.time_since_epoch().count() / 1'000'000'000;
  std::int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    whole -= 1;
  }
  const std::chrono::sys_seconds secs{seconds{whole}};
  const auto day = std::chrono::floor<days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<seconds> hms{secs - day};

  // Digits are placed by hand: formatting through snprintf costs more than hashing a whole event.
  // A nanosecond count reaches the years 1677 to 2262 only: always four digits.
  const int year = static_cast<int>(ymd.year());
  char buf[48];
  char* p = buf;
  auto put = [&p](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  put(static_cast<unsigned>(year), 4);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  put(static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  put(static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  put(static_cast<unsigned>(hms.seconds().count()), 2);
  if (ns != 0) {
    *p++ = '.';
    const auto frac = static_cast<unsigned>(ns);
    if (frac % 1'000'000 == 0) {
      put(frac / 1'000'000, 3);
    } else if (frac % 1'000 == 0) {
      put(frac / 1'000, 6);
    } else {
      put(frac, 9);
    }
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
  out.append(suffix);
}

std::string format_with(Timestamp t, std::string_view suffix) {
  std::string out;
  out.reserve(40);
  append_with(out, t, suffix);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Reads fixed-width fields left to right, remembering the first fault.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  std::string_view fault;

  bool ok() const { return fault.empty(); }

  int digits(std::size_t width) {
    int v = 0;
    for (std::size_t i = 0; ok() && i < width; ++i, ++pos) {
      if (pos >= s.size()) {
        fault = kTimeTooShort;
      } else if (!is_digit(s[pos])) {
        fault = kTimeInvalid;
      } else {
        v = v * 10 + (s[pos] - '0');
      }
    }
    return v;
  }

  void expect(char c) {
    if (!ok()) return;
    if (pos >= s.size()) {
      fault = kTimeTooShort;
    } else if (s[pos] != c) {
      fault = kTimeInvalid;
    } else {
      ++pos;
    }
  }
};

}  // namespace

Timestamp now_utc() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(Timestamp t) { return format_with(t, "Z"); }

std::string format_rfc3339_offset(Timestamp t) { return format_with(t, "+00:00"); }

void append_rfc3339_offset(std::string& out, Timestamp t) { append_with(out, t, "+00:00"); }

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view s) {
  if (s.size() < 19) return fail(kTimeTooShort);
  Cursor c{s, 0, {}};

  // The date is checked as soon as it is read, so an impossible date wins over later faults.
  const int year = c.digits(4);
  c.expect('-');
  const int month = c.digits(2);
  if (!c.ok()) return fail(c.fault);
  if (month < 1 || month > 12) return fail(kTimeOutOfRange);
  c.expect('-');
  const int day = c.digits(2);
  if (!c.ok()) return fail(c.fault);
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return fail(kTimeOutOfRange);

  const char sep = s[c.pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return fail(kTimeInvalid);

  const int hour = c.digits(2);
  if (!c.ok()) return fail(c.fault);
  if (hour > 23) return fail(kTimeOutOfRange);
  c.expect(':');
  const int minute = c.digits(2);
  if (!c.ok()) return fail(c.fault);
  if (minute > 59) return fail(kTimeOutOfRange);
  c.expect(':');
  const int second = c.digits(2);
  if (!c.ok()) return fail(c.fault);
  if (second > 60) return fail(kTimeOutOfRange);

  std::int64_t nanos = 0;
  if (c.pos < s.size() && s[c.pos] == '.') {
    ++c.pos;
    if (c.pos >= s.size()) return fail(kTimeTooShort);
    if (!is_digit(s[c.pos])) return fail(kTimeInvalid);
    int taken = 0;
    for (; c.pos < s.size() && is_digit(s[c.pos]); ++c.pos) {
      if (taken < 9) {  // digits beyond nanoseconds are dropped
        nanos = nanos * 10 + (s[c.pos] - '0');
        ++taken;
      }
    }
    for (; taken < 9; ++taken) nanos *= 10;
  }

  // Offset: "Z", "z", or a sign ("+", "-", U+2212) with hh:mm.
  constexpr std::string_view kMinus = "\xE2\x88\x92";
  if (c.pos >= s.size()) return fail(kTimeTooShort);
  std::int64_t offset_seconds = 0;
  const std::string_view rest = s.substr(c.pos);
  if (rest[0] == 'Z' || rest[0] == 'z') {
    ++c.pos;
  } else {
    int sign;
    if (rest[0] == '+' || rest[0] == '-') {
      sign = rest[0] == '+' ? 1 : -1;
      c.pos += 1;
    } else if (rest.starts_with(kMinus)) {
      sign = -1;
      c.pos += kMinus.size();
    } else if (kMinus.starts_with(rest)) {
      return fail(kTimeTooShort);  // a minus sign cut short by the end
    } else {
      return fail(kTimeInvalid);
    }
    const int off_h = c.digits(2);
    c.expect(':');
    const int off_m = c.digits(2);
    if (!c.ok()) return fail(c.fault);
    if (off_m > 59 || off_h > 23) return fail(kTimeOutOfRange);
    offset_seconds = sign * (off_h * 3600 + off_m * 60);
  }
  if (c.pos != s.size()) return fail(kTimeTooLong);

  // Whole seconds fit easily in 64 bits for four-digit years; the nanosecond count may not.
  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  const __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min()) {
    return fail(kTimeOutOfRange);
  }
  return Timestamp{nanoseconds{static_cast<std::int64_t>(total)}};
}

}  // namespace gax_base

// The cron dialect of the OS schedules: five numeric fields (minute, hour, day of month, month,
// day of week with 0 = Sunday) made of digits and `* , - /`. validate_cron checks the shape,
// expand_cron_field the values of one field, and CronSchedule answers when an expression fires
// next. OsScheduleError is the error of every OS-schedule operation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_sched/task.hpp"

namespace gax_sched {

struct OsScheduleError {
  enum class Kind { unschedulable_trigger, not_expressible, invalid_command_value, unsupported, command_failed, io };
  Kind kind = Kind::not_expressible;
  TaskTrigger trigger = TaskTrigger::manual;  // unschedulable_trigger
  std::string text;                           // not_expressible, invalid_command_value, io (the OS's own text)
  std::string command, detail;                // command_failed

  static OsScheduleError unschedulable(TaskTrigger t) { return {Kind::unschedulable_trigger, t, {}, {}, {}}; }
  static OsScheduleError not_expressible(std::string t) { return {Kind::not_expressible, {}, std::move(t), {}, {}}; }
  static OsScheduleError invalid_value(std::string t) {
    return {Kind::invalid_command_value, {}, std::move(t), {}, {}};
  }
  static OsScheduleError io(std::string t) { return {Kind::io, {}, std::move(t), {}, {}}; }
  static OsScheduleError failed(std::string cmd, std::string d) {
    return {Kind::command_failed, {}, {}, std::move(cmd), std::move(d)};
  }
  std::string display() const;
};

template <class T = void>
using OsResult = std::expected<T, OsScheduleError>;

// A text as a double-quoted literal: backslash and quote escaped, \t \r \n, other non-printable
// characters as \u{hex}. A long text is quoted as its excerpt (gax_base::excerpt), "…" inside the
// quotes.
std::string quote_literal(std::string_view text);

// Five fields separated by white space, each only of ASCII digits and `* , - /`.
OsResult<> validate_cron(std::string_view expression);

// The values one field selects within [min, max], ascending without repeats; none for a lone `*`.
OsResult<std::optional<std::vector<std::int64_t>>> expand_cron_field(std::string_view field, std::int64_t min,
                                                                     std::int64_t max);

// The expression's fields joined by single spaces (it must be valid).
std::string normalize_cron(std::string_view expression);

// Seconds east of UTC of a time zone at a UTC instant (seconds since the epoch).
using UtcOffsetAt = std::function<std::int64_t(std::int64_t utc_seconds)>;

// The machine's local time zone (TZ, else /etc/localtime), as cron reads the crontab.
std::int64_t local_utc_offset(std::int64_t utc_seconds);

// A parsed expression that answers its fire times. Days follow cron's rule: when both the day of
// month and the day of week are restricted (neither field starts with `*`), a day matches when
// either does; otherwise both must. Times are read to the minute.
class CronSchedule {
 public:
  static OsResult<CronSchedule> parse(std::string_view expression);
  // The first fire time strictly after `after`, the expression read in UTC; none when the
  // expression never fires (31 February).
  std::optional<gax_base::Timestamp> next_after(gax_base::Timestamp after) const;
  // The same with the expression read in the local time of the zone `offset_at` describes: it
  // fires at every instant whose local wall-clock minute matches. A wall-clock time that a clock
  // change skips does not fire that day; one that it repeats fires on both passes.
  std::optional<gax_base::Timestamp> next_after(gax_base::Timestamp after, const UtcOffsetAt& offset_at) const;
  // The same over seconds since the epoch (minute resolution), for callers that count in seconds.
  std::optional<std::int64_t> next_after_seconds(std::int64_t after) const;

 private:
  std::uint64_t minutes_ = 0;  // bit m
  std::uint32_t hours_ = 0;    // bit h
  std::uint32_t days_ = 0;     // bit d (1..31)
  std::uint16_t months_ = 0;   // bit m (1..12)
  std::uint8_t weekdays_ = 0;  // bit w (0 = Sunday)
  bool day_or_ = false;        // both day fields restricted: either matches
  bool dom_star_ = true, dow_star_ = true;
};

}  // namespace gax_sched

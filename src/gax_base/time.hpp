// UTC time stamps and their RFC 3339 text forms.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace gax_base {

// Nanosecond precision over a signed 64-bit count: instants from 1677-09-21 to 2262-04-11.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// "2025-03-01T09:30:00.250Z": offset "Z"; fraction of 0, 3, 6 or 9 digits, the fewest that
// hold the nanoseconds exactly.
std::string format_rfc3339(Timestamp t);

// The same instant with the offset written "+00:00" (as the event hash renders it).
std::string format_rfc3339_offset(Timestamp t);
// The same text appended to `out` (no string of its own).
void append_rfc3339_offset(std::string& out, Timestamp t);

// Texts of the reader's failures.
inline constexpr std::string_view kTimeInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimeTooShort = "premature end of input";
inline constexpr std::string_view kTimeTooLong = "trailing input";
inline constexpr std::string_view kTimeOutOfRange = "input is out of range";
inline constexpr std::string_view kTimeNotEnough = "input is not enough for unique date and time";
inline constexpr std::string_view kTimeImpossible = "no possible date and time matching input";

// Reads a whole RFC 3339 date-time: YYYY-MM-DD, one of "T", "t" or " ", hh:mm:ss (second 60
// accepted as a leap second and carried into the next second), an optional fraction of any
// length (digits after the ninth dropped), then "Z", "z" or a signed hh:mm offset ("+", "-" or
// U+2212). The instant is converted to UTC. The first failure met reading left to right is
// reported: a text shorter than 19 bytes is always "premature end of input". An instant the
// Timestamp cannot hold is "input is out of range".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace gax_base

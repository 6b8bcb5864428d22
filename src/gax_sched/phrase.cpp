#include "gax_sched/phrase.hpp"

#include <string>
#include <vector>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_sched {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ASCII digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto sp = s.find(' ', start);
    out.push_back(s.substr(start, sp == s.npos ? s.npos : sp - start));
    if (sp == s.npos) break;
    start = sp + 1;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == text.npos) return std::nullopt;
  const std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  if (h.empty() || h.size() > 2 || !all_digits(h) || m.size() != 2 || !all_digits(m)) return std::nullopt;
  const int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair<std::uint8_t, std::uint8_t>{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute)};
}

ScheduleSuggestion suggest_schedule(std::string_view phrase, const std::optional<std::string>& timezone) {
  const std::string_view trimmed = gax_base::trim_white_space(phrase);
  if (trimmed.empty()) return {std::nullopt, std::string("cadence phrase is empty")};
  std::string norm;
  for (std::string_view w : gax_base::split_white_space(trimmed)) {
    if (!norm.empty()) norm.push_back(' ');
    for (char c : w) norm.push_back(gax_base::ascii_lower(c));
  }
  std::optional<std::string> tz;
  if (timezone) {
    const std::string_view t = gax_base::trim_white_space(*timezone);
    if (!t.empty()) tz = std::string(t);
  }
  auto make = [&](CadenceTrigger trig, std::string schedule) {
    return ScheduleSuggestion{AgentCadence{trig, std::move(schedule), tz, std::string(trimmed)}, std::nullopt};
  };
  auto cron_at = [](std::pair<std::uint8_t, std::uint8_t> t, std::string_view tail) {
    return std::to_string(t.second) + " " + std::to_string(t.first) + " * * " + std::string(tail);
  };
  if (norm == "hourly") return make(CadenceTrigger::interval, "1h");
  if (norm == "on request" || norm == "when i ask for a reply or follow-up" ||
      norm == "whenever i assign a research question")
    return make(CadenceTrigger::manual, "");
  if (norm == "weekdays in the morning, plus when i ask") return make(CadenceTrigger::cron, "0 9 * * 1-5");
  if (const auto words = split_spaces(norm); words.size() == 3 && words[0] == "every") {
    const auto n = parse_count(words[1]);
    char unit = 0;
    if (words[2] == "hour" || words[2] == "hours") unit = 'h';
    if (words[2] == "minute" || words[2] == "minutes") unit = 'm';
    if (n && *n != 0 && unit) return make(CadenceTrigger::interval, std::to_string(*n) + unit);
  }
  const std::string_view n = norm;
  if (n.starts_with("daily at "))
    if (auto t = parse_time(n.substr(9))) return make(CadenceTrigger::cron, cron_at(*t, "*"));
  if (n.starts_with("weekdays at "))
    if (auto t = parse_time(n.substr(12))) return make(CadenceTrigger::cron, cron_at(*t, "1-5"));
  if (n.starts_with("weekly on ")) {
    const std::string_view rest = n.substr(10);
    if (const auto at = rest.find(" at "); at != rest.npos) {
      static constexpr std::string_view days[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                                   "thursday", "friday", "saturday"};
      const std::string_view day = rest.substr(0, at);
      for (int d = 0; d < 7; ++d) {
        if (day == days[d]) {
          if (auto t = parse_time(rest.substr(at + 4)))
            return make(CadenceTrigger::cron, cron_at(*t, std::to_string(d)));
        }
      }
    }
  }
  return {std::nullopt,
          std::string("unsupported cadence phrase; use `every N minutes`, `every N hours`, `hourly`, `daily at HH:MM`, "
                      "`weekdays at HH:MM`, `weekly on <day> at HH:MM`, or `on request`")};
}

}  // namespace gax_sched

using gax_json::field;
using gax_sched::AgentCadence;
using gax_sched::CadenceTrigger;
using gax_sched::ScheduleSuggestion;

GAX_JSON_ENUM(gax_sched::CadenceTrigger, "AgentCadenceTrigger", (CadenceTrigger::cron, "cron"),
              (CadenceTrigger::interval, "interval"), (CadenceTrigger::manual, "manual"))
GAX_JSON_RECORD(gax_sched::AgentCadence, "AgentCadence", field("trigger", &AgentCadence::trigger),
                field("schedule", &AgentCadence::schedule), field("timezone", &AgentCadence::timezone).write_null(),
                field("phrase", &AgentCadence::phrase))
GAX_JSON_RECORD(gax_sched::ScheduleSuggestion, "ScheduleSuggestion",
                field("cadence", &ScheduleSuggestion::cadence).write_null(),
                field("reason", &ScheduleSuggestion::reason))

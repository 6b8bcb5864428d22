// Cadence phrases ("every 15 minutes", "daily at 9:30", "weekly on friday at 17:45", "on request")
// turned into an interval, cron or manual cadence, or a reason the phrase was not recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gax_json/json.hpp"

namespace gax_sched {

enum class CadenceTrigger { cron, interval, manual };

struct AgentCadence {
  CadenceTrigger trigger = CadenceTrigger::manual;
  std::string schedule;
  std::optional<std::string> timezone;  // written as null when absent
  std::string phrase;
};

struct ScheduleSuggestion {
  std::optional<AgentCadence> cadence;  // written as null when the phrase was not recognised
  std::optional<std::string> reason;    // omitted when recognised
};

// "H:MM" or "HH:MM", hour at most 23, minute at most 59.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_time(std::string_view text);
ScheduleSuggestion suggest_schedule(std::string_view phrase, const std::optional<std::string>& timezone);

}  // namespace gax_sched

GAX_JSON_DECLARE(gax_sched::CadenceTrigger)
GAX_JSON_DECLARE(gax_sched::AgentCadence)
GAX_JSON_DECLARE(gax_sched::ScheduleSuggestion)

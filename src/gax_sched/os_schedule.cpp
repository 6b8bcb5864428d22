// What an OS schedule says, as text: a task's entry for each scheduler (crontab line, launchd
// plist, Task Scheduler XML) and the edits of a crontab's text. Running the crontab program is
// crontab.cpp's.
#include "gax_sched/os_schedule.hpp"

#include <cmath>
#include <cstdio>

#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_json/record.hpp"

namespace gax_sched {

namespace {

OsScheduleError not_expressible(std::string t) { return OsScheduleError::not_expressible(std::move(t)); }

bool starts_with_prefix(std::string_view s) { return s.starts_with(kLabelPrefix); }

}  // namespace

OsResult<> validate_command_value(std::string_view field, std::string_view value) {
  if (value.empty()) return std::unexpected(OsScheduleError::invalid_value(std::string(field) + " is empty"));
  std::size_t pos = 0;
  while (pos < value.size()) {
    bool valid = true;
    const char32_t c = gax_base::next_code_point(value, pos, valid);
    if (valid && (c <= 0x1f || (c >= 0x7f && c <= 0x9f))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      return std::unexpected(
          OsScheduleError::invalid_value(std::string(field) + " contains a control character (" + buf + ")"));
    }
  }
  return {};
}

OsResult<> validate_label(std::string_view label) {
  if (!starts_with_prefix(label) || label.size() == kLabelPrefix.size()) {
    return std::unexpected(
        OsScheduleError::invalid_value("label must be " + std::string(kLabelPrefix) + " followed by a task id"));
  }
  for (char c : label.substr(kLabelPrefix.size())) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return std::unexpected(OsScheduleError::invalid_value("task id of label " + quote_literal(label) +
                                                            " may hold only ASCII letters, digits, '.', '_' and '-'"));
    }
  }
  return {};
}

std::optional<std::string> current_owner_home(const gax_home::Env& env) {
  auto root = gax_home::root(env);
  if (!root) return std::nullopt;
  return gax_base::utf8_lossy(root->string());
}

std::string shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escape_percent(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (char c : command) {
    if (c == '%') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string cron_shell_quote(std::string_view text) {
  const std::string quoted = shell_quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    // Close and reopen the quotes between a backslash and a backslash or percent after it: the
    // shell joins the pieces, and no cron reads the pair as an escape (some crons also turn
    // "\\" into one backslash).
    if (quoted[i] == '\\' && i + 1 < quoted.size() && (quoted[i + 1] == '%' || quoted[i + 1] == '\\')) out += "''";
  }
  return out;
}

OsResult<OsScheduleSpec> OsScheduleSpec::from_task(const Task& task, std::string program, std::vector<std::string> args,
                                                   std::optional<std::string> home) {
  OsScheduleTrigger trigger;
  switch (task.trigger) {
    case TaskTrigger::cron: trigger = CronTrigger{std::string(gax_base::trim_white_space(task.schedule))}; break;
    case TaskTrigger::interval: {
      // Text the interval reader cannot read is refused: a fallback would install a cadence the
      // user never asked for.
      auto read = read_interval(task.schedule);
      if (!read) return std::unexpected(not_expressible(read.error()));
      const double secs = std::round(*read);
      std::uint64_t s;
      if (std::isnan(secs) || secs < 1.0)
        s = 1;
      else if (secs >= 18446744073709551616.0)
        s = UINT64_MAX;
      else
        s = static_cast<std::uint64_t>(secs);
      trigger = IntervalTrigger{s};
      break;
    }
    default: return std::unexpected(OsScheduleError::unschedulable(task.trigger));
  }
  const std::string label = std::string(kLabelPrefix) + task.id;
  if (auto ok = validate_command_value("program", program); !ok) return std::unexpected(ok.error());
  for (const auto& a : args)
    if (auto ok = validate_command_value("arg", a); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_command_value("label", label); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_label(label); !ok) return std::unexpected(ok.error());
  if (auto* c = std::get_if<CronTrigger>(&trigger))
    if (auto ok = CronSchedule::parse(c->expression); !ok) return std::unexpected(ok.error());
  OsScheduleSpec spec;
  spec.label = label;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.trigger = std::move(trigger);
  spec.home = std::move(home);
  return spec;
}

OsResult<> OsScheduleSpec::validate_values() const {
  if (auto ok = validate_command_value("program", program); !ok) return ok;
  for (const auto& a : args)
    if (auto ok = validate_command_value("arg", a); !ok) return ok;
  if (working_dir)
    if (auto ok = validate_command_value("working_dir", *working_dir); !ok) return ok;
  if (log_path)
    if (auto ok = validate_command_value("log_path", *log_path); !ok) return ok;
  if (auto ok = validate_command_value("label", label); !ok) return ok;
  return validate_label(label);
}

OsResult<std::string> OsScheduleSpec::render_crontab_line() const {
  if (auto ok = validate_values(); !ok) return std::unexpected(ok.error());
  std::string schedule;
  if (const auto* c = std::get_if<CronTrigger>(&trigger)) {
    // Every field expanded within its range, as the task loop reads it: cron would otherwise
    // install a line it never runs ("99 99 99 99 99") or one the loop refuses ("*/0 * * * *").
    if (auto ok = CronSchedule::parse(c->expression); !ok) return std::unexpected(ok.error());
    schedule = normalize_cron(c->expression);
  } else {
    const std::uint64_t s = std::get<IntervalTrigger>(trigger).seconds;
    const std::uint64_t m = s / 60, h = s / 3600;
    if (s < 60 || s % 60 != 0) {
      return std::unexpected(not_expressible("cron granularity is whole minutes; " + std::to_string(s) +
                                             "s is not (use launchd StartInterval on macOS)"));
    }
    if (s < 3600) {
      if (60 % m != 0) {
        return std::unexpected(not_expressible(std::to_string(m) +
                                               "-minute interval doesn't divide 60 evenly (1,2,3,4,5,6,10,12,15,20,30 "
                                               "do); spacing would be irregular"));
      }
      schedule = "*/" + std::to_string(m) + " * * * *";
    } else if (s == 3600) {
      schedule = "0 * * * *";
    } else if (s % 3600 != 0) {
      return std::unexpected(not_expressible(std::to_string(s) +
                                             "s isn't expressible as an evenly-spaced cron schedule; use launchd "
                                             "StartInterval"));
    } else if (h >= 2 && h <= 23 && 24 % h == 0) {
      schedule = "0 */" + std::to_string(h) + " * * *";
    } else if (s == 86400) {
      schedule = "0 0 * * *";
    } else {
      return std::unexpected(not_expressible(std::to_string(h) + "-hour interval doesn't divide 24 evenly"));
    }
  }
  std::string command = cron_shell_quote(program);
  for (const auto& a : args) command += " " + cron_shell_quote(a);
  if (working_dir) command = "cd " + cron_shell_quote(*working_dir) + " && " + command;
  if (log_path) command += " >> " + cron_shell_quote(*log_path) + " 2>&1";
  return schedule + " " + escape_percent(command) + " # " + label;
}

namespace {

void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out.append(text);
  out.push_back('\n');
}

struct Field {
  std::string_view key;
  std::int64_t min, max;
};
constexpr Field kCalendar[5] = {
    {"Minute", 0, 59}, {"Hour", 0, 23}, {"Day", 1, 31}, {"Month", 1, 12}, {"Weekday", 0, 6}};

}  // namespace

OsResult<std::string> render_calendar_interval(std::string_view expression) {
  if (auto ok = validate_cron(expression); !ok) return std::unexpected(ok.error());
  const auto f = gax_base::split_white_space(expression);
  if (f[2] != "*" && f[4] != "*") {
    return std::unexpected(not_expressible(
        "launchd can't express cron's OR of day-of-month and day-of-week; install on Linux/cron or split into two "
        "schedules"));
  }
  std::vector<std::pair<std::string_view, std::vector<std::int64_t>>> keys;
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = expand_cron_field(f[i], kCalendar[i].min, kCalendar[i].max);
    if (!v) return std::unexpected(v.error());
    if (*v) keys.emplace_back(kCalendar[i].key, std::move(**v));
  }
  if (keys.empty()) {
    return std::unexpected(not_expressible("an all-`*` cron has no calendar constraint; use Interval { seconds: 60 }"));
  }
  // The product, saturating well above the limit.
  std::uint64_t count = 1;
  for (const auto& [k, v] : keys) count = std::min<std::uint64_t>(count * v.size(), UINT64_C(1) << 40);
  if (count > 366) {
    return std::unexpected(not_expressible("schedule expands to " + std::to_string(count) +
                                           " launchd calendar entries (>366); use Interval, or a coarser cadence"));
  }
  std::string out;
  const bool many = count > 1;
  if (many) line(out, 2, "<array>");
  std::vector<std::size_t> idx(keys.size(), 0);
  for (std::uint64_t n = 0; n < count; ++n) {
    line(out, 2, "<dict>");
    for (std::size_t k = 0; k < keys.size(); ++k) {
      line(out, 4, "<key>" + std::string(keys[k].first) + "</key>");
      line(out, 4, "<integer>" + std::to_string(keys[k].second[idx[k]]) + "</integer>");
    }
    line(out, 2, "</dict>");
    // The last key varies fastest.
    for (std::size_t k = keys.size(); k-- > 0;) {
      if (++idx[k] < keys[k].second.size()) break;
      idx[k] = 0;
    }
  }
  if (many) line(out, 2, "</array>");
  return out;
}

OsResult<std::string> OsScheduleSpec::render_launchd_plist() const {
  if (auto ok = validate_values(); !ok) return std::unexpected(ok.error());
  std::string out;
  line(out, 0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(out, 0,
       R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(out, 0, R"(<plist version="1.0">)");
  line(out, 0, "<dict>");
  line(out, 2, "<key>Label</key>");
  line(out, 2, "<string>" + xml_escape(label) + "</string>");
  line(out, 2, "<key>ProgramArguments</key>");
  line(out, 2, "<array>");
  line(out, 4, "<string>" + xml_escape(program) + "</string>");
  for (const auto& a : args) line(out, 4, "<string>" + xml_escape(a) + "</string>");
  line(out, 2, "</array>");
  if (home) {
    line(out, 2, "<key>EnvironmentVariables</key>");
    line(out, 2, "<dict>");
    line(out, 4, "<key>GAX_HOME</key>");
    line(out, 4, "<string>" + xml_escape(*home) + "</string>");
    line(out, 2, "</dict>");
  }
  if (const auto* c = std::get_if<CronTrigger>(&trigger)) {
    auto cal = render_calendar_interval(c->expression);
    if (!cal) return std::unexpected(cal.error());
    line(out, 2, "<key>StartCalendarInterval</key>");
    out += *cal;
  } else {
    line(out, 2, "<key>StartInterval</key>");
    line(out, 2, "<integer>" + std::to_string(std::get<IntervalTrigger>(trigger).seconds) + "</integer>");
  }
  if (working_dir) {
    line(out, 2, "<key>WorkingDirectory</key>");
    line(out, 2, "<string>" + xml_escape(*working_dir) + "</string>");
  }
  if (log_path) {
    line(out, 2, "<key>StandardOutPath</key>");
    line(out, 2, "<string>" + xml_escape(*log_path) + "</string>");
    line(out, 2, "<key>StandardErrorPath</key>");
    line(out, 2, "<string>" + xml_escape(*log_path) + "</string>");
  }
  line(out, 2, "<key>RunAtLoad</key>");
  line(out, 2, "<false/>");
  line(out, 0, "</dict>");
  line(out, 0, "</plist>");
  return out;
}

namespace {

std::string two(std::int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

void time_trigger(std::string& out, std::string_view start, std::string_view interval) {
  line(out, 4, "<TimeTrigger>");
  line(out, 6, "<StartBoundary>2000-01-01" + std::string(start) + "</StartBoundary>");
  line(out, 6, "<Enabled>true</Enabled>");
  line(out, 6, "<Repetition>");
  line(out, 8, "<Interval>" + std::string(interval) + "</Interval>");
  line(out, 8, "<StopAtDurationEnd>false</StopAtDurationEnd>");
  line(out, 6, "</Repetition>");
  line(out, 4, "</TimeTrigger>");
}

constexpr std::string_view kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};

}  // namespace

OsResult<std::string> render_schtasks_cron(std::string_view expression) {
  if (auto ok = validate_cron(expression); !ok) return std::unexpected(ok.error());
  const auto f = gax_base::split_white_space(expression);
  static constexpr std::string_view names[5] = {"minute", "hour", "day-of-month", "month", "day-of-week"};
  std::optional<std::int64_t> v[5];
  for (std::size_t i = 0; i < 5; ++i) {
    auto e = expand_cron_field(f[i], kCalendar[i].min, kCalendar[i].max);
    if (!e) return std::unexpected(e.error());
    if (!*e) continue;
    if ((*e)->size() != 1) {
      return std::unexpected(not_expressible("Task Scheduler can't express a multi-valued " + std::string(names[i]) +
                                             " field (" + quote_literal(f[i]) +
                                             ") in one trigger; use the in-daemon timer or split the schedule"));
    }
    v[i] = (**e)[0];
  }
  const auto &minute = v[0], &hour = v[1], &dom = v[2], &month = v[3], &dow = v[4];
  if (!minute) {
    return std::unexpected(not_expressible("a `*` minute means every minute; use Interval { seconds: 60 } instead"));
  }
  const std::string pin_hour = "a `*` hour with a day/month constraint isn't expressible here; pin the hour";
  std::string out;
  auto calendar_open = [&] {
    line(out, 4, "<CalendarTrigger>");
    line(out, 6, "<StartBoundary>2000-01-01T" + two(*hour) + ":" + two(*minute) + ":00</StartBoundary>");
    line(out, 6, "<Enabled>true</Enabled>");
  };
  if (dom && dow) {
    return std::unexpected(not_expressible(
        "Task Scheduler can't express cron's OR of day-of-month and day-of-week; split into two schedules"));
  }
  if (dom) {
    if (!hour) return std::unexpected(not_expressible(pin_hour));
    calendar_open();
    line(out, 6, "<ScheduleByMonth>");
    line(out, 8, "<DaysOfMonth>");
    line(out, 10, "<Day>" + std::to_string(*dom) + "</Day>");
    line(out, 8, "</DaysOfMonth>");
    line(out, 8, "<Months>");
    if (month) {
      line(out, 10, "<" + std::string(kMonths[*month - 1]) + "/>");
    } else {
      for (auto m : kMonths) line(out, 10, "<" + std::string(m) + "/>");
    }
    line(out, 8, "</Months>");
    line(out, 6, "</ScheduleByMonth>");
    line(out, 4, "</CalendarTrigger>");
    return out;
  }
  if (dow) {
    if (!hour) return std::unexpected(not_expressible(pin_hour));
    if (month) {
      return std::unexpected(
          not_expressible("a month filter on a weekly (day-of-week) schedule isn't expressible here"));
    }
    calendar_open();
    line(out, 6, "<ScheduleByWeek>");
    line(out, 8, "<DaysOfWeek>");
    line(out, 10, "<" + std::string(kDays[*dow]) + "/>");
    line(out, 8, "</DaysOfWeek>");
    line(out, 8, "<WeeksInterval>1</WeeksInterval>");
    line(out, 6, "</ScheduleByWeek>");
    line(out, 4, "</CalendarTrigger>");
    return out;
  }
  if (hour) {
    if (month) {
      return std::unexpected(
          not_expressible("a month filter on a daily schedule isn't expressible here; add a day-of-month"));
    }
    calendar_open();
    line(out, 6, "<ScheduleByDay>");
    line(out, 8, "<DaysInterval>1</DaysInterval>");
    line(out, 6, "</ScheduleByDay>");
    line(out, 4, "</CalendarTrigger>");
    return out;
  }
  if (month) return std::unexpected(not_expressible(pin_hour));
  time_trigger(out, "T00:" + two(*minute) + ":00", "PT1H");
  return out;
}

OsResult<std::string> OsScheduleSpec::render_schtasks_xml() const {
  if (auto ok = validate_values(); !ok) return std::unexpected(ok.error());
  std::string triggers;
  if (const auto* c = std::get_if<CronTrigger>(&trigger)) {
    auto t = render_schtasks_cron(c->expression);
    if (!t) return std::unexpected(t.error());
    triggers = std::move(*t);
  } else {
    const std::uint64_t s = std::get<IntervalTrigger>(trigger).seconds;
    if (s < 60 || s % 60 != 0) {
      return std::unexpected(not_expressible("Task Scheduler repetition granularity is whole minutes; " +
                                             std::to_string(s) + "s is not (use the in-daemon timer for sub-minute)"));
    }
    time_trigger(triggers, "T00:00:00", "PT" + std::to_string(s / 60) + "M");
  }
  std::string arguments;
  for (const auto& a : args) {
    if (!arguments.empty()) arguments.push_back(' ');
    if (a.find_first_of(" \t\"") != std::string::npos) {
      arguments.push_back('"');
      for (char ch : a) {
        if (ch == '"') arguments.push_back('"');
        arguments.push_back(ch);
      }
      arguments.push_back('"');
    } else {
      arguments += a;
    }
  }
  std::string out;
  line(out, 0, R"(<?xml version="1.0" encoding="UTF-16"?>)");
  line(out, 0, R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)");
  line(out, 2, "<RegistrationInfo>");
  line(out, 4, "<Description>GAX task " + xml_escape(label) + "</Description>");
  line(out, 2, "</RegistrationInfo>");
  line(out, 2, "<Triggers>");
  out += triggers;
  line(out, 2, "</Triggers>");
  line(out, 2, "<Principals>");
  line(out, 4, R"(<Principal id="Author">)");
  line(out, 6, "<LogonType>InteractiveToken</LogonType>");
  line(out, 6, "<RunLevel>LeastPrivilege</RunLevel>");
  line(out, 4, "</Principal>");
  line(out, 2, "</Principals>");
  line(out, 2, "<Settings>");
  line(out, 4, "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>");
  line(out, 4, "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>");
  line(out, 4, "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>");
  line(out, 4, "<StartWhenAvailable>true</StartWhenAvailable>");
  line(out, 4, "<Enabled>true</Enabled>");
  line(out, 4, "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>");
  line(out, 2, "</Settings>");
  line(out, 2, R"(<Actions Context="Author">)");
  line(out, 4, "<Exec>");
  line(out, 6, "<Command>" + xml_escape(program) + "</Command>");
  if (!args.empty()) line(out, 6, "<Arguments>" + xml_escape(arguments) + "</Arguments>");
  if (working_dir) line(out, 6, "<WorkingDirectory>" + xml_escape(*working_dir) + "</WorkingDirectory>");
  line(out, 4, "</Exec>");
  line(out, 2, "</Actions>");
  line(out, 0, "</Task>");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Crontab text.

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == text.npos ? text.size() : nl;
    std::string_view l = text.substr(start, end - start);
    if (nl != text.npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return lines;
}

bool belongs_to(std::string_view line, std::string_view marker) {
  return gax_base::trim_white_space_end(line).ends_with(marker);
}

}  // namespace

std::string apply_crontab_edit(std::string_view current, std::string_view label,
                               const std::optional<std::string>& replacement) {
  const std::string marker = "# " + std::string(label);
  std::string out;
  bool first = true;
  auto add = [&](std::string_view l) {
    if (!first) out.push_back('\n');
    out.append(l);
    first = false;
  };
  for (std::string_view l : split_lines(current))
    if (!belongs_to(l, marker)) add(l);
  if (replacement) add(*replacement);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

bool has_crontab_line(std::string_view crontab, std::string_view label) {
  const std::string marker = "# " + std::string(label);
  for (std::string_view l : split_lines(crontab))
    if (belongs_to(l, marker)) return true;
  return false;
}

std::vector<std::string> labels_in(std::string_view crontab) {
  std::set<std::string> labels;
  for (std::string_view l : split_lines(crontab)) {
    const auto at = l.rfind("# ");
    if (at == l.npos) continue;
    std::string_view label = gax_base::trim_white_space(l.substr(at + 2));
    if (starts_with_prefix(label)) labels.emplace(label);
  }
  return {labels.begin(), labels.end()};
}

std::optional<std::string> schedulable_label(const Task& task) {
  if (task.trigger != TaskTrigger::cron && task.trigger != TaskTrigger::interval) return std::nullopt;
  return std::string(kLabelPrefix) + task.id;
}

std::vector<std::string> labels_to_remove(const std::vector<std::string>& installed,
                                          const std::set<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& l : installed)
    if (starts_with_prefix(l) && !expected.contains(l)) out.push_back(l);
  return out;
}

}  // namespace gax_sched

using gax_json::field;
using gax_sched::InstalledSchedule;
using gax_sched::ReconcileReport;

GAX_JSON_RECORD(gax_sched::InstalledSchedule, "InstalledSchedule", field("label", &InstalledSchedule::label),
                field("backend", &InstalledSchedule::backend), field("detail", &InstalledSchedule::detail),
                field("conflict_preserved", &InstalledSchedule::conflict_preserved))

GAX_JSON_RECORD(gax_sched::ReconcileReport, "ReconcileReport", field("removed", &ReconcileReport::removed),
                field("kept", &ReconcileReport::kept), field("errors", &ReconcileReport::errors))

#include "gax_sched/os_schedule.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "gax_base/private_file.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/shell.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_sched {
namespace {

Task task_with(TaskTrigger trigger, std::string schedule, std::string id = "abcd1234-5") {
  Task t = Task::make("n", "p", gax_base::Timestamp{});
  t.id = std::move(id);
  t.with_trigger(trigger, std::move(schedule));
  return t;
}

std::string line_of(TaskTrigger trigger, std::string schedule, std::string program = "/usr/bin/gax",
                    std::vector<std::string> args = {}) {
  auto spec = OsScheduleSpec::from_task(task_with(trigger, std::move(schedule)), std::move(program), std::move(args));
  if (!spec) return "ERR " + spec.error().display();
  auto line = spec->render_crontab_line();
  return line ? *line : "ERR " + line.error().display();
}

TEST(CrontabLine, IntervalsToScheduleParts) {
  const std::string tail = " /usr/bin/gax # dev.gax.task.abcd1234-5";
  struct Case {
    const char* interval;
    std::string line;
  } cases[] = {
      {"5m", "*/5 * * * *" + tail},
      {"1m", "*/1 * * * *" + tail},
      {"1h", "0 * * * *" + tail},
      {"6h", "0 */6 * * *" + tail},
      {"24h", "0 0 * * *" + tail},
      {"30s",
       "ERR schedule not expressible: cron granularity is whole minutes; 30s is not (use launchd StartInterval on "
       "macOS)"},
      {"90s",
       "ERR schedule not expressible: cron granularity is whole minutes; 90s is not (use launchd StartInterval on "
       "macOS)"},
      {"7m",
       "ERR schedule not expressible: 7-minute interval doesn't divide 60 evenly (1,2,3,4,5,6,10,12,15,20,30 do); "
       "spacing would be irregular"},
      {"90m",
       "ERR schedule not expressible: 5400s isn't expressible as an evenly-spaced cron schedule; use launchd "
       "StartInterval"},
      {"5h", "ERR schedule not expressible: 5-hour interval doesn't divide 24 evenly"},
      {"48h", "ERR schedule not expressible: 48-hour interval doesn't divide 24 evenly"},
      {"0s",
       "ERR schedule not expressible: cron granularity is whole minutes; 1s is not (use launchd StartInterval on "
       "macOS)"},
      {"-5m",
       "ERR schedule not expressible: cron granularity is whole minutes; 1s is not (use launchd StartInterval on "
       "macOS)"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(TaskTrigger::interval, c.interval), c.line) << c.interval;
}

TEST(CrontabLine, CronCommandQuotingAndEscapes) {
  EXPECT_EQ(line_of(TaskTrigger::cron, "  0  9\t* * 1-5 "), "0 9 * * 1-5 /usr/bin/gax # dev.gax.task.abcd1234-5");
  EXPECT_EQ(line_of(TaskTrigger::cron, "0 9 * * 1-5", "/usr/bin/gax", {"run", "my file.txt"}),
            "0 9 * * 1-5 /usr/bin/gax run 'my file.txt' # dev.gax.task.abcd1234-5");
  // cron reads a bare % as a line break: every one is escaped.
  EXPECT_EQ(line_of(TaskTrigger::cron, "0 9 * * *", "/bin/date", {"+%Y-%m"}),
            "0 9 * * * /bin/date '+\\%Y-\\%m' # dev.gax.task.abcd1234-5");
  EXPECT_EQ(line_of(TaskTrigger::cron, "0 9 * * MON"),
            "ERR schedule not expressible: cron field \"MON\" has unsupported characters");
  EXPECT_EQ(line_of(TaskTrigger::manual, ""), "ERR trigger Manual is not OS-schedulable (use Interval or Cron)");
  EXPECT_EQ(line_of(TaskTrigger::file_watch, ""), "ERR trigger FileWatch is not OS-schedulable (use Interval or Cron)");

  OsScheduleSpec spec{"dev.gax.task.x", "/bin/prog", {"a"}, "/tmp/w d", "/tmp/log", CronTrigger{"0 1 * * *"}, {}};
  EXPECT_EQ(*spec.render_crontab_line(), "0 1 * * * cd '/tmp/w d' && /bin/prog a >> /tmp/log 2>&1 # dev.gax.task.x");
}

TEST(CrontabLine, CommandValuesAndLabelsAreChecked) {
  auto err = [](const Task& t, std::string program, std::vector<std::string> args) {
    auto s = OsScheduleSpec::from_task(t, std::move(program), std::move(args));
    return s ? std::string() : s.error().display();
  };
  const Task ok = task_with(TaskTrigger::interval, "5m");
  EXPECT_EQ(err(ok, "/bin/a\tb", {}), "invalid command value: program contains a control character (U+0009)");
  EXPECT_EQ(err(ok, "", {}), "invalid command value: program is empty");
  EXPECT_EQ(err(ok, "/bin/a", {"x", ""}), "invalid command value: arg is empty");
  EXPECT_EQ(err(ok, "/bin/a", {"\xc2\x85"}), "invalid command value: arg contains a control character (U+0085)");
  EXPECT_EQ(err(task_with(TaskTrigger::interval, "5m", "ab\ncd"), "/bin/a", {}),
            "invalid command value: label contains a control character (U+000A)");
  // A task id that could end the command or pass for another label never reaches the crontab.
  EXPECT_NE(err(task_with(TaskTrigger::interval, "5m", "x # dev.gax.task.y"), "/bin/a", {}), "");
  EXPECT_NE(err(task_with(TaskTrigger::interval, "5m", "x%y"), "/bin/a", {}), "");
  EXPECT_EQ(err(ok, "/bin/it's ok", {"é"}), "");
}

// Every field is expanded within its range before a line is made: cron would install what the
// loop refuses, or a line that never runs.
TEST(CrontabLine, CronFieldsAreCheckedBeforeInstalling) {
  struct Case {
    const char* expr;
    const char* error;  // empty: accepted
  } cases[] = {
      {"99 99 99 99 99", "schedule not expressible: cron field \"99\" out of range [0,59]"},
      {"*/0 * * * *", "schedule not expressible: cron step must be positive: \"*/0\""},
      {"1-0 * * * *", "schedule not expressible: cron field \"1-0\" out of range [0,59]"},
      {"0 24 * * *", "schedule not expressible: cron field \"24\" out of range [0,23]"},
      {"0 0 0 * *", "schedule not expressible: cron field \"0\" out of range [1,31]"},
      {"0 0 * 13 *", "schedule not expressible: cron field \"13\" out of range [1,12]"},
      {"0 0 * * 7", "schedule not expressible: cron field \"7\" out of range [0,6]"},
      {"0,,5 * * * *", "schedule not expressible: bad value in cron field \"\""},
      {"5- * * * *", "schedule not expressible: bad range in cron field \"5-\""},
      {"0 9 * * 1-5", ""},
      {"*/15 0-23/2 1,15 */3 0", ""},
  };
  for (const auto& c : cases) {
    auto spec = OsScheduleSpec::from_task(task_with(TaskTrigger::cron, c.expr), "/bin/true", {});
    EXPECT_EQ(spec ? std::string() : spec.error().display(), c.error) << c.expr;
    // A spec made by hand is checked again when its line is rendered.
    OsScheduleSpec by_hand{"dev.gax.task.x", "/bin/true", {}, {}, {}, CronTrigger{c.expr}, {}};
    auto line = by_hand.render_crontab_line();
    EXPECT_EQ(line ? std::string() : line.error().display(), c.error) << c.expr;
  }
}

TEST(CrontabLine, UnreadableIntervalsAreRefusedNotReplaced) {
  for (const char* text : {"2d", "500ms", "", "soon"}) {
    EXPECT_EQ(line_of(TaskTrigger::interval, text),
              "ERR schedule not expressible: interval \"" + std::string(text) +
                  "\" cannot be read: give a number of seconds, minutes or hours (\"30s\", \"5m\", \"1h\", \"300\")")
        << text;
  }
}

// What cron hands the shell for a line's command: everything up to the first '%' that no
// backslash escapes, with "\%" read as '%'. Some crons (this platform's among them) also read
// "\\" as one backslash (`collapse`); a backslash before any other character stays.
std::string cron_command(const std::string& line, bool collapse, bool* cut) {
  std::size_t pos = 0;
  for (int field = 0; field < 5; ++field) pos = line.find(' ', pos) + 1;
  std::string out;
  bool escaped = false;
  *cut = false;
  for (std::size_t i = pos; i < line.size(); ++i) {
    const char c = line[i];
    if (escaped) {
      if (c == '%' || (collapse && c == '\\'))
        out.back() = c;
      else
        out.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      out.push_back(c);
      escaped = true;
    } else if (c == '%') {
      *cut = true;
      break;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(CrontabLine, PercentsAndBackslashesReachTheProgramExactly) {
  const std::vector<std::string> args = {"100%", "a\\%b",      "\\\\%",  "%%",   "'%'",   "x\\",
                                         "\\",   "it's 5%\\%", "x\\\\y", "p\\q", "\\\\\\"};
  gax_testing::TempDir tmp;
  const auto out = tmp / "out";
  OsScheduleSpec spec{"dev.gax.task.x", "/usr/bin/printf", {"%s\\n"}, "/", out.string(), CronTrigger{"0 9 * * *"}, {}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto line = spec.render_crontab_line();
  ASSERT_TRUE(line) << line.error().display();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  for (bool collapse : {false, true}) {
    bool cut = false;
    const std::string command = cron_command(*line, collapse, &cut);
    ASSERT_FALSE(cut) << *line;
    // The real shell runs what cron would hand it.
    std::filesystem::remove(out);
    ASSERT_EQ(std::system(("/bin/sh -c " + shell_quote(command)).c_str()), 0) << command;
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, want) << *line << (collapse ? " (\\\\ read as \\)" : "");
  }
}

// A stand-in for the `crontab` program that writes its pid and then hangs.
std::filesystem::path hanging_crontab(const gax_testing::TempDir& tmp) {
  const auto script = tmp.write(
      "bin/crontab", "#!/bin/sh\necho $$ > " + gax_testing::shell_word(tmp.str("pid")) + "\nexec sleep 300\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(CrontabWaits, ASlowCrontabIsKilledAtItsBoundOrWhenTheCallerStops) {
  gax_testing::TempDir tmp;
  const auto script = hanging_crontab(tmp);
  auto read_pid = [&]() -> pid_t {
    std::ifstream in(tmp / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  Crontab bounded({script.string()}, tmp / "lock",
                  CrontabLimits{std::chrono::seconds(5), std::chrono::milliseconds(300)});
  auto r = bounded.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "crontab failed: did not finish within 300 ms");
  // (On a slow machine the program may have been ended before it wrote its pid.)
  const pid_t slow = read_pid();
  EXPECT_TRUE(slow <= 0 || gax_testing::eventually([&] { return process_gone(slow); }, std::chrono::seconds(20)));

  std::filesystem::remove(tmp / "pid");
  Crontab stopped({script.string()}, tmp / "lock");
  gax_async::CancellationToken stop;
  stopped.set_stop(stop);
  std::thread ctrl_c([&] {
    // Once the program runs, the caller gives up.
    if (gax_testing::eventually([&] { return read_pid() > 0; }, std::chrono::seconds(20))) stop.cancel();
  });
  auto interrupted = stopped.read();
  ctrl_c.join();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().display(), "interrupted while waiting for the crontab program");
  const pid_t killed = read_pid();
  ASSERT_GT(killed, 0);
  EXPECT_TRUE(gax_testing::eventually([&] { return process_gone(killed); }, std::chrono::seconds(20)));
}

TEST(CrontabWaits, AHeldEditLockIsWaitedForBoundedAndInterruptibly) {
  gax_testing::TempDir tmp;
  const auto script = hanging_crontab(tmp);
  const auto lock_path = tmp / "lockdir" / "crontab.lock";
  // Another holder of the lock (flock excludes other open descriptions, even of this process).
  auto holder = gax_base::open_private_append(lock_path);
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder->fd(), LOCK_EX), 0);
  auto spec = OsScheduleSpec::from_task(task_with(TaskTrigger::interval, "1h"), "/bin/true", {});

  Crontab bounded({script.string()}, lock_path, CrontabLimits{std::chrono::milliseconds(200), std::chrono::seconds(5)});
  auto timed_out = bounded.install(*spec);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(),
            "crontab lock: timed out after 200 ms waiting for the lock of " + lock_path.string());

  Crontab stopped({script.string()}, lock_path);
  gax_async::CancellationToken stop;
  stopped.set_stop(stop);
  std::thread ctrl_c([&] { stop.cancel(); });
  auto interrupted = stopped.uninstall("dev.gax.task.x");
  ctrl_c.join();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().display(),
            "crontab lock: interrupted while waiting for the lock of " + lock_path.string());
  EXPECT_FALSE(std::filesystem::exists(tmp / "pid"));  // the crontab program never ran
}

// The owner's home handed to an OS entry and the crontab's lock come from the environment the
// caller gives: GAX_HOME (or HOME/.gax) for the home, HOME alone for the lock.
TEST(OwnerPlaces, HomeAndLockFollowTheGivenEnvironment) {
  gax_testing::TempDir tmp;
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> lock;
  };
  const std::string h = tmp.str("h");
  const std::string g = tmp.str("g");
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"HOME", h}}, h + "/.gax", std::filesystem::path(h) / ".gax/crontab.lock"},
      {{{"HOME", h}, {"GAX_HOME", g}}, g, std::filesystem::path(h) / ".gax/crontab.lock"},
      {{{"GAX_HOME", g}}, g, std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const gax_home::MapEnv env(c.vars);
    EXPECT_EQ(current_owner_home(env), c.home) << testing::PrintToString(c.vars);
    EXPECT_EQ(default_crontab_lock(env), c.lock) << testing::PrintToString(c.vars);
  }
}

TEST(ShellQuote, PlainWordsStayAndOthersAreQuoted) {
  EXPECT_EQ(shell_quote("/usr/bin/x-y_z.1:a=b"), "/usr/bin/x-y_z.1:a=b");
  EXPECT_EQ(shell_quote("two words"), "'two words'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(xml_escape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;");
}

TEST(CrontabEdit, ReplacesMarkedLinesAndKeepsOthers) {
  EXPECT_EQ(apply_crontab_edit("", "L", std::string("* * * * * a # L")), "* * * * * a # L\n");
  EXPECT_EQ(apply_crontab_edit("# c\n1 * * * * old # L\n2 * * * * other\n", "L", std::string("new # L")),
            "# c\n2 * * * * other\nnew # L\n");
  EXPECT_EQ(apply_crontab_edit("a\r\nb", "L", std::nullopt), "a\nb\n");
  EXPECT_EQ(apply_crontab_edit("x # L  \n", "L", std::nullopt), "");
  EXPECT_EQ(apply_crontab_edit("x # L y\n", "L", std::nullopt), "x # L y\n");
  EXPECT_EQ(labels_in("a # dev.gax.task.b\nc # dev.gax.task.a\n# x # dev.gax.task.b\nd # other.label\n"),
            (std::vector<std::string>{"dev.gax.task.a", "dev.gax.task.b"}));
  EXPECT_EQ(labels_to_remove({"dev.gax.task.a", "other", "dev.gax.task.b"}, {"dev.gax.task.b"}),
            (std::vector<std::string>{"dev.gax.task.a"}));
}

TEST(Renderings, LaunchdPlistGoldenForAnInterval) {
  OsScheduleSpec spec{"dev.gax.task.abc", "/usr/bin/true", {}, {}, {}, IntervalTrigger{300}, {}};
  EXPECT_EQ(
      *spec.render_launchd_plist(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>dev.gax.task.abc</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/usr/bin/true</string>\n"
      "  </array>\n"
      "  <key>StartInterval</key>\n"
      "  <integer>300</integer>\n"
      "  <key>RunAtLoad</key>\n"
      "  <false/>\n"
      "</dict>\n"
      "</plist>\n");
  spec.home = "/home/u/.gax";
  spec.log_path = "/tmp/l&g";
  const std::string p = *spec.render_launchd_plist();
  EXPECT_NE(p.find("  <key>EnvironmentVariables</key>\n  <dict>\n    <key>GAX_HOME</key>\n    "
                   "<string>/home/u/.gax</string>\n  </dict>\n"),
            std::string::npos);
  EXPECT_NE(p.find("  <key>StandardOutPath</key>\n  <string>/tmp/l&amp;g</string>\n  <key>StandardErrorPath</key>\n"),
            std::string::npos);
}

TEST(Renderings, CalendarIntervals) {
  EXPECT_EQ(*render_calendar_interval("30 2 * * *"),
            "  <dict>\n    <key>Minute</key>\n    <integer>30</integer>\n    <key>Hour</key>\n    "
            "<integer>2</integer>\n  </dict>\n");
  const std::string week = *render_calendar_interval("0 9 * * 1-5");
  EXPECT_TRUE(week.starts_with("  <array>\n  <dict>\n")) << week;
  EXPECT_NE(week.find("<key>Weekday</key>\n    <integer>5</integer>\n  </dict>\n  </array>\n"), std::string::npos);
  auto err = [](const char* e) { return render_calendar_interval(e).error().display(); };
  EXPECT_EQ(err("* * * * *"),
            "schedule not expressible: an all-`*` cron has no calendar constraint; use Interval { seconds: 60 }");
  EXPECT_EQ(err("0 0 1 * 1"),
            "schedule not expressible: launchd can't express cron's OR of day-of-month and day-of-week; "
            "install on Linux/cron or split into two schedules");
  EXPECT_EQ(err("*/5 9-17 * * 1-5"),
            "schedule not expressible: schedule expands to 540 launchd calendar entries (>366); use Interval, or a "
            "coarser cadence");
  const std::string every = *render_calendar_interval("*/1 * * * *");
  std::size_t dicts = 0;
  for (std::size_t at = every.find("<dict>"); at != std::string::npos; at = every.find("<dict>", at + 1)) ++dicts;
  EXPECT_EQ(dicts, 60u);
}

TEST(Renderings, TaskSchedulerGoldenAndTriggers) {
  OsScheduleSpec spec{"dev.gax.task.abc", "C:\\gax.exe", {"-c", "say \"hi\""}, {}, {}, CronTrigger{"30 2 * * *"}, {}};
  EXPECT_EQ(*spec.render_schtasks_xml(),
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <RegistrationInfo>\n"
            "    <Description>GAX task dev.gax.task.abc</Description>\n"
            "  </RegistrationInfo>\n"
            "  <Triggers>\n"
            "    <CalendarTrigger>\n"
            "      <StartBoundary>2000-01-01T02:30:00</StartBoundary>\n"
            "      <Enabled>true</Enabled>\n"
            "      <ScheduleByDay>\n"
            "        <DaysInterval>1</DaysInterval>\n"
            "      </ScheduleByDay>\n"
            "    </CalendarTrigger>\n"
            "  </Triggers>\n"
            "  <Principals>\n"
            "    <Principal id=\"Author\">\n"
            "      <LogonType>InteractiveToken</LogonType>\n"
            "      <RunLevel>LeastPrivilege</RunLevel>\n"
            "    </Principal>\n"
            "  </Principals>\n"
            "  <Settings>\n"
            "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
            "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
            "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
            "    <StartWhenAvailable>true</StartWhenAvailable>\n"
            "    <Enabled>true</Enabled>\n"
            "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
            "  </Settings>\n"
            "  <Actions Context=\"Author\">\n"
            "    <Exec>\n"
            "      <Command>C:\\gax.exe</Command>\n"
            "      <Arguments>-c &quot;say &quot;&quot;hi&quot;&quot;&quot;</Arguments>\n"
            "    </Exec>\n"
            "  </Actions>\n"
            "</Task>\n");
  struct Case {
    const char* expr;
    const char* contains;
  } cases[] = {
      {"0 9 * * 1", "<ScheduleByWeek>\n        <DaysOfWeek>\n          <Monday/>\n"},
      {"0 9 * * 0", "<Sunday/>"},
      {"0 9 * * 6", "<Saturday/>"},
      {"15 6 1 * *", "<Day>1</Day>\n        </DaysOfMonth>\n        <Months>\n          <January/>\n"},
      {"15 6 1 3 *", "<Months>\n          <March/>\n        </Months>\n"},
      {"5 * * * *",
       "<StartBoundary>2000-01-01T00:05:00</StartBoundary>\n      <Enabled>true</Enabled>\n      <Repetition>\n        "
       "<Interval>PT1H</Interval>"},
  };
  for (const auto& c : cases) {
    auto t = render_schtasks_cron(c.expr);
    ASSERT_TRUE(t) << c.expr << ": " << t.error().display();
    EXPECT_NE(t->find(c.contains), std::string::npos) << c.expr << "\n" << *t;
  }
  EXPECT_EQ(render_schtasks_cron("0 9 * * 1-5").error().display(),
            "schedule not expressible: Task Scheduler can't express a multi-valued day-of-week field (\"1-5\") in one "
            "trigger; use the in-daemon timer or split the schedule");
  EXPECT_EQ(render_schtasks_cron("* * * * *").error().display(),
            "schedule not expressible: a `*` minute means every minute; use Interval { seconds: 60 } instead");
  EXPECT_EQ(render_schtasks_cron("0 0 1 * 1").error().display(),
            "schedule not expressible: Task Scheduler can't express cron's OR of day-of-month and day-of-week; split "
            "into two schedules");
  EXPECT_EQ(render_schtasks_cron("0 9 * 3 *").error().display(),
            "schedule not expressible: a month filter on a daily schedule isn't expressible here; add a day-of-month");
  OsScheduleSpec interval{"dev.gax.task.abc", "/usr/bin/true", {}, {}, {}, IntervalTrigger{30}, {}};
  EXPECT_EQ(interval.render_schtasks_xml().error().display(),
            "schedule not expressible: Task Scheduler repetition granularity is whole minutes; 30s is not (use the "
            "in-daemon timer for sub-minute)");
  EXPECT_TRUE(interval.render_launchd_plist());
  interval.trigger = IntervalTrigger{5400};
  EXPECT_NE(interval.render_schtasks_xml()->find("<Interval>PT90M</Interval>"), std::string::npos);
}

// The real crontab program against a throw-away user's crontab (never the machine user's own).
class RealCrontab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the test runs as uid " << geteuid() << ", not root: it cannot make a throw-away user";
    }
    for (const std::string program : {"crontab", "useradd"}) {
      if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no " << program << " on PATH: no throw-away user's crontab can be made";
      }
    }
    user_ = "gaxcron" + std::to_string(getpid());
    ASSERT_EQ(std::system(("useradd -M -N -s /usr/sbin/nologin " + user_ + " >/dev/null 2>&1").c_str()), 0);
    crontab_ = Crontab({"crontab", "-u", user_}, lock_dir_ / "crontab.lock");
  }
  void TearDown() override {
    if (user_.empty()) return;
    std::system(("crontab -u " + user_ + " -r >/dev/null 2>&1; userdel " + user_ + " >/dev/null 2>&1").c_str());
  }
  std::string user_;
  gax_testing::TempDir tmp_;
  std::filesystem::path lock_dir_ = tmp_ / "lock";
  Crontab crontab_{std::vector<std::string>{"crontab"}};
};

TEST_F(RealCrontab, InstallReplaceListUninstallAndReconcile) {
  auto empty = crontab_.read();
  ASSERT_TRUE(empty) << empty.error().display();  // "no crontab for user" reads as empty
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(crontab_.write("MAILTO=\"\"\n17 3 * * * /bin/true # someone else's\n"));

  auto spec =
      OsScheduleSpec::from_task(task_with(TaskTrigger::cron, "0 9 * * 1-5", "aaaa0000-1"), "/bin/echo", {"50%"});
  ASSERT_TRUE(spec);
  auto installed = crontab_.install(*spec);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(
      gax_json::to_string(*installed),
      R"({"label":"dev.gax.task.aaaa0000-1","backend":"cron","detail":"0 9 * * 1-5 /bin/echo '50\\%' # dev.gax.task.aaaa0000-1"})");
  ASSERT_TRUE(crontab_.install(*spec));  // again: still one line, moved to the end
  auto spec2 = OsScheduleSpec::from_task(task_with(TaskTrigger::interval, "1h", "bbbb0000-2"), "/bin/true", {});
  ASSERT_TRUE(crontab_.install(*spec2));
  EXPECT_EQ(
      *crontab_.read(),
      "MAILTO=\"\"\n17 3 * * * /bin/true # someone else's\n0 9 * * 1-5 /bin/echo '50\\%' # dev.gax.task.aaaa0000-1\n"
      "0 * * * * /bin/true # dev.gax.task.bbbb0000-2\n");
  EXPECT_EQ(*crontab_.list_installed(),
            (std::vector<std::string>{"dev.gax.task.aaaa0000-1", "dev.gax.task.bbbb0000-2"}));

  EXPECT_EQ(*crontab_.uninstall("dev.gax.task.nothing"), false);
  EXPECT_EQ(*crontab_.uninstall("dev.gax.task.aaaa0000-1"), true);

  auto report = crontab_.reconcile_with_tasks({});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(gax_json::to_string(*report), R"({"removed":["dev.gax.task.bbbb0000-2"],"kept":0,"errors":[]})");
  EXPECT_EQ(*crontab_.read(), "MAILTO=\"\"\n17 3 * * * /bin/true # someone else's\n");

  // A crontab line cron itself rejects fails the write and changes nothing.
  auto bad = crontab_.write("not a cron line\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("crontab failed: exited with exit status: 1")) << bad.error().display();
  EXPECT_EQ(*crontab_.read(), "MAILTO=\"\"\n17 3 * * * /bin/true # someone else's\n");

  // With GAX_HOME naming another home, the user's crontab is not this home's to prune.
  const Crontab elsewhere({"crontab", "-u", user_}, lock_dir_ / "crontab.lock", {},
                          gax_home::MapEnv(std::map<std::string, std::string>{{"GAX_HOME", "/tmp/elsewhere"}}));
  ASSERT_TRUE(elsewhere.install(*spec2));
  EXPECT_EQ(gax_json::to_string(*elsewhere.reconcile_with_tasks({})), R"({"removed":[],"kept":0,"errors":[]})");
  Task keep = task_with(TaskTrigger::interval, "1h", "bbbb0000-2");
  EXPECT_EQ(gax_json::to_string(*crontab_.reconcile_with_tasks({keep})), R"({"removed":[],"kept":1,"errors":[]})");
}

// Installs and removals from many threads at once: each edit reads, changes
// and writes the whole crontab, so without the lock one would write back a
// text that lacks another's line.
TEST_F(RealCrontab, ConcurrentEditsLoseNoLine) {
  ASSERT_TRUE(crontab_.write("17 3 * * * /bin/true # someone else's\n"));
  ASSERT_TRUE(
      crontab_.install(*OsScheduleSpec::from_task(task_with(TaskTrigger::interval, "1h", "gone"), "/bin/true", {})));
  constexpr int kThreads = 6, kEach = 3;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread its own Crontab, as separate calls of the module functions make.
      Crontab mine({"crontab", "-u", user_}, lock_dir_ / "crontab.lock");
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto spec = OsScheduleSpec::from_task(
            task_with(TaskTrigger::interval, "1h", "t" + std::to_string(t) + "-" + std::to_string(i)), "/bin/true", {});
        if (!mine.install(*spec)) failures.fetch_add(1);
      }
      if (t == 0 && !mine.uninstall("dev.gax.task.gone")) failures.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto labels = crontab_.list_installed();
  ASSERT_TRUE(labels) << labels.error().display();
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) expected.push_back("dev.gax.task.t" + std::to_string(t) + "-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*labels, expected);
  EXPECT_TRUE(crontab_.read()->starts_with("17 3 * * * /bin/true # someone else's\n"));
  struct stat st {};
  ASSERT_EQ(::stat((lock_dir_ / "crontab.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lock_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RealCrontab, AnUnusableLockFailsTheEditAndChangesNothing) {
  ASSERT_TRUE(crontab_.write("17 3 * * * /bin/true # someone else's\n"));
  // The lock's place is a symbolic link: refused, never followed.
  std::filesystem::create_directories(tmp_ / "real");
  std::filesystem::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  Crontab linked({"crontab", "-u", user_}, tmp_ / "link" / "crontab.lock");
  auto r = linked.install(*OsScheduleSpec::from_task(task_with(TaskTrigger::interval, "1h"), "/bin/true", {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().find("crontab lock") != std::string::npos) << r.error().display();
  EXPECT_EQ(*crontab_.read(), "17 3 * * * /bin/true # someone else's\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "real" / "crontab.lock"));
}

TEST_F(RealCrontab, AnUnreadableCrontabFailsTheInstallInsteadOfWipingIt) {
  // A user crontab cannot manage (an unknown user) fails to list: the install must not go on to
  // write a crontab built from nothing.
  Crontab broken({"crontab", "-u", "no-such-user-gax"});
  auto spec = OsScheduleSpec::from_task(task_with(TaskTrigger::interval, "1h"), "/bin/true", {});
  auto r = broken.install(*spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("crontab failed: -l exited with")) << r.error().display();
  Crontab missing({"/nonexistent/crontab"});
  auto m = missing.install(*spec);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "No such file or directory");
}

}  // namespace
}  // namespace gax_sched

// What the browser tests share.
#pragma once

#include <chrono>

#include "gax_browser/chromium.hpp"

namespace gax_browser::test_support {

// The suite runs on two cores kept busy by other work, beside other tests that start browsers: a
// real browser's start, first page, commands and navigations get far more time than an idle
// machine needs (a start took over 30 s there), still bounded. Tests of a limit set their own.
inline chromium::LaunchTuning busy_machine_tuning() {
  using namespace std::chrono_literals;
  chromium::LaunchTuning t;
  t.startup_timeout = 120s;
  t.first_page_timeout = 120s;
  t.command_timeout = 120s;
  t.navigation_timeout = 120s;
  return t;
}

// How long a browser's processes may take to be gone once they were ended. Killed on two busy
// cores, a browser's dozen processes took over 10 s to go; the waits end as soon as they are
// gone, so this bound only limits how long a real failure takes to show.
inline constexpr std::chrono::seconds kProcessesGoneBound{120};

}  // namespace gax_browser::test_support

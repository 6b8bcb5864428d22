// A host for the tests: a fixed map of variables, a manual clock, real process spawning, and a
// temporary directory of its own as the system's temporary directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gax_external_agents/health.hpp"
#include "gax_external_agents/host.hpp"
#include "gax_home/env.hpp"
#include "gax_services/services.hpp"
#include "gax_services/system.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_external_agents::testing {

struct TestHost {
  gax_testing::TempDir dir;
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<health::HealthCache> cache = std::make_shared<health::HealthCache>();

  TestHost() {
    env->set("HOME", dir.str("home"));
    env->set("PATH", "/usr/bin:/bin");
    dir.mkdir("home");
    dir.mkdir("tmp");
  }
  Host host() const {
    static const auto processes = gax_services::system_services().processes;
    return Host{env, clock, processes, dir.path() / "tmp", cache};
  }
  // An executable shell script.
  std::filesystem::path script(const std::string& rel, const std::string& body) const {
    auto p = dir.write(rel, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

}  // namespace gax_external_agents::testing

// The services value for tests: the clock and file environment the test hands in (one
// ManualClock, a FaultFileEnv), a map of environment variables in place of the process's, with
// GAX_HOME naming the test's temporary home; real process spawning and HTTP, which run here. The
// `credentials` and `model_port` slots stay empty for the test to fill (for the credential service:
// gax_auth::CredentialService::create over this value and a secret store in memory).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gax_services/services.hpp"

namespace gax_services {

struct TestParts {
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<gax_base::FileEnv> files;  // null: the real file environment
  std::filesystem::path home;                // set as GAX_HOME unless `env` names it
  std::map<std::string, std::string> env;
};

Services test_services(TestParts parts);

}  // namespace gax_services

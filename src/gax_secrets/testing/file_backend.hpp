// A plaintext file store in place of the OS keychain, for test executables only: its definition
// is compiled into test binaries alone, so the shipped module cannot reach it. One directory; each
// secret is one file named "{service}.{key}" (slashes, backslashes and full stops in both replaced
// by underscores) holding the value's bytes exactly.
#pragma once

#include <filesystem>
#include <memory>

#include "gax_secrets/secret_store.hpp"

namespace gax_home {
class Env;
}

namespace gax_secrets::testing {

// A store over `dir` (made owner-private on first write).
std::shared_ptr<SecretBackend> file_backend(std::filesystem::path dir);

// The directory a test process uses: GAX_SECRETS_FILE_DIR when set and not empty, else a fresh
// directory of this process under ".gax-secrets-test-state" beside the test executable.
std::filesystem::path file_backend_dir(const gax_home::Env& env);

// "{service}.{key}" with '/', '\\' and '.' replaced by '_' in both.
std::string file_name(const SecretRef& ref);

}  // namespace gax_secrets::testing

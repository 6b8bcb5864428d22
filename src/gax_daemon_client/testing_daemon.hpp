// Test support: runs tests/python/daemon/scripted_daemon.py as a child process
// on 127.0.0.1 with a free port and reads back what it received.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "gax_daemon_client/memory_namespace.hpp"

extern char** environ;

namespace gax_daemon_client::testing {

inline std::filesystem::path source_dir() {
  if (const char* d = std::getenv("GAX_TEST_SOURCE_DIR"); d && *d) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gaxdc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The process environment, which these fixtures set (no_credentials): the daemon clients of the
// tests read it as the module's clients do.
inline std::shared_ptr<const gax_home::Env> test_env() {
  return std::shared_ptr<const gax_home::Env>(std::shared_ptr<void>(), &gax_home::process_env());
}
inline const gax_home::Env& test_env_ref() { return gax_home::process_env(); }

// Puts every credential out of a test's reach: no token, agent, timeout, home or memory-namespace
// setting, and `token_root` (an empty directory) where tokens are looked up. The version notice is
// silenced.
inline void no_credentials(const std::filesystem::path& token_root) {
  for (const char* v : {"GAX_AUTH_TOKEN", "GAX_AGENT_ID", "GAX_AGENT_TOKEN", "GAX_DAEMON_TIMEOUT", "GAX_HOME",
                        "GAX_MEMORY_NAMESPACE", "GAX_EXECUTE_TIMEOUT"})
    ::unsetenv(v);
  ::setenv("XDG_RUNTIME_DIR", token_root.c_str(), 1);
  ::setenv("GAX_NO_VERSION_WARNING", "1", 1);
  set_memory_namespace(std::nullopt, test_env_ref());
}

class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(const boost::json::value& script = boost::json::object{}) {
    auto script_path = dir_.path() / "script.json";
    log_ = dir_.path() / "events.jsonl";
    std::ofstream(script_path) << boost::json::serialize(script);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string py = "/usr/bin/python3";
    std::string prog = (source_dir() / "tests/python/daemon/scripted_daemon.py").string();
    std::string sp = script_path.string(), lp = log_.string();
    std::vector<char*> argv = {py.data(),
                               prog.data(),
                               const_cast<char*>("--script"),
                               sp.data(),
                               const_cast<char*>("--log"),
                               lp.data(),
                               const_cast<char*>("--exit-on-stdin-eof"),
                               nullptr};
    if (posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the scripted daemon");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("scripted daemon printed no port");
    port_ = std::stoi(line);
  }
  ~ScriptedDaemon() { stop(); }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::vector<boost::json::object> events() const {
    std::vector<boost::json::object> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  // Texts of the frames received from clients, in order (optionally of one method, and only on the
  // connections numbered `from_conn` and later: the first is 0).
  std::vector<std::string> received(const std::string& method = "", std::int64_t from_conn = 0) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (!e.contains("dir") || e.at("dir") != "in" || !e.contains("text")) continue;
      if (e.at("conn").as_int64() < from_conn) continue;
      std::string t(e.at("text").as_string());
      if (!method.empty()) {
        boost::system::error_code ec;
        auto v = boost::json::parse(t, ec);
        if (ec || !v.is_object() || !v.as_object().contains("method") || v.at("method") != method.c_str()) continue;
      }
      out.push_back(t);
    }
    return out;
  }
  int count_events(const std::string& event) const {
    int n = 0;
    for (const auto& e : events())
      if (e.contains("event") && e.at("event") == event.c_str()) ++n;
    return n;
  }
  // Replies of the client to daemon -> client requests.
  std::vector<boost::json::object> client_replies() const {
    std::vector<boost::json::object> out;
    for (const auto& e : events())
      if (e.contains("event") && e.at("event") == "client_reply") out.push_back(e.at("frame").as_object());
    return out;
  }
  // Waits (bounded) until `pred` holds over the events.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(*this)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(*this);
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace gax_daemon_client::testing

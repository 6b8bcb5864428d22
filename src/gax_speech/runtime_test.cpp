#include "gax_speech/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_home/env.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/shell.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_speech {
namespace {

namespace fs = std::filesystem;

void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SpeechSettings, RootInterpreterAndPath) {
  gax_testing::TempDir tmp;
  gax_home::MapEnv env({{"HOME", "/home/u"}, {"PATH", (tmp / "bin").string()}});
  EXPECT_EQ(speech_runtime_root(env), fs::path("/home/u/.gax/speech-runtime"));
  env.set("GAX_SPEECH_RUNTIME_DIR", " \t");
  EXPECT_EQ(speech_runtime_root(env), fs::path("/home/u/.gax/speech-runtime"));
  env.set("GAX_SPEECH_RUNTIME_DIR", " /x");
  EXPECT_EQ(speech_runtime_root(env), fs::path(" /x"));
  // A directory named like the interpreter does not count.
  fs::create_directories(tmp / "bin" / "python3.13");
  EXPECT_EQ(select_speech_python(env), "3.12");
  script(tmp / "bin" / "python3.11", "exit 0");
  EXPECT_EQ(select_speech_python(env), "python3.11");
  env.set("GAX_SPEECH_PYTHON", "pypy");
  EXPECT_EQ(select_speech_python(env), "pypy");
  EXPECT_EQ(speech_runtime_mlx_audio_spec(env), "mlx-audio==0.4.2");
  EXPECT_EQ(speech_runtime_spacy_model_spec(env).size(), 135u);
  EXPECT_EQ(SpeechRuntime::at("/r").command_for("tts").error().message(),
            "inference failed: unknown speech subcommand: tts");
  EXPECT_EQ(hf_hub_dir(env), fs::path("/home/u/.cache/huggingface/hub"));
  env.set("HF_HOME", "/hf");
  EXPECT_EQ(hf_hub_dir(env), fs::path("/hf/hub"));
  env.set("HF_HUB_CACHE", "/cache");
  EXPECT_EQ(hf_hub_dir(env), fs::path("/cache"));
}

// A fake uv on PATH: `venv` makes an interpreter that works, `pip install` the two console
// scripts; every call is logged. FAIL_PIP makes the installation fail.
struct Runtime : ::testing::Test {
  gax_testing::TempDir tmp;
  gax_services::Services s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, tmp / "home", {}});
  gax_home::MapEnv env;
  fs::path root() const { return tmp / "rt"; }
  void SetUp() override {
    env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    env.set("GAX_SPEECH_RUNTIME_DIR", root().string());
    env.set("GAX_SPEECH_PYTHON", "3.11");
    env.set("HOME", tmp.str("home"));
    script(tmp / "bin" / "uv", R"SH(here="$(dirname "$0")"
echo "$@" >> "$here/../uv.log"
if [ "$1" = venv ]; then
  for a in "$@"; do root="$a"; done
  mkdir -p "$root/bin"; printf '#!/bin/sh\nexit 0\n' > "$root/bin/python"; chmod +x "$root/bin/python"
elif [ "$1" = pip ]; then
  if [ -e "$here/fail_pip" ]; then echo "  no matching distribution  " >&2; exit 1; fi
  bin="$(dirname "$4")"
  for n in stt tts; do printf '#!/bin/sh\necho "$@"\necho "$HF_HUB_CACHE" >&2\n' > "$bin/mlx_audio.$n.generate"; chmod +x "$bin/mlx_audio.$n.generate"; done
fi)SH");
  }
  std::vector<std::string> uv_calls() {
    std::vector<std::string> out;
    std::ifstream in(tmp / "uv.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(Runtime, CreatedOnceThenCachedAndRepairedWhenAScriptGoesMissing) {
  SpeechRuntimeSlot slot;
  auto r = gax_async::block_on(slot.ensure(*s.processes, env));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, SpeechRuntime::at(root()));
  const std::string python = (root() / "bin" / "python").string();
  const std::vector<std::string> first = {
      "venv --python 3.11 " + root().string(),
      "pip install --python " + python + " mlx-audio==0.4.2 misaki[en] " + speech_runtime_spacy_model_spec(env)};
  EXPECT_EQ(uv_calls(), first);
  ASSERT_TRUE(gax_async::block_on(slot.ensure(*s.processes, env)));
  EXPECT_EQ(uv_calls().size(), 2u);  // ready: nothing is installed again
  // A missing console script: the packages are installed again into the healthy environment.
  fs::remove(root() / "bin" / "mlx_audio.tts.generate");
  ASSERT_TRUE(gax_async::block_on(slot.ensure(*s.processes, env)));
  auto calls = uv_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].starts_with("pip install")) << calls[2];
  // A broken interpreter: the environment is rebuilt, then the packages go in again.
  script(root() / "bin" / "python", "exit 1");
  ASSERT_TRUE(gax_async::block_on(slot.ensure(*s.processes, env)));
  calls = uv_calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "venv --python 3.11 --clear " + root().string());
}

TEST_F(Runtime, BootstrapFailures) {
  std::ofstream(tmp / "bin" / "fail_pip") << "1";
  SpeechRuntimeSlot slot;
  EXPECT_EQ(gax_async::block_on(slot.ensure(*s.processes, env)).error().message(),
            "inference failed: uv exited with exit status: 1:   no matching distribution  \n");
  env.set("PATH", (tmp / "nothing").string());
  fs::remove_all(root());
  EXPECT_EQ(gax_async::block_on(slot.ensure(*s.processes, env)).error().message(),
            "inference failed: `uv` is required to manage GAX's Python runtimes but was not found on PATH; install uv "
            "(https://docs.astral.sh/uv/)");
}

TEST_F(Runtime, SpeechChildrenOutputErrorsAndEnvironment) {
  SpeechRuntimeSlot slot;
  auto rt = gax_async::block_on(slot.ensure(*s.processes, env));
  ASSERT_TRUE(rt);
  auto charge = std::make_shared<int>(1);
  std::weak_ptr<int> weak = charge;
  auto out = gax_async::block_on(run_mlx_audio_command_with_env(
      *s.processes, env, *rt, "tts.generate", {"--text", "hi there"}, {{"HF_HUB_CACHE", "/mine"}}, std::move(charge)));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "--text hi there\n");
  EXPECT_EQ(out->stderr_text, "/mine\n");  // the caller's pair overrides the cache variable
  EXPECT_TRUE(weak.expired());
  // Megabytes on standard error and status 0: a success with all of it.
  script(rt->stt_generate, "head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 0");
  auto big =
      gax_async::block_on(run_mlx_audio_command_with_env(*s.processes, env, *rt, "stt.generate", {}, {}, nullptr));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->stderr_text.size(), 3000000u);
  script(rt->stt_generate, "echo 'model not found' >&2; exit 1");
  auto bad =
      gax_async::block_on(run_mlx_audio_command_with_env(*s.processes, env, *rt, "stt.generate", {}, {}, nullptr));
  EXPECT_EQ(bad.error().message(),
            "inference failed: " + rt->stt_generate.string() + " exited with exit status: 1: model not found\n");
  EXPECT_EQ(gax_async::block_on(run_mlx_audio_command_with_env(*s.processes, env, *rt, "x", {}, {}, nullptr))
                .error()
                .message(),
            "inference failed: unknown speech subcommand: x");
}

TEST_F(Runtime, AnAbandonedChildIsKilledAndKeepsItsChargeUntilItHasExited) {
  SpeechRuntimeSlot slot;
  auto rt = gax_async::block_on(slot.ensure(*s.processes, env));
  ASSERT_TRUE(rt);
  script(rt->tts_generate, "echo $$ > " + gax_testing::shell_word(tmp.str("pid.tmp")) + " && mv " +
                               gax_testing::shell_word(tmp.str("pid.tmp")) + " " +
                               gax_testing::shell_word(tmp.str("pid")) + "\nexec sleep 600");
  auto charge = std::make_shared<int>(1);
  std::weak_ptr<int> weak = charge;
  gax_async::CancellationToken stop;
  std::thread canceller([&] {
    gax_testing::eventually([&] { return fs::exists(tmp / "pid"); }, std::chrono::seconds(30));
    stop.cancel();
  });
  auto r = gax_async::block_on(gax_async::until(
      stop.wait_cancelled(),
      run_mlx_audio_command_with_env(*s.processes, env, *rt, "tts.generate", {}, {}, std::move(charge))));
  canceller.join();
  EXPECT_FALSE(r.has_value());  // the request was dropped
  const pid_t pid = std::stoi(slurp(tmp / "pid"));
  ASSERT_TRUE(gax_testing::eventually([&] { return weak.expired(); }, std::chrono::seconds(30)));
  // The share went only once the child had been reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace gax_speech

// The engine's speech tasks on the real parts of this layer: rows admitted by the admission
// coordinator against an injected free-memory figure, leased by the management store, MLX files
// fetched from a loopback hub, whisper model files from a loopback server, the ElevenLabs service on
// loopback, and the managed speech runtime's console scripts as real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/engine_services.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/management.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/shell.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_voice/wav.hpp"
#include "gax_whisper/whisper.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
namespace gi = gax_inference;
using namespace gax_local::testing;

class FreeMemory : public LiveMemoryProbe {
 public:
  std::atomic<std::uint64_t> mb{100000};
  std::expected<std::optional<std::uint64_t>, std::string> available_mb() override {
    return std::optional<std::uint64_t>(mb.load());
  }
};

// whisper.cpp's stand-in: hears the language it was given; a model file holding "hold" keeps its
// transcription running until the test lets it go.
class Whisper : public gax_whisper::WhisperBackend {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> holding{false};
  std::atomic<bool> asked_to_stop{false};

  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  struct State : gax_whisper::WhisperState {
    Whisper* owner;
    bool hold;
    std::string said;
    State(Whisper* o, bool h) : owner(o), hold(h) {}
    std::expected<void, std::string> full(const gax_whisper::FullParams& p, std::span<const float>) override {
      if (hold) {
        owner->holding = true;
        std::stop_callback wake(p.stop, [o = owner] {
          std::lock_guard lk(o->mu);
          o->cv.notify_all();
        });
        std::unique_lock lk(owner->mu);
        owner->cv.wait_for(lk, std::chrono::seconds(60), [&] { return owner->released || p.stop.stop_requested(); });
        owner->asked_to_stop = p.stop.stop_requested();
      }
      said = "heard in " + p.language;
      return {};
    }
    int n_segments() const override { return 1; }
    std::expected<std::string, std::string> segment_text(int) const override { return said; }
  };
  struct Context : gax_whisper::WhisperContext {
    Whisper* owner;
    bool hold;
    Context(Whisper* o, bool h) : owner(o), hold(h) {}
    std::expected<std::unique_ptr<gax_whisper::WhisperState>, std::string> create_state() override {
      return std::make_unique<State>(owner, hold);
    }
  };
  std::expected<std::shared_ptr<gax_whisper::WhisperContext>, std::string> load(
      const fs::path& model, const gax_whisper::ContextParams&) override {
    std::ifstream in(model);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return std::make_shared<Context>(this, bytes == "hold");
  }
};

void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ModelSchema speech(ModelSchema r, gi::ModelCapability c, std::uint64_t latency) {
  r.capabilities = {c};
  r.available = true;
  r.cost.size_mb = 1;
  r.performance.latency_p50_ms = latency;
  return r;
}

ModelSchema whisper_row(std::string id, std::string model, std::uint64_t latency) {
  return speech(row_with(id, "Whisper-" + model, gi::source::WhisperCpp{model}), gi::ModelCapability::SpeechToText,
                latency);
}

ModelSchema elevenlabs_row(std::string id, gi::ModelCapability c, std::string base) {
  auto r = proprietary_row(id, "elevenlabs", gi::auth::ApiKeyEnv{"ELEVENLABS_API_KEY"});
  std::get<gi::source::Proprietary>(r.source).endpoint = std::move(base);
  return speech(std::move(r), c, 100);
}

struct Speech {
  StubHub hub;
  gax_testing::TempDir d;
  std::shared_ptr<gax_testing::ManualClock> clock = std::make_shared<gax_testing::ManualClock>();
  gax_services::Services services = gax_services::test_services({.clock = clock,
                                                                 .home = d / "home",
                                                                 .env = {{"HF_HUB_CACHE", d.str("hub")},
                                                                         {"HF_ENDPOINT", hub.url()},
                                                                         {"HOME", d.str("user")},
                                                                         {"TMPDIR", d.str("tmp")},
                                                                         {"GAX_SPEECH_RUNTIME_DIR", d.str("rt")}}});
  // The ElevenLabs service and the whisper model files.
  std::vector<gax_testing::HttpRequest> service_requests;
  std::mutex service_mu;
  gax_testing::LoopbackHttpServer service{[this](const gax_testing::HttpRequest& r) {
    {
      std::lock_guard lk(service_mu);
      service_requests.push_back(r);
    }
    if (r.path == "/whisper/ggml-tiny.bin") return gax_testing::HttpReply::text(200, "model");
    if (r.path == "/whisper/ggml-held.bin") return gax_testing::HttpReply::text(200, "hold");
    if (r.path == "/v1/speech-to-text")
      return gax_testing::HttpReply::text(200, R"({"text":"from the service","language_code":"en"})",
                                          "application/json");
    if (r.path.starts_with("/v1/text-to-speech/"))
      return gax_testing::HttpReply::text(200, "RIFF-service", "audio/wav");
    return gax_testing::HttpReply::text(404, "not found");
  }};
  std::shared_ptr<FreeMemory> memory = std::make_shared<FreeMemory>();
  std::shared_ptr<Whisper> whisper = std::make_shared<Whisper>();
  std::shared_ptr<AdmissionCoordinator> admission;
  std::unique_ptr<gi::InferenceEngine> engine;
  std::vector<ModelSchema> rows;
  fs::path audio = d / "clip.wav";
  gi::SpeechPolicy policy;
  gi::ProviderKeyLookup key_lookup = [](const std::string& name) -> std::expected<std::string, std::string> {
    if (name == "ELEVENLABS_API_KEY") return std::string("sk-test");
    return std::unexpected(std::string("unset"));
  };

  Speech() {
    fs::create_directories(d / "tmp");
    std::ofstream(audio, std::ios::binary) << gax_voice::write_wav_i16(std::vector<std::int16_t>(160, 1), 16000, 1);
  }

  void make() {
    auto fetcher = std::make_shared<ModelFetcher>(services);
    auto registry_services = std::make_shared<LocalRegistryServices>(
        UnifiedRegistry(d / "models", d / "state", rows), services.env, std::make_shared<FakeProbes>(), fetcher);
    admission = AdmissionCoordinator::create(
        {.hardware = {65536}, .policy = {ResourcePolicyKind::Share80, {}}, .probe = memory});
    gi::EngineParts p;
    p.config.state_dir = d / "state";
    p.config.models_dir = d / "models";
    p.registry = std::make_shared<const gi::UnifiedRegistry>(rows);
    p.registry_services = registry_services;
    p.management = std::make_shared<ManagementStore>(
        ManagementDirs{d / "mm/tombstones", d / "mm/operations", d / "mm/leases", d / "mm/last-used"}, clock);
    p.admission = admission;
    p.files = services.files;
    p.clock = clock;
    p.env = services.env;
    auto sp = std::make_shared<gi::SpeechServices>();
    sp->services = std::make_shared<const gax_services::Services>(services);
    sp->http = std::make_shared<gax_http::Client>();
    sp->whisper = whisper;
    sp->whisper_models_url = service.url("/whisper");
    sp->key_lookup = key_lookup;
    sp->policy = policy;
    p.speech = sp;
    engine = std::make_unique<gi::InferenceEngine>(std::move(p));
  }

  // The refusal admission gives the row now, as the engine shows it.
  std::string refusal(const ModelSchema& row) {
    auto r = admission->reserve(row, 0);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : gax_inference_types::from_admission(r.error()).message();
  }

  std::expected<gi::TranscribeResult, InferenceError> transcribe(std::optional<std::string> model = std::nullopt) {
    gi::TranscribeRequest req;
    req.audio_path = audio.string();
    req.model = std::move(model);
    return gax_async::block_on(engine->transcribe(std::move(req)));
  }
  std::vector<std::string> service_paths() {
    std::lock_guard lk(service_mu);
    std::vector<std::string> out;
    for (const auto& r : service_requests) out.push_back(r.path);
    return out;
  }
};

TEST(SpeechEngine, TranscriptionFallsFromAFailingRowToTheNextAndHonoursAnExplicitModel) {
  Speech s;
  // The missing model is the faster row, so it is tried first; its download fails.
  s.rows = {whisper_row("whisper-tiny", "tiny", 20), whisper_row("whisper-missing", "missing", 10),
            elevenlabs_row("scribe_v1", gi::ModelCapability::SpeechToText, s.service.url("//"))};
  s.make();
  auto local = s.transcribe();
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->text, "heard in auto");
  EXPECT_EQ(local->model_used, "Whisper-tiny");
  EXPECT_FALSE(local->language);
  EXPECT_FALSE(local->routing_explanation);
  EXPECT_EQ(s.service_paths(), (std::vector<std::string>{"/whisper/ggml-missing.bin", "/whisper/ggml-tiny.bin"}));
  EXPECT_TRUE(fs::exists(s.d / "user" / ".gax" / "whisper" / "ggml-tiny.bin"));
  EXPECT_EQ(s.admission->in_flight_mb(), 0u);  // every row's charge was released

  // A named model that fails ends the request with its own error.
  auto missing = s.transcribe("whisper-missing");
  EXPECT_EQ(missing.error().message(), "inference failed: whisper download: whisper model download " +
                                           s.service.url("/whisper/ggml-missing.bin") + " returned 404 Not Found");
  auto remote = s.transcribe("scribe_v1");
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->text, "from the service");
  EXPECT_EQ(remote->model_used, "scribe_v1");
  EXPECT_EQ(remote->language, "en");
  EXPECT_EQ(s.transcribe("nope").error().message(), "model not found: nope");
  EXPECT_EQ(s.admission->in_flight_mb(), 0u);
}

TEST(SpeechEngine, RefusedAdmissionRoutesToTheServiceAndSaysWhy) {
  Speech s;
  s.rows = {whisper_row("whisper-tiny", "tiny", 20),
            elevenlabs_row("scribe_v1", gi::ModelCapability::SpeechToText, s.service.url("/")),
            speech(mlx_row("kokoro", "Kokoro-82M-6bit", "mlx-community/Kokoro-82M-6bit"),
                   gi::ModelCapability::TextToSpeech, 20),
            elevenlabs_row("eleven_v2", gi::ModelCapability::TextToSpeech, s.service.url("/"))};
  s.make();
  s.memory->mb = 100;  // far less free memory than a load and the emergency reserve need
  const std::string refused = s.refusal(s.rows[0]);
  ASSERT_NE(refused.find("emergency reserve"), std::string::npos) << refused;

  auto heard = s.transcribe();
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(heard->model_used, "scribe_v1");
  EXPECT_EQ(heard->routing_explanation, "Local speech recognition was blocked (" + refused +
                                            "); GAX routed to a remote provider, which may affect privacy and cost.");
  // Nothing of the refused row was fetched.
  EXPECT_EQ(s.service_paths(), std::vector<std::string>{"/v1/speech-to-text"});
  // Naming the refused row returns the refusal itself.
  EXPECT_EQ(s.transcribe("whisper-tiny").error().message(), refused);

  gi::SynthesizeRequest say;
  say.text = "hello";
  say.output_path = (s.d / "out" / "hello.wav").string();
  auto said = gax_async::block_on(s.engine->synthesize(say));
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(said->model_used, "eleven_v2");
  EXPECT_EQ(said->voice_used, "MKCjzDUor9GPjfCOGOtw");
  EXPECT_EQ(said->audio_path, say.output_path);
  EXPECT_EQ(slurp(s.d / "out" / "hello.wav"), "RIFF-service");
  EXPECT_EQ(said->routing_explanation, "Local speech synthesis was blocked (" + s.refusal(s.rows[2]) +
                                           "); GAX routed to a remote provider, which may affect privacy and cost.");
  EXPECT_EQ(s.hub.total_gets(), 0);
  EXPECT_EQ(s.admission->in_flight_mb(), 0u);

  // With memory back, the local row is admitted and served.
  s.memory->mb = 100000;
  auto local = s.transcribe();
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->model_used, "Whisper-tiny");
  EXPECT_FALSE(local->routing_explanation);
}

TEST(SpeechEngine, TheEnginesSpeechPolicyOrdersAndTrimsTheRows) {
  for (const bool local_first : {true, false}) {
    Speech s;
    s.policy.local_first = local_first;
    s.rows = {whisper_row("whisper-tiny", "tiny", 20),
              elevenlabs_row("scribe_v1", gi::ModelCapability::SpeechToText, s.service.url("/"))};
    s.make();
    auto rows = s.engine->speech_candidates(gi::ModelCapability::SpeechToText, std::nullopt);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->front().id, local_first ? "whisper-tiny" : "scribe_v1");
    auto heard = s.transcribe();
    ASSERT_TRUE(heard) << heard.error().message();
    EXPECT_EQ(heard->model_used, local_first ? "Whisper-tiny" : "scribe_v1");
  }
  // Without remote fallback a refused local row is the end of the request.
  Speech s;
  s.policy.allow_remote_fallback = false;
  s.rows = {whisper_row("whisper-tiny", "tiny", 20),
            elevenlabs_row("scribe_v1", gi::ModelCapability::SpeechToText, s.service.url("/"))};
  s.make();
  s.memory->mb = 100;
  EXPECT_EQ(s.transcribe().error().message(), s.refusal(s.rows[0]));
  EXPECT_TRUE(s.service_paths().empty());
}

TEST(SpeechEngine, RowsThatCannotSynthesizeHereFailInTurnAndTheLastErrorIsReturned) {
  Speech s;
  auto windows =
      speech(row_with("win-tts", "Windows-TTS", gi::source::WindowsSpeech{}), gi::ModelCapability::TextToSpeech, 1);
  auto ollama = speech(row_with("ollama-tts", "Ollama-TTS", gi::source::Ollama{"tts", "http://127.0.0.1:1"}),
                       gi::ModelCapability::TextToSpeech, 2);
  s.rows = {windows, ollama, elevenlabs_row("eleven_v2", gi::ModelCapability::TextToSpeech, s.service.url("/"))};
  s.make();
  gi::SynthesizeRequest say;
  say.text = "hello";
  say.voice_instruction = "calm";
  say.strict_capabilities = true;
  // Every row fails in turn; the ElevenLabs row, tried last, refuses the advanced control it cannot
  // honour, and that is the error returned.
  auto strict = gax_async::block_on(s.engine->synthesize(say));
  EXPECT_EQ(
      strict.error().message(),
      "inference failed: ElevenLabs backend does not support Qwen3-TTS advanced controls [\"voice_instruction\"]; "
      "route to a Qwen3-TTS model or set strict_capabilities = false");
  EXPECT_TRUE(s.service_paths().empty());
  // With no memory to spare, a row admitted against memory would be refused: the Windows row is
  // not, so its own error comes back.
  s.memory->mb = 100;
  say.model = "win-tts";
  EXPECT_EQ(gax_async::block_on(s.engine->synthesize(say)).error().message(),
            "inference failed: Windows OS TTS is only available on Windows");
  say.model = "ollama-tts";
  EXPECT_EQ(gax_async::block_on(s.engine->synthesize(say)).error().message(),
            "inference failed: text-to-speech not implemented for model source: ollama-tts");
  s.memory->mb = 100000;
  // Without strict capabilities the control is dropped and the service speaks.
  say.model.reset();
  say.strict_capabilities = false;
  say.format = "MP3";
  auto spoken = gax_async::block_on(s.engine->synthesize(say));
  ASSERT_TRUE(spoken) << spoken.error().message();
  EXPECT_EQ(spoken->media_type, "audio/mpeg");
  EXPECT_TRUE(spoken->audio_path.ends_with("/speech.MP3")) << spoken->audio_path;
  EXPECT_TRUE(spoken->audio_path.starts_with(s.d.str("tmp"))) << spoken->audio_path;
  ASSERT_EQ(s.service_paths().size(), 1u);
  EXPECT_EQ(s.service_requests[0].target, "/v1/text-to-speech/MKCjzDUor9GPjfCOGOtw?output_format=mp3_44100_128");
  EXPECT_EQ(s.service_requests[0].body, R"({"text":"hello","model_id":"eleven_v2"})");
}

TEST(SpeechEngine, TheServiceKeyComesFromTheSecretLookup) {
  Speech s;
  auto store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  s.key_lookup = gi::provider_key_lookup(std::make_shared<gax_secrets::SecretLookup>(
      gax_secrets::LookupSources{s.services.env, std::nullopt, gax_secrets::SecretStore(store), {}, {}}));
  s.rows = {elevenlabs_row("scribe_v1", gi::ModelCapability::SpeechToText, s.service.url("/"))};
  s.make();
  EXPECT_EQ(s.transcribe().error().message(),
            "inference failed: missing API key ELEVENLABS_API_KEY; set the environment variable or store it with `gax "
            "secrets put ELEVENLABS_API_KEY`");
  ASSERT_TRUE(store->put({"gax", "ELEVENLABS_API_KEY"}, "sk-from-store"));
  auto heard = s.transcribe();
  ASSERT_TRUE(heard) << heard.error().message();
  ASSERT_EQ(s.service_requests.size(), 1u);
  EXPECT_EQ(s.service_requests[0].header("xi-api-key"), "sk-from-store");
}

TEST(SpeechEngine, ADroppedWhisperRequestStopsItsJobWhichKeepsItsChargeUntilItEnds) {
  Speech s;
  s.rows = {whisper_row("whisper-held", "held", 10)};
  s.make();
  gax_async::CancellationToken stop;
  std::atomic<bool> charged_while_running{false};
  std::thread canceller([&] {
    gax_testing::eventually([&] { return s.whisper->holding.load(); }, std::chrono::seconds(30));
    charged_while_running = s.admission->in_flight_mb() > 0;
    stop.cancel();  // the request goes away while whisper still runs
  });
  gi::TranscribeRequest req;
  req.audio_path = s.audio.string();
  auto r = gax_async::block_on(gax_async::until(stop.wait_cancelled(), s.engine->transcribe(req)));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(charged_while_running.load());
  // The dropped request asked whisper to stop and waited for it; the job's share went with it.
  EXPECT_TRUE(s.whisper->asked_to_stop.load());
  EXPECT_TRUE(gax_testing::eventually([&] { return s.admission->in_flight_mb() == 0; }, std::chrono::seconds(30)));
}

// A managed runtime of fake console scripts: synthesis records its arguments, tells the test it
// started, waits on the "go" pipe when one exists, and writes its audio file.
struct LocalSynthesis : Speech {
  fs::path rt = d / "rt";
  LocalSynthesis() {
    script(rt / "bin" / "python", "exit 0");
    const std::string ctl = d.str("ctl");
    fs::create_directories(ctl);
    auto in_ctl = [&](const char* name) { return gax_testing::shell_word(ctl + "/" + name); };
    script(rt / "bin" / "mlx_audio.stt.generate",
           "echo \"$*\" > " + in_ctl("stt-args") +
               "\n"
               "while [ $# -gt 0 ]; do case \"$1\" in --output-path) o=\"$2\";; esac; shift; done\n"
               "echo '{\"text\": \"from mlx\"}' > \"$o.json\"");
    script(rt / "bin" / "mlx_audio.tts.generate",
           "echo \"$*\" > " + in_ctl("args") + "\necho \"$MLX_DEVICE\" > " + in_ctl("device") + "\n" +
               "while [ $# -gt 0 ]; do case \"$1\" in --output_path) o=\"$2\";; esac; shift; done\n"
               "echo $$ > " +
               in_ctl("pid.tmp") + " && mv " + in_ctl("pid.tmp") + " " + in_ctl("pid") +
               "\n"
               "if [ -p " +
               in_ctl("go") + " ]; then timeout 60 cat " + in_ctl("go") +
               " > /dev/null; fi\n"
               "echo RIFF-local > \"$o/audio_000.wav\"");
    hub.put("mlx-community/Kokoro-82M-6bit", "config.json", "{}");
    hub.put("mlx-community/Kokoro-82M-6bit", "tokenizer.json", "{}");
    hub.put("mlx-community/Kokoro-82M-6bit", "model.safetensors", std::string(3 << 20, 'w'));
    hub.put("mlx-community/parakeet", "config.json", "{}");
    hub.put("mlx-community/parakeet", "tokenizer.json", "{}");
    hub.put("mlx-community/parakeet", "model.safetensors", std::string(1 << 20, 'p'));
    rows = {speech(mlx_row("kokoro", "Kokoro-82M-6bit", "mlx-community/Kokoro-82M-6bit"),
                   gi::ModelCapability::TextToSpeech, 20),
            speech(mlx_row("parakeet", "Parakeet-TDT-0.6B-v3-MLX", "mlx-community/parakeet"),
                   gi::ModelCapability::SpeechToText, 20)};
    make();
  }
  fs::path ctl(const char* name) { return d / "ctl" / name; }
};

TEST(SpeechEngine, ASynthesisChildHoldsTheChargeWhileItRuns) {
  LocalSynthesis s;
  ASSERT_EQ(::mkfifo(s.ctl("go").c_str(), 0600), 0);
  gi::SynthesizeRequest say;
  say.text = "hello";
  say.output_path = (s.d / "out" / "hello.wav").string();
  std::optional<std::expected<gi::SynthesizeResult, InferenceError>> said;
  std::thread request([&] { said = gax_async::block_on(s.engine->synthesize(say)); });
  ASSERT_TRUE(gax_testing::eventually([&] { return fs::exists(s.ctl("pid")); }, std::chrono::seconds(30)));
  EXPECT_GT(s.admission->in_flight_mb(), 0u);
  std::ofstream(s.ctl("go")) << "go\n";  // opens once the child reads the pipe; the child goes on
  request.join();
  ASSERT_TRUE(said && *said) << (said ? said->error().message() : "no result");
  EXPECT_EQ((*said)->model_used, "Kokoro-82M-6bit");
  EXPECT_EQ((*said)->media_type, "audio/wav");
  EXPECT_FALSE((*said)->routing_explanation);
  EXPECT_EQ(slurp(s.d / "out" / "hello.wav"), "RIFF-local\n");
  // The files came from the hub into the models directory, and the child was given the repository.
  EXPECT_TRUE(fs::exists(s.d / "models" / "Kokoro-82M-6bit" / "model.safetensors"));
  EXPECT_TRUE(slurp(s.ctl("args")).starts_with("--model mlx-community/Kokoro-82M-6bit --text hello --output_path "));
  EXPECT_EQ(slurp(s.ctl("device")), "cpu\n");
  EXPECT_EQ(s.admission->in_flight_mb(), 0u);
}

TEST(SpeechEngine, LocalRecognitionRunsTheRuntimesRecognitionScript) {
  LocalSynthesis s;
  gi::TranscribeRequest req;
  req.audio_path = s.audio.string();
  req.language = "English";
  req.timestamps = true;
  auto heard = gax_async::block_on(s.engine->transcribe(req));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(heard->text, "from mlx");
  EXPECT_EQ(heard->model_used, "Parakeet-TDT-0.6B-v3-MLX");
  EXPECT_EQ(heard->language, "English");
  const std::string args = slurp(s.ctl("stt-args"));
  EXPECT_TRUE(args.starts_with("--model mlx-community/parakeet --audio " + s.audio.string() + " --output-path "))
      << args;
  EXPECT_TRUE(args.ends_with(" --format json --language en --verbose\n")) << args;
  EXPECT_TRUE(fs::exists(s.d / "models" / "Parakeet-TDT-0.6B-v3-MLX" / "model.safetensors"));
  EXPECT_EQ(s.admission->in_flight_mb(), 0u);
}

TEST(SpeechEngine, AnAbandonedSynthesisReleasesTheChargeOnlyAfterTheChildHasExited) {
  LocalSynthesis s;
  ASSERT_EQ(::mkfifo(s.ctl("go").c_str(), 0600), 0);
  gax_async::CancellationToken stop;
  std::thread canceller([&] {
    gax_testing::eventually([&] { return fs::exists(s.ctl("pid")); }, std::chrono::seconds(30));
    stop.cancel();
  });
  gi::SynthesizeRequest say;
  say.text = "hello";
  auto r = gax_async::block_on(gax_async::until(stop.wait_cancelled(), s.engine->synthesize(say)));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  const pid_t pid = std::stoi(slurp(s.ctl("pid")));
  ASSERT_TRUE(gax_testing::eventually([&] { return s.admission->in_flight_mb() == 0; }, std::chrono::seconds(30)));
  // The last share went only once the killed child had been reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace gax_local

// Module functions of the voice features: speaker enrolment and the stored voiceprints, push-fed
// live transcription sessions, synthesis streams and the voice providers. Enrolment computes and
// writes on the blocking pool with the GIL released; pushes and stops wait on the shared runtime.
// The session registry and the two handle maps live from first use to the end of the process;
// nothing here starts a session or a stream, which the daemon offers instead.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/base64.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_voice/enrollment.hpp"
#include "gax_voice/enrollment_store.hpp"
#include "gax_voice/providers_info.hpp"
#include "gax_voice/push_listener.hpp"
#include "gax_voice/session.hpp"

namespace gax_runtime::voice {

struct PcmAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  std::string data_b64;
};
struct WavAudio {
  std::string path;
};
using EnrollAudioSpec = std::variant<PcmAudio, WavAudio>;

}  // namespace gax_runtime::voice

namespace v = gax_runtime::voice;
GAX_JSON_DECLARE(v::PcmAudio)
GAX_JSON_DECLARE(v::WavAudio)
GAX_JSON_DECLARE(v::EnrollAudioSpec)
GAX_JSON_RECORD(v::PcmAudio, "PcmAudio", gax_json::field("sample_rate", &v::PcmAudio::sample_rate),
                gax_json::field("channels", &v::PcmAudio::channels).default_with(+[] { return std::uint16_t{1}; }),
                gax_json::field("data_b64", &v::PcmAudio::data_b64))
GAX_JSON_RECORD(v::WavAudio, "WavAudio", gax_json::field("path", &v::WavAudio::path))
GAX_JSON_TAGGED(v::EnrollAudioSpec, "EnrollAudioSpec", "kind", (v::PcmAudio, "pcm"), (v::WavAudio, "wav"))

namespace gax_runtime {

namespace b = binding;
using Json = gax_json::Value;

gax_voice::VoiceSessionRegistry& voice_registry();

namespace {

// A concurrent map of handles by id; lookups copy the handle out and never hold the lock while
// they wait.
template <class H>
class HandleMap {
 public:
  std::optional<H> get(const std::string& id) const {
    std::lock_guard l(m_);
    auto it = map_.find(id);
    return it == map_.end() ? std::nullopt : std::optional<H>(it->second);
  }
  std::optional<H> take(const std::string& id) {
    std::lock_guard l(m_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    H h = std::move(it->second);
    map_.erase(it);
    return h;
  }
  std::vector<std::string> ids() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [id, h] : map_) out.push_back(id);
    return out;
  }

 private:
  // Every map lives for the process; taken before a fork, so the child's is free.
  gax_base::ForkSafeMutex& m_ = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::unordered_map<std::string, H> map_;
};

// Never destroyed: pool threads may still use them while the interpreter exits.
HandleMap<std::shared_ptr<gax_voice::PushHandle>>& push_handles() {
  static auto* m = new HandleMap<std::shared_ptr<gax_voice::PushHandle>>();
  return *m;
}
HandleMap<gax_async::CancellationToken>& tts_stream_handles() {
  static auto* m = new HandleMap<gax_async::CancellationToken>();
  return *m;
}

std::string ids_json(const char* key, const std::vector<std::string>& ids) {
  gax_json::Array a;
  for (const auto& id : ids) a.push_back(Json(id));
  gax_json::Object o;
  o[key] = std::move(a);
  return gax_json::write(o);
}

Json enrollment_json(const std::string& label, const std::string& model_id, const std::filesystem::path& path) {
  gax_json::Object o;
  o["label"] = label;
  o["model_id"] = model_id;
  o["path"] = path.string();
  return o;
}

// Steps after the audio JSON parsed, on the blocking pool: decode, enrol, store. `spec` is the
// call's own: its buffers are freed when it returns, also when `stop` ended it early.
std::expected<std::string, std::string> enroll(const std::string& label, v::EnrollAudioSpec spec,
                                               std::stop_token stop) {
  std::expected<gax_voice::Enrollment, gax_voice::VoiceError> e;
  if (auto* pcm = std::get_if<v::PcmAudio>(&spec)) {
    auto bytes = gax_base::base64_decode(pcm->data_b64);
    { auto text = std::move(pcm->data_b64); }  // the text, freed once decoded
    if (!bytes) return std::unexpected("invalid pcm data_b64: " + bytes.error());
    if (bytes->size() % 2 != 0) return std::unexpected(std::string("pcm bytes length must be even (16-bit samples)"));
    std::vector<std::int16_t> samples(bytes->size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>((*bytes)[2 * i] | (*bytes)[2 * i + 1] << 8);
    { auto decoded = std::move(*bytes); }  // freed before the work
    e = gax_voice::enroll_from_pcm(label, samples, pcm->sample_rate, pcm->channels, stop);
  } else {
    e = gax_voice::enroll_from_wav(label, std::get<v::WavAudio>(spec).path, stop);
  }
  if (!e) return std::unexpected("enroll: " + e.error().message());
  auto path = gax_voice::save_enrollment(services(), *e);
  if (!path) return std::unexpected(path.error().message());
  return gax_json::write(enrollment_json(e->label, e->embedding.model, *path));
}

gax_async::Task<std::string> push_frame(std::string session_id, std::string frame) {
  if (!voice_registry().contains(session_id))
    throw b::runtime_error("unknown session_id '" + gax_base::excerpt(session_id) + "'");
  auto handle = push_handles().get(session_id);
  if (!handle)
    throw b::runtime_error("session '" + gax_base::excerpt(session_id) +
                           "' is not a pcm_push session (push only works for sources of kind 'pcm_push')");
  auto pushed = co_await (*handle)->push(std::move(frame));
  if (!pushed) throw b::runtime_error("push failed: " + pushed.error().message());
  co_return std::string(R"({"accepted":true})");
}

gax_async::Task<std::string> stop_session(std::string session_id) {
  // Closing the channel ends the listener's input, and a push still waiting for room fails.
  if (auto handle = push_handles().take(session_id)) (*handle)->close();
  auto stopped = co_await voice_registry().shared_from_this()->stop(session_id);
  if (!stopped) throw b::runtime_error("session stop error: " + stopped.error().message());
  gax_json::Object o;
  o["session_id"] = session_id;
  o["stopped"] = true;
  co_return gax_json::write(o);
}

}  // namespace

// The process's voice sessions, made on first use. The sweeper is started by the first use in each
// process: a forked child has not its parent's.
gax_voice::VoiceSessionRegistry& voice_registry() {
  static auto* registry = new std::shared_ptr<gax_voice::VoiceSessionRegistry>(
      std::make_shared<gax_voice::VoiceSessionRegistry>(services().clock));
  (*registry)->start_sweeper();
  return **registry;
}

PyObject* py_enroll_speaker(b::Call& c) {
  auto spec = gax_json::from_str<v::EnrollAudioSpec>(c.text(1));
  if (!spec) throw b::runtime_error("invalid audio JSON: " + spec.error().message());
  auto job = [label = c.text(0), spec = std::move(*spec)](std::stop_token stop) mutable {
    return enroll(label, std::exchange(spec, {}), std::move(stop));
  };
  std::expected<std::string, std::string> r;
  try {
    r = b::block_stoppable(std::move(job));
  } catch (const b::PyErrorSet&) {
    throw;
  } catch (const std::exception& e) {
    throw b::runtime_error(std::string("blocking task: ") + e.what());
  }
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

PyObject* py_list_enrollments(b::Call&) {
  auto list = gax_voice::list_enrollments(services());
  if (!list) throw b::runtime_error(list.error().message());
  gax_json::Array a;
  for (const auto& e : *list) a.push_back(enrollment_json(e.label, e.model_id, e.path));
  gax_json::Object o;
  o["enrollments"] = std::move(a);
  return b::str(gax_json::write(o));
}

PyObject* py_remove_enrollment(b::Call& c) {
  const std::string& label = c.text(0);
  if (auto r = gax_voice::remove_enrollment(services(), label); !r) throw b::runtime_error(r.error().message());
  gax_json::Object o;
  o["label"] = label;
  o["removed"] = true;
  return b::str(gax_json::write(o));
}

PyObject* py_transcribe_stream(b::Call&) {
  throw b::runtime_error(
      "transcribe_stream is in-process live transcription, which is not available in daemon mode: for streaming "
      "transcription from the daemon connect to its WebSocket endpoint directly (ws://127.0.0.1:9100 by default), or "
      "set GAX_FFI_MODE=embedded on this process to select the in-process streaming callback");
}

PyObject* py_transcribe_stream_push(b::Call& c) {
  PyObject* frame = c.object(1);
  if (!PyBytes_Check(frame))
    throw b::type_error(std::string("argument 'pcm_frame': must be bytes, not ") + Py_TYPE(frame)->tp_name);
  std::string bytes(PyBytes_AS_STRING(frame), static_cast<std::size_t>(PyBytes_GET_SIZE(frame)));
  return b::str(b::block(push_frame(c.text(0), std::move(bytes))));
}

PyObject* py_transcribe_stream_stop(b::Call& c) { return b::str(b::block(stop_session(c.text(0)))); }

PyObject* py_tts_stream_start(b::Call&) {
  throw b::runtime_error(
      "tts_stream_start: TTS streaming is not offered by this module; connect to the daemon's WebSocket endpoint "
      "(ws://127.0.0.1:9100 by default) and call \"voice.tts_stream.start\": its audio chunks arrive as "
      "\"voice.event\" notifications whose type is \"tts_chunk\"");
}

PyObject* py_tts_stream_cancel(b::Call& c) {
  const std::string& id = c.text(0);
  const bool cancelled = b::without_gil([&] {
    auto handle = tts_stream_handles().take(id);
    if (handle) handle->cancel();
    return handle.has_value();
  });
  gax_json::Object o;
  o["cancelled"] = cancelled;
  o["stream_id"] = id;
  return b::str(gax_json::write(o));
}

PyObject* py_list_tts_streams(b::Call&) { return b::str(ids_json("streams", tts_stream_handles().ids())); }

PyObject* py_list_voice_sessions(b::Call&) { return b::str(ids_json("sessions", voice_registry().list())); }

PyObject* py_list_voice_providers(b::Call&) { return b::str(gax_voice::list_voice_providers_json()); }

}  // namespace gax_runtime

#include "gax_vision/ocr.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/regular_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_vision {

Tesseract::Tesseract(std::shared_ptr<gax_services::ProcessSpawner> spawner, std::map<std::string, std::string> env_set)
    : spawner_(std::move(spawner)), env_set_(std::move(env_set)), probe_m_(std::make_unique<gax_async::Mutex>()) {}

Tesseract::~Tesseract() = default;

gax_async::Task<bool> Tesseract::is_available() {
  auto guard = co_await probe_m_->lock();  // concurrent first callers wait for the one probe
  if (!available_) {
    gax_process::Spec spec;
    spec.argv = {"tesseract", "--version"};
    spec.env_set = env_set_;
    spec.out = spec.err = gax_process::Spec::Stdio::null;
    auto ran = co_await spawner_->run(std::move(spec), std::chrono::milliseconds(0), std::chrono::seconds(2));
    available_ = ran && ran->status.success();
  }
  co_return *available_;
}

gax_async::Task<std::expected<std::vector<Observation>, VisionError>> Tesseract::recognize(std::string image_path,
                                                                                           OcrConfig config) {
  using R = std::expected<std::vector<Observation>, VisionError>;
  if (!gax_base::is_valid_utf8(image_path))
    co_return R(std::unexpect, VisionError::Kind::invalid_input, "image path is not valid UTF-8");
  if (image_path.empty()) co_return R(std::unexpect, VisionError::Kind::invalid_input, "image path is empty");
  // Read off the runtime's threads: an image may be large, and its disk slow.
  const std::string shown = gax_base::excerpt(image_path);
  // A cancelled wait stops the read at its next chunk.
  auto read = [path = image_path](std::stop_token stop) {
    return gax_base::read_regular_file(path, {.max_bytes = kMaxImageBytes, .stop = std::move(stop)});
  };
  auto image = co_await gax_async::spawn_blocking(std::move(read));
  if (image && !*image) co_return R(std::unexpect, VisionError::Kind::request_failed, "image not found: " + shown);
  if (!image)
    co_return R(std::unexpect, VisionError::Kind::request_failed, "cannot read image: " + image.error().message());
  if (!ocr_tesseract::image_format(**image))
    co_return R(std::unexpect, VisionError::Kind::invalid_input,
                "not an image tesseract reads (PNG, JPEG, TIFF, BMP, GIF, PNM or WebP): " + shown);
  const bool available = co_await is_available();
  if (!available)
    co_return R(std::unexpect, VisionError::Kind::request_failed,
                "tesseract CLI not found on PATH; install tesseract for cross-platform OCR");
  gax_process::Spec spec;
  spec.argv = {"tesseract"};
  for (auto& a : ocr_tesseract::arguments("stdin", config)) spec.argv.push_back(std::move(a));
  // Tesseract's OpenMP threads spin while they wait for each other: on a busy machine, or beside
  // the other recognitions this process runs at once, one page then takes seconds of CPU instead
  // of a fraction of one. One thread per request is the fastest there and close to it when idle.
  spec.env_set = {{"OMP_THREAD_LIMIT", "1"}};
  for (const auto& [k, v] : env_set_) spec.env_set[k] = v;
  spec.stdin_data = std::move(**image);
  auto ran = co_await spawner_->run(std::move(spec), std::chrono::milliseconds(0), std::chrono::seconds(2));
  if (!ran) co_return R(std::unexpect, VisionError::Kind::request_failed, "failed to run tesseract: " + ran.error());
  if (!ran->status.success())
    co_return R(std::unexpect, VisionError::Kind::request_failed,
                "tesseract exited with " + ran->status.to_string() + ": " +
                    gax_base::excerpt(gax_base::trim_white_space(gax_base::utf8_lossy(ran->err))));
  co_return ocr_tesseract::parse_tsv(ran->out, config.minimum_text_height);
}

}  // namespace gax_vision

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif

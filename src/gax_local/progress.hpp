// Download progress: the events a model fetch reports and the optional shared callback that
// receives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace gax_local {

namespace download_event {
struct Started {
  std::uint64_t size_mb = 0;
  std::string model;
  friend bool operator==(const Started&, const Started&) = default;
};
// `index` counts from 1 within `total`; both 0 when no position applies.
struct FileStarted {
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::uint64_t size_mb = 0;
  std::string file;
  friend bool operator==(const FileStarted&, const FileStarted&) = default;
};
struct FileFinished {
  std::string file;
  friend bool operator==(const FileFinished&, const FileFinished&) = default;
};
struct Finished {
  std::string model;
  friend bool operator==(const Finished&, const Finished&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace download_event

using DownloadEvent = std::variant<download_event::Started, download_event::FileStarted, download_event::FileFinished,
                                   download_event::Finished, download_event::Failed>;

// An optional callback shared by every copy; it runs on the emitting thread, so it must be callable
// from any thread, and a slow one slows the download that emits.
class ProgressSink {
 public:
  ProgressSink() = default;
  explicit ProgressSink(std::function<void(const DownloadEvent&)> callback)
      : callback_(callback ? std::make_shared<const std::function<void(const DownloadEvent&)>>(std::move(callback))
                           : nullptr) {}
  bool has_callback() const { return callback_ != nullptr; }
  void emit(DownloadEvent event) const {
    if (callback_) (*callback_)(event);
  }

 private:
  std::shared_ptr<const std::function<void(const DownloadEvent&)>> callback_;
};

}  // namespace gax_local

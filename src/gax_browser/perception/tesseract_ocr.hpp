// Text recognition for the perception pipeline through the tesseract program (gax_vision). The
// pipeline calls it from a blocking-pool thread and waits for the child there.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "gax_browser/perception/pipeline.hpp"

namespace gax_services {
class ProcessSpawner;
}
namespace gax_vision {
class Tesseract;
}

namespace gax_browser::perception {

class TesseractOcr final : public OcrEngine {
 public:
  // `env_set` goes to every tesseract child (tests put a fake program first on PATH).
  explicit TesseractOcr(std::shared_ptr<gax_services::ProcessSpawner> spawner,
                        std::map<std::string, std::string> env_set = {});
  ~TesseractOcr() override;

  // Never on a runtime thread: both wait for a child.
  bool is_available() override;
  std::expected<std::vector<OcrObservation>, std::string> recognize(const std::filesystem::path& image,
                                                                    const OcrConfig& config,
                                                                    std::stop_token stop = {}) override;

 private:
  std::unique_ptr<gax_vision::Tesseract> tesseract_;
};

}  // namespace gax_browser::perception

// Reads arbitrary bytes as a voiceprint file. What reads must write back to text that reads again
// to the same voiceprint; every failure is a configuration error value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_voice/enrollment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = gax_voice::Enrollment::from_toml(text);
  if (!e) {
    if (e.error().kind != gax_voice::VoiceError::Kind::config) std::abort();
    return 0;
  }
  auto back = gax_voice::Enrollment::from_toml(e->to_toml());
  if (!back) std::abort();
  if (back->label != e->label || back->embedding.model != e->embedding.model) std::abort();
  if (back->embedding.values.size() != e->embedding.values.size()) std::abort();
  for (std::size_t i = 0; i < e->embedding.values.size(); ++i) {
    const float a = e->embedding.values[i], b = back->embedding.values[i];
    if (!(a == b || (std::isnan(a) && std::isnan(b)))) std::abort();
  }
  return 0;
}

// The dotenv reader over arbitrary file text: it must never crash, never give an empty value,
// answer the same twice, and stop at the first entry of the wanted key: whatever follows a line
// that defines it cannot change the answer.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "gax_secrets/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const gax_secrets::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/u");
    return std::nullopt;
  };
  for (std::string_view key : {"FOO", "A", "export", "a.b"}) {
    auto first = gax_secrets::dotenv_value(text, key, env);
    if (first && first->empty()) std::abort();
    if (gax_secrets::dotenv_value(text, key, env) != first) std::abort();
  }
  // A first line defining the key decides, whatever the fuzzer's text after it.
  std::string file = "FUZZKEY='fixed value'\n";
  file.append(text);
  auto got = gax_secrets::dotenv_value(file, "FUZZKEY", env);
  if (!got || *got != "fixed value") std::abort();
  return 0;
}

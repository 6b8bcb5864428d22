// The dotenv reader over arbitrary file text: it must never crash, never give an empty value,
// answer the same twice, tell skipped lines in order by numbers the text has, and stop at the
// first entry of the wanted key: whatever follows a line that defines it cannot change the answer.
#include <cstddef>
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
  // Skipped lines are told in file order, each by the number of a line the text has.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (std::string_view key : {"FOO", "A", "export", "a.b"}) {
    std::size_t last = 0;
    const gax_secrets::DotenvSkip skipped = [&](std::size_t line, std::string_view why) {
      if (line <= last || line > lines || why.empty()) std::abort();
      last = line;
    };
    auto first = gax_secrets::dotenv_value(text, key, env, skipped);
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

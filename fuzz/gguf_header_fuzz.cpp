// The GGUF header reader: magic, version, typed metadata (nested arrays included) and the tensor
// directory. Nothing may crash, allocate without bound or read outside the input; whatever it
// accepts has every tensor inside the input and aligned.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gax_gguf/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto c = gax_gguf::parse(std::span(data, size));
  if (!c) return 0;
  if (c->data_offset % c->alignment != 0) std::abort();
  for (const auto& t : c->tensors) {
    if (t.offset % c->alignment != 0) std::abort();
    if (c->data_offset + t.offset + t.size > size) std::abort();
    if (c->tensor(t.name) == nullptr) std::abort();
  }
  for (const auto& [key, value] : c->metadata) {
    if (c->find(key) == nullptr) std::abort();
  }
  return 0;
}

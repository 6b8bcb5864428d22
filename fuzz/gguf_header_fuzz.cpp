// The GGUF header reader: magic, version, typed metadata (nested arrays included) and the tensor
// directory; then the Qwen3 plan over what it accepted (configuration, bounds, the block count
// against the tensors, every wanted tensor's shape and type). Nothing may crash, allocate without
// bound or read outside the input; whatever it accepts has every tensor inside the input and
// aligned, and a plan it accepts names only tensors the file holds, in the shapes it holds them.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gax_gguf/gguf.hpp"
#include "gax_gguf/qwen3.hpp"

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
  for (const auto arch : {gax_gguf::Architecture::dense, gax_gguf::Architecture::moe}) {
    const auto plan = gax_gguf::plan_qwen3(*c, arch);
    if (!plan) {
      if (plan.error().text.empty()) std::abort();
      continue;
    }
    if (plan->config.block_count > gax_gguf::kMaxBlocks || plan->tensors.size() > 20 * (c->tensors.size() + 1))
      std::abort();
    for (const auto& w : plan->tensors) {
      const auto* t = c->tensor(w.name);
      if (t == nullptr || t->dims != w.dims) std::abort();
    }
  }
  return 0;
}

// The canonical writer's output buffer sizing: a string grown without clearing its new bytes.
#pragma once

#include <cstddef>
#include <string>

namespace gax_proto::internal {

// Sets the size of `s` to exactly `n`, keeping its first bytes; bytes past the old size are left
// as they are (the writer stores every byte before it reads it). The callback answers with `n`
// itself, never with the count it is handed: growing a string, this compiler's library hands over
// the new capacity rather than the size asked for, and answering with that count would make the
// string longer than asked.
inline void resize_uninitialized(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

}  // namespace gax_proto::internal

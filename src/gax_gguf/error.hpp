// The one error of the GGUF component: what kind of thing went wrong, and the display text that
// names it (the model file, the tokenizer file, the network's sizes, a forward pass).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace gax_gguf {

struct Error {
  enum class Kind : std::uint8_t {
    io,           // the operating system refused a file: open, read, map, write
    truncated,    // the file ends before what its header announces
    malformed,    // a value, a shape or an offset the format does not allow
    unsupported,  // valid, but not what this reader implements (a type, a component)
    missing,      // a key or tensor the network needs is not in the file
    mismatch,     // a count or a shape disagrees with the file's own tensors
    limit,        // a count past what any real model has, refused before anything is sized by it
    resource,     // memory for the weights, the cache or a pass could not be had
    position,     // a request past the cache, the context or the vocabulary
    compute,      // the tensor library's pass failed
  };
  Kind kind = Kind::malformed;
  std::string text;  // the display text, e.g. "cannot find qwen3.block_count in metadata"

  const std::string& message() const { return text; }
  friend bool operator==(const Error& e, std::string_view text) { return e.text == text; }
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text; }
};

inline Error io_error(std::string text) { return {Error::Kind::io, std::move(text)}; }
inline Error truncated_error(std::string text) { return {Error::Kind::truncated, std::move(text)}; }
inline Error malformed_error(std::string text) { return {Error::Kind::malformed, std::move(text)}; }
inline Error unsupported_error(std::string text) { return {Error::Kind::unsupported, std::move(text)}; }
inline Error missing_error(std::string text) { return {Error::Kind::missing, std::move(text)}; }
inline Error mismatch_error(std::string text) { return {Error::Kind::mismatch, std::move(text)}; }
inline Error limit_error(std::string text) { return {Error::Kind::limit, std::move(text)}; }
inline Error resource_error(std::string text) { return {Error::Kind::resource, std::move(text)}; }
inline Error position_error(std::string text) { return {Error::Kind::position, std::move(text)}; }
inline Error compute_error(std::string text) { return {Error::Kind::compute, std::move(text)}; }

}  // namespace gax_gguf

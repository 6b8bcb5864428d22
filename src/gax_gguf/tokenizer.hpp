// The text tokenizer of local models, read from a tokenizer.json: byte-level BPE with its
// normalizer, the pre-tokenizer's split pattern, added tokens, the post-processor's template and a
// decoder that can skip special tokens. Immutable once loaded: every method may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gax_gguf/error.hpp"

namespace gax_gguf {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

class Tokenizer {
 public:
  // Errors: a JSON error, an unsupported component, a malformed vocabulary, an unreadable file.
  static std::expected<Tokenizer, Error> from_json(std::string_view json);
  static std::expected<Tokenizer, Error> from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Added tokens in the text become their ids; the post-processor's template is applied when
  // `add_special_tokens`.
  std::expected<std::vector<std::uint32_t>, Error> encode(std::string_view text, bool add_special_tokens = true) const;
  // Like `encode` without the template, but the text of an added token is tokenized as ordinary
  // text: what a user or a tool wrote can never become a control token.
  std::expected<std::vector<std::uint32_t>, Error> encode_plain(std::string_view text) const;
  std::expected<std::string, Error> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;
  // The bytes the ids stand for, before any UTF-8 repair: pieces of a text decoded token by token
  // concatenate to exactly the bytes of the whole.
  std::expected<std::string, Error> decode_bytes(std::span<const std::uint32_t> ids,
                                                 bool skip_special_tokens = true) const;
  // The post-processor's template around already encoded ids.
  std::vector<std::uint32_t> apply_template(std::vector<std::uint32_t> ids) const;
  // The added vocabulary first, then the model's vocabulary.
  std::optional<std::uint32_t> token_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  bool is_special(std::uint32_t id) const;
  const std::vector<AddedToken>& added_tokens() const;
  // One past the largest id of the vocabulary or the added tokens.
  std::size_t vocab_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rewrites a pre-tokenizer pattern, written for a backtracking engine, into the linear-time
// engine's syntax: \s and \S are the Unicode White_Space set, \d the decimal digits, and the one
// look-ahead tokenizers use, `\s+(?!\S)`, becomes the named group `gax_ws` whose match the caller
// shortens by one character when more text follows. Other look-arounds are refused.
std::expected<std::string, Error> translate_pattern(std::string_view pattern);

}  // namespace gax_gguf

// Reader internals: parsed documents and syntax faults (not for use outside gax_json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_json::detail {

// Containers nested this deep fail to read ("recursion limit exceeded"), except where a reader skips them.
constexpr unsigned kMaxDepth = 128;

// The well-formed UTF-8 sequence starting at p (p < e): its length, or 0 when it is malformed (a
// stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut
// short). `bad` then holds the length of its maximal well-formed start (at least 1), the bytes that
// one U+FFFD stands for.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* e, std::size_t& bad);

// The node came from text and is read with positions (not buffered content, not value input).
bool text_mode(const Node& n);

enum class Code : std::uint8_t {
  eof_value,
  eof_list,
  eof_object,
  eof_string,
  expected_value,
  expected_ident,
  expected_list_comma,
  expected_object_comma,
  expected_colon,
  key_must_be_string,
  trailing_characters,
  trailing_comma,
  invalid_number,
  number_out_of_range,
  invalid_escape,
  invalid_unicode,
  lone_surrogate,
  unexpected_end_of_hex_escape,
  control_character,
  recursion_limit,
};
std::string_view code_text(Code c);

struct Fault {
  Code code;
  Error::Anchor anchor = Error::Anchor::offset;
  std::uint32_t offset;
  // The parse stopped at the nesting limit here: the text may go on (TextDocument::Nesting::stop).
  bool nesting_stop = false;
  Error error() const;
};

// Whether a reader has taken the syntax fault of a parse stopped at the nesting limit (then it
// skipped the deep container instead of entering it, and the text must be read in full).
bool nesting_stop_taken();
class NestingStopWatch {
 public:
  NestingStopWatch();
  ~NestingStopWatch();
  NestingStopWatch(const NestingStopWatch&) = delete;
  NestingStopWatch& operator=(const NestingStopWatch&) = delete;

 private:
  bool saved_;
};

// Bump allocator for nodes and decoded strings; freed with the document.
class Arena {
 public:
  Arena() = default;
  // Plans the first block for about `bytes` of nodes and strings.
  void expect(std::size_t bytes) { first_ = bytes; }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  // `align` is a power of two.
  void* allocate(std::size_t bytes, std::size_t align) {
    const std::size_t pad = (0 - reinterpret_cast<std::uintptr_t>(cur_)) & (align - 1);
    if (cur_ == nullptr || pad + bytes > left_) [[unlikely]]
      return allocate_block(bytes, align);
    char* out = cur_ + pad;
    cur_ = out + bytes;
    left_ -= pad + bytes;
    return out;
  }
  Node* nodes(std::size_t n) { return static_cast<Node*>(allocate(n * sizeof(Node), alignof(Node))); }
  std::string_view copy(std::string_view s) {
    if (s.empty()) return std::string_view("", 0);  // never a null pointer: memcpy takes none
    char* d = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(d, s.data(), s.size());
    return {d, s.size()};
  }

 private:
  void* allocate_block(std::size_t bytes, std::size_t align);
  struct Block {
    void* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t total_ = 0;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t first_ = 0;
  std::size_t next_ = 16 * 1024;
};

// Growable stack of nodes (nodes are trivially copyable); pushing stays inline.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  ~NodeStack() { std::free(data_); }
  // Always inlined: a node built just before and copied through memory here would be stored in
  // small parts and loaded in large ones, a stalled store-to-load forward on every node.
  [[gnu::always_inline]] void push(const Node& n) {
    if (size_ == cap_) [[unlikely]]
      grow();
    data_[size_++] = n;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Node& operator[](std::size_t i) { return data_[i]; }
  Node& back() { return data_[size_ - 1]; }
  void truncate(std::size_t n) { size_ = n; }
  std::size_t capacity() const { return cap_; }
  void swap(NodeStack& o) {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  void grow();
  Node* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// One text document parsed into nodes. A syntax fault leaves the containers open at that point as
// incomplete nodes, so that readers report the faults in the order a streaming reader meets them.
class TextDocument {
 public:
  // What the parse does with a container nested to the limit (kMaxDepth), which no reader can enter:
  //   stop       stop there, as at a syntax fault (a "recursion limit exceeded" whose Fault says
  //              nesting_stop): nothing past it is scanned, so a deep text costs nothing more. A
  //              reader that skips such a container instead of entering it must read again with skip.
  //   skip       scan the container to its end without building its content (one bit per level) and
  //              keep it as an empty node flagged deep, which readers may skip but not enter.
  //   unlimited  build every level (texts of our own making only).
  enum class Nesting : std::uint8_t { stop, skip, unlimited };
  explicit TextDocument(std::string_view text, Nesting nesting = Nesting::stop);
  ~TextDocument();
  TextDocument(const TextDocument&) = delete;
  TextDocument& operator=(const TextDocument&) = delete;
  // The root, or nullptr when the text broke off before any root could be built.
  const Node* parse();
  const std::optional<Fault>& fault() const { return fault_; }
  const std::optional<Fault>& trailing() const { return trailing_; }
  // The parse stopped at the nesting limit (Nesting::stop).
  bool stopped_at_nesting_limit() const { return fault_ && fault_->nesting_stop; }
  // Turns a reader's error into its final form (line and column).
  Error finish(Error e) const;

 private:
  struct Frame {
    Kind kind;
    std::uint32_t begin;
    std::uint32_t first;      // index of the first child in stack_
    bool deep_child = false;  // a complete child container is flagged deep
  };
  std::uint32_t pos() const { return static_cast<std::uint32_t>(p_ - text_.data()); }
  [[gnu::always_inline]] void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool fail(Code c, std::uint32_t offset) {
    fault_ = Fault{c, Error::Anchor::offset, offset};
    return false;
  }
  bool fail_peek(Code c) { return fail(c, p_ == end_ ? len() : pos() + 1); }
  std::uint32_t len() const { return static_cast<std::uint32_t>(text_.size()); }
  bool parse_string();
  // A string of fewer than sixteen ASCII bytes without escapes, the most common kind, taken without
  // a call; false (nothing consumed) for any other, which parse_string reads.
  [[gnu::always_inline]] bool short_string();
  bool parse_number();
  bool parse_ident(const char* rest, Node n);
  void close();
  void close_incomplete();
  // Skipped content past the nesting limit (Nesting::skip): one bit per open level, 1 for an object.
  bool skipping() const { return skip_depth_ > 0; }
  bool open_container(Kind k);  // false: stopped at the nesting limit
  void close_skipped();
  void end_skipped_incomplete();
  void close_any() { skipping() ? close_skipped() : close(); }
  Kind current_kind() const {
    if (!skipping()) return frames_.back().kind;
    const std::size_t top = skip_depth_ - 1;
    return (skip_kinds_[top / 64] >> (top % 64)) & 1 ? Kind::object : Kind::array;
  }
  Fault closing_fault(const Frame& f, std::uint32_t from) const;

  std::string_view text_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  Arena arena_;
  NodeStack stack_;
  std::vector<Frame> frames_;
  std::string scratch_;
  std::optional<Fault> fault_;
  std::optional<Fault> trailing_;
  std::vector<Fault> fault_store_;
  Nesting nesting_;
  std::size_t skip_depth_ = 0;
  std::vector<std::uint64_t> skip_kinds_;
  Kind skip_root_kind_ = Kind::array;
  std::uint32_t skip_begin_ = 0;
  std::size_t skip_mark_ = 0;
};

// A generic value turned into nodes without positions.
class ValueDocument {
 public:
  const Node& build(const Value& v);
  const Node& build(const boost::json::object& o);
  const Node& build(const std::map<std::string, Value>& m);
  const Node& build(std::span<const Value> rows);

 private:
  Node convert(const Value& v);
  Arena arena_;
};

std::uint32_t skip_ws_from(std::string_view text, std::uint32_t offset);

// The members of an object as trees and values hold them: in byte order of their keys, and of a key
// repeated only the last member. `pairs` is the object's children: key, value, key, value, ...
class MemberOrder {
 public:
  MemberOrder(const Node* pairs, std::size_t n);
  MemberOrder(const MemberOrder&) = delete;
  MemberOrder& operator=(const MemberOrder&) = delete;
  // The members were in that order already, each key once: the order is 0 to n - 1.
  bool unchanged() const { return unchanged_; }
  std::size_t size() const { return size_; }
  const std::uint32_t* begin() const { return large_.empty() ? small_ : large_.data(); }
  const std::uint32_t* end() const { return begin() + size_; }

 private:
  std::uint32_t small_[32];
  std::vector<std::uint32_t> large_;
  std::size_t size_ = 0;
  bool unchanged_ = false;
};

class TreeBuilder;
// Writes a generic value as text through `w` (object members in byte order of their keys), or into
// a node tree (members as stored; the tree orders them).
void write_generic(Writer& w, const Value& v);
void write_generic(TreeBuilder& b, const Value& v);

// Builds a node tree from a writer's calls. Strings are copied into the tree; objects are
// normalised as they close (members in byte order of their keys, of a repeated key the last).
class TreeBuilder {
 public:
  TreeBuilder();
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  Writer& writer() { return writer_; }
  void begin(Kind k) {
    frames_.push_back(static_cast<std::uint32_t>(stack_.size()));
    kinds_.push_back(k);
  }
  void end();
  void push(const Node& n) { stack_.push(n); }
  void string(std::string_view s) { stack_.push(Node::make_string(arena_.copy(s))); }
  void nodes(const Node& n);  // a parsed subtree, copied
  // The one value written (null when there is not exactly one, or a container was left open).
  const Node& finish();

 private:
  Arena arena_;
  NodeStack stack_;
  std::vector<std::uint32_t> frames_;  // index in stack_ of each open container's first child
  std::vector<Kind> kinds_;
  std::string scratch_;  // out() of the writer; nothing reads it
  Writer writer_;
  Node root_ = Node::make_null();
};

}  // namespace gax_json::detail

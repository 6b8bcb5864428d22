// The GGUF container: typed metadata, the tensor directory and where each tensor's bytes lie.
// The reader checks every length, count and offset against the bytes it was given, so a
// truncated or hostile file is an error with a message, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_gguf/error.hpp"

namespace gax_gguf {

// Metadata value types, numbered as in the file.
enum class ValueType : std::uint32_t {
  u8 = 0,
  i8 = 1,
  u16 = 2,
  i16 = 3,
  u32 = 4,
  i32 = 5,
  f32 = 6,
  boolean = 7,
  string = 8,
  array = 9,
  u64 = 10,
  i64 = 11,
  f64 = 12,
};

struct Value {
  ValueType type = ValueType::u32;
  // Unsigned integers as u64, signed as i64, floats as double; arrays hold their items.
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string, std::vector<Value>> data;
  ValueType item_type = ValueType::u8;  // arrays only

  std::optional<std::uint64_t> as_u64() const;  // any non-negative integer
  std::optional<double> as_f64() const;         // any number
  const std::string* as_string() const;
  const std::vector<Value>* as_array() const;
};

// Tensor element types, numbered as in the file (and in the tensor library).
enum class TensorType : std::uint32_t {
  f32 = 0,
  f16 = 1,
  q4_0 = 2,
  q4_1 = 3,
  q5_0 = 6,
  q5_1 = 7,
  q8_0 = 8,
  q8_1 = 9,
  q2_k = 10,
  q3_k = 11,
  q4_k = 12,
  q5_k = 13,
  q6_k = 14,
  q8_k = 15,
  bf16 = 30,
};

// Elements per block and bytes per block; none for a type this reader does not know.
struct BlockLayout {
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
};
std::optional<BlockLayout> block_layout(TensorType type);
std::string_view type_name(TensorType type);

struct TensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;  // innermost first, as the file lists them
  TensorType type = TensorType::f32;
  std::uint64_t offset = 0;  // from the start of the data section
  std::uint64_t size = 0;    // bytes
  std::uint64_t elements() const;
};

inline constexpr std::uint64_t kDefaultAlignment = 32;

struct Content {
  std::uint32_t version = 3;
  std::uint64_t alignment = kDefaultAlignment;
  std::vector<std::pair<std::string, Value>> metadata;  // file order
  std::vector<TensorInfo> tensors;                      // file order
  std::uint64_t data_offset = 0;                        // absolute offset of the data section

  const Value* find(std::string_view key) const;
  const TensorInfo* tensor(std::string_view name) const;
  // The metadata string at `key`; empty when missing or not a string.
  std::string string_or_empty(std::string_view key) const;

  std::map<std::string, std::size_t, std::less<>> key_index;
  std::map<std::string, std::size_t, std::less<>> tensor_index;
};

// Parses the header, metadata and tensor directory from the start of `bytes`, which must hold the
// whole file (tensor extents are checked against its length).
std::expected<Content, Error> parse(std::span<const std::uint8_t> bytes);

// A read-only mapping of a whole file.
class MappedFile {
 public:
  // Errors: the operating system's message (kind io).
  static std::expected<MappedFile, Error> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Gives back the pages lying wholly inside `range` (a part of bytes()): they stop counting in
  // the process's resident memory, and a later read maps them from the file again. A loader that
  // copies tensors out calls it after each copy, so the file is never resident beside the copy.
  void release(std::span<const std::uint8_t> range) const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A parsed file with its mapping: tensor bytes are views into the mapping.
struct File {
  std::shared_ptr<MappedFile> mapping;
  Content content;
  std::span<const std::uint8_t> tensor_bytes(const TensorInfo& info) const;
};

struct OpenError {
  enum class Kind { open, parse };
  Kind kind = Kind::open;
  std::string message;
};
std::expected<File, OpenError> open_file(const std::filesystem::path& path);

// Builds GGUF files: models the tests and benchmarks make themselves.
class Writer {
 public:
  void set(std::string key, Value value);
  void set_u32(std::string key, std::uint32_t v);
  void set_f32(std::string key, float v);
  void set_string(std::string key, std::string v);
  // `dims` innermost first; `bytes` must be the tensor's exact size for its type.
  void add_tensor(std::string name, std::vector<std::uint64_t> dims, TensorType type, std::vector<std::uint8_t> bytes);
  std::vector<std::uint8_t> bytes() const;
  // Writes to a temporary file beside `path` and renames it into place.
  std::expected<void, Error> write(const std::filesystem::path& path) const;

  std::uint32_t version = 3;
  std::uint64_t alignment = kDefaultAlignment;

 private:
  std::vector<std::pair<std::string, Value>> metadata_;
  struct Pending {
    std::string name;
    std::vector<std::uint64_t> dims;
    TensorType type;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Pending> tensors_;
};

Value string_value(std::string s);
Value u32_value(std::uint32_t v);
Value f32_value(float v);
Value array_value(ValueType item_type, std::vector<Value> items);

// Quantisation and dequantisation of the block formats this project writes and reads itself.
std::vector<std::uint8_t> quantize_q8_0(std::span<const float> values);  // length % 32 == 0
std::vector<float> dequantize_q8_0(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> to_f16(std::span<const float> values);
std::vector<float> from_f16(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> f32_bytes(std::span<const float> values);
float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

}  // namespace gax_gguf

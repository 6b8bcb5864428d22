#include "gax_gguf/gguf.hpp"
#include "gax_base/file_env.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

namespace gax_gguf {

namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian u32
constexpr int kMaxDims = 4;
constexpr int kMaxArrayDepth = 8;

std::size_t scalar_size(ValueType t) {
  switch (t) {
    case ValueType::u8:
    case ValueType::i8:
    case ValueType::boolean: return 1;
    case ValueType::u16:
    case ValueType::i16: return 2;
    case ValueType::u32:
    case ValueType::i32:
    case ValueType::f32: return 4;
    case ValueType::u64:
    case ValueType::i64:
    case ValueType::f64: return 8;
    case ValueType::string: return 8;  // at least its length field
    case ValueType::array: return 12;  // at least its item type and count
  }
  return 0;
}

bool known_value_type(std::uint32_t t) { return t <= 12; }

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  template <class T>
  std::expected<T, Error> read(std::string_view what) {
    if (remaining() < sizeof(T)) return std::unexpected(truncated(what));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  std::expected<std::string, Error> read_string(std::string_view what) {
    auto len = read<std::uint64_t>(what);
    if (!len) return std::unexpected(len.error());
    if (*len > remaining()) return std::unexpected(truncated(what));
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return s;
  }

  static Error truncated(std::string_view what) {
    return truncated_error(fmt::format("unexpected end of file while reading {}", what));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::expected<Value, Error> read_value(Cursor& c, ValueType type, const std::string& key, int depth) {
  Value v;
  v.type = type;
  const std::string what = fmt::format("the value of '{}'", key);
  auto num = [&]<class T>(T) -> std::expected<void, Error> {
    auto x = c.read<T>(what);
    if (!x) return std::unexpected(x.error());
    if constexpr (std::is_floating_point_v<T>) {
      v.data = static_cast<double>(*x);
    } else if constexpr (std::is_signed_v<T>) {
      v.data = static_cast<std::int64_t>(*x);
    } else {
      v.data = static_cast<std::uint64_t>(*x);
    }
    return {};
  };
  std::expected<void, Error> r;
  switch (type) {
    case ValueType::u8: r = num(std::uint8_t{}); break;
    case ValueType::i8: r = num(std::int8_t{}); break;
    case ValueType::u16: r = num(std::uint16_t{}); break;
    case ValueType::i16: r = num(std::int16_t{}); break;
    case ValueType::u32: r = num(std::uint32_t{}); break;
    case ValueType::i32: r = num(std::int32_t{}); break;
    case ValueType::f32: r = num(float{}); break;
    case ValueType::u64: r = num(std::uint64_t{}); break;
    case ValueType::i64: r = num(std::int64_t{}); break;
    case ValueType::f64: r = num(double{}); break;
    case ValueType::boolean: {
      auto b = c.read<std::uint8_t>(what);
      if (!b) return std::unexpected(b.error());
      if (*b > 1)
        return std::unexpected(malformed_error(fmt::format("metadata '{}' has the invalid boolean {}", key, *b)));
      v.data = *b == 1;
      break;
    }
    case ValueType::string: {
      auto s = c.read_string(what);
      if (!s) return std::unexpected(s.error());
      v.data = std::move(*s);
      break;
    }
    case ValueType::array: {
      if (depth >= kMaxArrayDepth)
        return std::unexpected(malformed_error(fmt::format("metadata '{}' nests arrays too deeply", key)));
      auto item = c.read<std::uint32_t>(what);
      if (!item) return std::unexpected(item.error());
      if (!known_value_type(*item)) {
        return std::unexpected(
            unsupported_error(fmt::format("metadata '{}' has arrays of the unknown type {}", key, *item)));
      }
      auto count = c.read<std::uint64_t>(what);
      if (!count) return std::unexpected(count.error());
      v.item_type = static_cast<ValueType>(*item);
      // Each item takes at least this many bytes: a count the rest of the file cannot hold is
      // refused before anything is allocated for it.
      if (*count > c.remaining() / scalar_size(v.item_type)) return std::unexpected(Cursor::truncated(what));
      std::vector<Value> items;
      items.reserve(static_cast<std::size_t>(*count));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto x = read_value(c, v.item_type, key, depth + 1);
        if (!x) return std::unexpected(x.error());
        items.push_back(std::move(*x));
      }
      v.data = std::move(items);
      break;
    }
  }
  if (!r) return std::unexpected(r.error());
  return v;
}

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&data); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (auto* d = std::get_if<double>(&data)) return *d;
  if (auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&data)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&data); }
const std::vector<Value>* Value::as_array() const { return std::get_if<std::vector<Value>>(&data); }

std::optional<BlockLayout> block_layout(TensorType type) {
  switch (type) {
    case TensorType::f32: return BlockLayout{1, 4};
    case TensorType::f16: return BlockLayout{1, 2};
    case TensorType::bf16: return BlockLayout{1, 2};
    case TensorType::q4_0: return BlockLayout{32, 18};
    case TensorType::q4_1: return BlockLayout{32, 20};
    case TensorType::q5_0: return BlockLayout{32, 22};
    case TensorType::q5_1: return BlockLayout{32, 24};
    case TensorType::q8_0: return BlockLayout{32, 34};
    case TensorType::q8_1: return BlockLayout{32, 36};
    case TensorType::q2_k: return BlockLayout{256, 84};
    case TensorType::q3_k: return BlockLayout{256, 110};
    case TensorType::q4_k: return BlockLayout{256, 144};
    case TensorType::q5_k: return BlockLayout{256, 176};
    case TensorType::q6_k: return BlockLayout{256, 210};
    case TensorType::q8_k: return BlockLayout{256, 292};
  }
  return std::nullopt;
}

std::string_view type_name(TensorType type) {
  switch (type) {
    case TensorType::f32: return "F32";
    case TensorType::f16: return "F16";
    case TensorType::bf16: return "BF16";
    case TensorType::q4_0: return "Q4_0";
    case TensorType::q4_1: return "Q4_1";
    case TensorType::q5_0: return "Q5_0";
    case TensorType::q5_1: return "Q5_1";
    case TensorType::q8_0: return "Q8_0";
    case TensorType::q8_1: return "Q8_1";
    case TensorType::q2_k: return "Q2_K";
    case TensorType::q3_k: return "Q3_K";
    case TensorType::q4_k: return "Q4_K";
    case TensorType::q5_k: return "Q5_K";
    case TensorType::q6_k: return "Q6_K";
    case TensorType::q8_k: return "Q8_K";
  }
  return "unknown";
}

std::uint64_t TensorInfo::elements() const {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

const Value* Content::find(std::string_view key) const {
  auto it = key_index.find(key);
  return it == key_index.end() ? nullptr : &metadata[it->second].second;
}

const TensorInfo* Content::tensor(std::string_view name) const {
  auto it = tensor_index.find(name);
  return it == tensor_index.end() ? nullptr : &tensors[it->second];
}

std::string Content::string_or_empty(std::string_view key) const {
  const Value* v = find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

std::expected<Content, Error> parse(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  Content out;
  auto magic = c.read<std::uint32_t>("the magic number");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kMagic) return std::unexpected(malformed_error("not a GGUF file (bad magic number)"));
  auto version = c.read<std::uint32_t>("the version");
  if (!version) return std::unexpected(version.error());
  if (*version != 2 && *version != 3)
    return std::unexpected(unsupported_error(fmt::format("unsupported GGUF version {}", *version)));
  out.version = *version;
  auto n_tensors = c.read<std::uint64_t>("the tensor count");
  if (!n_tensors) return std::unexpected(n_tensors.error());
  auto n_kv = c.read<std::uint64_t>("the metadata count");
  if (!n_kv) return std::unexpected(n_kv.error());
  // A key/value pair takes at least 12 bytes and a tensor entry at least 24.
  if (*n_kv > c.remaining() / 12) return std::unexpected(Cursor::truncated("the metadata"));
  out.metadata.reserve(static_cast<std::size_t>(*n_kv));
  for (std::uint64_t i = 0; i < *n_kv; ++i) {
    auto key = c.read_string("a metadata key");
    if (!key) return std::unexpected(key.error());
    auto type = c.read<std::uint32_t>(fmt::format("the type of '{}'", *key));
    if (!type) return std::unexpected(type.error());
    if (!known_value_type(*type))
      return std::unexpected(unsupported_error(fmt::format("metadata '{}' has the unknown type {}", *key, *type)));
    auto value = read_value(c, static_cast<ValueType>(*type), *key, 0);
    if (!value) return std::unexpected(value.error());
    if (out.key_index.contains(*key))
      return std::unexpected(malformed_error(fmt::format("duplicate metadata key '{}'", *key)));
    out.key_index.emplace(*key, out.metadata.size());
    out.metadata.emplace_back(std::move(*key), std::move(*value));
  }
  if (const Value* a = out.find("general.alignment")) {
    auto align = a->type == ValueType::u32 ? a->as_u64() : std::nullopt;
    if (!align || *align == 0 || !std::has_single_bit(*align)) {
      return std::unexpected(malformed_error("general.alignment must be a u32 power of two"));
    }
    out.alignment = *align;
  }
  if (*n_tensors > c.remaining() / 24) return std::unexpected(Cursor::truncated("the tensor directory"));
  out.tensors.reserve(static_cast<std::size_t>(*n_tensors));
  for (std::uint64_t i = 0; i < *n_tensors; ++i) {
    TensorInfo t;
    auto name = c.read_string("a tensor name");
    if (!name) return std::unexpected(name.error());
    t.name = std::move(*name);
    const std::string what = fmt::format("the entry of tensor '{}'", t.name);
    auto n_dims = c.read<std::uint32_t>(what);
    if (!n_dims) return std::unexpected(n_dims.error());
    if (*n_dims == 0 || *n_dims > kMaxDims) {
      return std::unexpected(
          malformed_error(fmt::format("tensor '{}' has {} dimensions (1 to {} allowed)", t.name, *n_dims, kMaxDims)));
    }
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < *n_dims; ++d) {
      auto dim = c.read<std::uint64_t>(what);
      if (!dim) return std::unexpected(dim.error());
      if (*dim == 0 || *dim > (std::uint64_t{1} << 62) || mul_overflows(elements, *dim, elements) ||
          elements > (std::uint64_t{1} << 62)) {
        return std::unexpected(malformed_error(fmt::format("tensor '{}' has an invalid shape", t.name)));
      }
      t.dims.push_back(*dim);
    }
    auto type = c.read<std::uint32_t>(what);
    if (!type) return std::unexpected(type.error());
    t.type = static_cast<TensorType>(*type);
    auto layout = block_layout(t.type);
    if (!layout)
      return std::unexpected(unsupported_error(fmt::format("tensor '{}' has the unknown type {}", t.name, *type)));
    if (t.dims[0] % layout->elements != 0) {
      return std::unexpected(
          malformed_error(fmt::format("tensor '{}': its row of {} elements is not a whole number of {} blocks of {}",
                                      t.name, t.dims[0], type_name(t.type), layout->elements)));
    }
    t.size = elements / layout->elements * layout->bytes;
    auto offset = c.read<std::uint64_t>(what);
    if (!offset) return std::unexpected(offset.error());
    if (*offset % out.alignment != 0) {
      return std::unexpected(malformed_error(fmt::format("tensor '{}' has the unaligned offset {}", t.name, *offset)));
    }
    t.offset = *offset;
    if (out.tensor_index.contains(t.name))
      return std::unexpected(malformed_error(fmt::format("duplicate tensor '{}'", t.name)));
    out.tensor_index.emplace(t.name, out.tensors.size());
    out.tensors.push_back(std::move(t));
  }
  const std::uint64_t header_end = c.pos();
  out.data_offset = (header_end + out.alignment - 1) / out.alignment * out.alignment;
  for (const auto& t : out.tensors) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(out.data_offset, t.offset, &end) || __builtin_add_overflow(end, t.size, &end) ||
        end > bytes.size()) {
      return std::unexpected(
          truncated_error(fmt::format("tensor '{}' lies outside the file (the file may be truncated)", t.name)));
    }
  }
  return out;
}

// ---- Mapping ----

std::expected<MappedFile, Error> MappedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(std::string(std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(io_error(std::string(std::strerror(e))));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(io_error("not a regular file"));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return std::unexpected(io_error(std::string(std::strerror(e))));
  return MappedFile(static_cast<const std::uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void MappedFile::release(std::span<const std::uint8_t> range) const {
  if (range.empty() || range.data() < data_ || range.data() + range.size() > data_ + size_) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(range.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(range.data()) + range.size()) / page * page;
  // A private read-only mapping holds no changes of its own, so dropping its pages loses nothing.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::span<const std::uint8_t> File::tensor_bytes(const TensorInfo& info) const {
  return mapping->bytes().subspan(static_cast<std::size_t>(content.data_offset + info.offset),
                                  static_cast<std::size_t>(info.size));
}

std::expected<File, OpenError> open_file(const std::filesystem::path& path) {
  auto m = MappedFile::open(path);
  if (!m) return std::unexpected(OpenError{OpenError::Kind::open, m.error().message()});
  auto mapping = std::make_shared<MappedFile>(std::move(*m));
  auto content = parse(mapping->bytes());
  if (!content) return std::unexpected(OpenError{OpenError::Kind::parse, content.error().message()});
  return File{std::move(mapping), std::move(*content)};
}

// ---- Writer ----

Value string_value(std::string s) { return Value{ValueType::string, std::move(s), ValueType::u8}; }
Value u32_value(std::uint32_t v) { return Value{ValueType::u32, std::uint64_t{v}, ValueType::u8}; }
Value f32_value(float v) { return Value{ValueType::f32, double{v}, ValueType::u8}; }
Value array_value(ValueType item_type, std::vector<Value> items) {
  return Value{ValueType::array, std::move(items), item_type};
}

void Writer::set(std::string key, Value value) {
  for (auto& [k, v] : metadata_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  metadata_.emplace_back(std::move(key), std::move(value));
}
void Writer::set_u32(std::string key, std::uint32_t v) { set(std::move(key), u32_value(v)); }
void Writer::set_f32(std::string key, float v) { set(std::move(key), f32_value(v)); }
void Writer::set_string(std::string key, std::string v) { set(std::move(key), string_value(std::move(v))); }

void Writer::add_tensor(std::string name, std::vector<std::uint64_t> dims, TensorType type,
                        std::vector<std::uint8_t> bytes) {
  tensors_.push_back(Pending{std::move(name), std::move(dims), type, std::move(bytes)});
}

namespace {

struct Out {
  std::vector<std::uint8_t> b;
  template <class T>
  void put(T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
  }
  void str(const std::string& s) {
    put<std::uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
  void pad(std::uint64_t align) {
    while (b.size() % align != 0) b.push_back(0);
  }
};

void put_value(Out& o, const Value& v, ValueType type) {
  auto u = [&] { return v.as_u64().value_or(0); };
  auto i = [&] {
    if (auto* x = std::get_if<std::int64_t>(&v.data)) return *x;
    return static_cast<std::int64_t>(u());
  };
  auto f = [&] { return v.as_f64().value_or(0.0); };
  switch (type) {
    case ValueType::u8: o.put<std::uint8_t>(static_cast<std::uint8_t>(u())); break;
    case ValueType::i8: o.put<std::int8_t>(static_cast<std::int8_t>(i())); break;
    case ValueType::u16: o.put<std::uint16_t>(static_cast<std::uint16_t>(u())); break;
    case ValueType::i16: o.put<std::int16_t>(static_cast<std::int16_t>(i())); break;
    case ValueType::u32: o.put<std::uint32_t>(static_cast<std::uint32_t>(u())); break;
    case ValueType::i32: o.put<std::int32_t>(static_cast<std::int32_t>(i())); break;
    case ValueType::f32: o.put<float>(static_cast<float>(f())); break;
    case ValueType::u64: o.put<std::uint64_t>(u()); break;
    case ValueType::i64: o.put<std::int64_t>(i()); break;
    case ValueType::f64: o.put<double>(f()); break;
    case ValueType::boolean: {
      auto* b = std::get_if<bool>(&v.data);
      o.put<std::uint8_t>(b && *b ? 1 : 0);
      break;
    }
    case ValueType::string: {
      auto* s = v.as_string();
      o.str(s ? *s : std::string());
      break;
    }
    case ValueType::array: {
      o.put<std::uint32_t>(static_cast<std::uint32_t>(v.item_type));
      auto* items = v.as_array();
      o.put<std::uint64_t>(items ? items->size() : 0);
      if (items) {
        for (const auto& it : *items) put_value(o, it, v.item_type);
      }
      break;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> Writer::bytes() const {
  Out o;
  o.put<std::uint32_t>(kMagic);
  o.put<std::uint32_t>(version);
  o.put<std::uint64_t>(tensors_.size());
  o.put<std::uint64_t>(metadata_.size());
  for (const auto& [k, v] : metadata_) {
    o.str(k);
    o.put<std::uint32_t>(static_cast<std::uint32_t>(v.type));
    put_value(o, v, v.type);
  }
  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    o.str(t.name);
    o.put<std::uint32_t>(static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) o.put<std::uint64_t>(d);
    o.put<std::uint32_t>(static_cast<std::uint32_t>(t.type));
    o.put<std::uint64_t>(offset);
    offset += (t.bytes.size() + alignment - 1) / alignment * alignment;
  }
  o.pad(alignment);
  for (const auto& t : tensors_) {
    o.b.insert(o.b.end(), t.bytes.begin(), t.bytes.end());
    o.pad(alignment);
  }
  return std::move(o.b);
}

std::expected<void, Error> Writer::write(const std::filesystem::path& path) const {
  const auto data = bytes();
  // A model file is shared with the user's other tools: written whole through the one durable
  // replace, readable as the umask allows.
  auto r = gax_base::FileEnv::real()->replace(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), gax_base::kSharedFile);
  if (!r) return std::unexpected(io_error(fmt::format("cannot write {}: {}", path.string(), r.error().message())));
  return {};
}

// ---- Block formats ----

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ff;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      mant &= 0x3ff;
      bits = sign | ((127 - 15 - e) << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float f) {
  // Round to nearest even, as the hardware conversion does.
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t abs = x & 0x7fffffffu;
  if (abs >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0));
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflows to infinity
  if (abs < 0x38800000u) {
    // Subnormal or zero in half precision.
    if (abs < 0x33000000u) return static_cast<std::uint16_t>(sign);
    const std::uint32_t e = abs >> 23;
    std::uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
    const std::uint32_t shift = 126 - e;  // 14 - (e - 112)
    std::uint32_t half = mant >> (shift);
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t h = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rem = abs & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

std::vector<std::uint8_t> quantize_q8_0(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() / 32 * 34);
  for (std::size_t b = 0; b + 32 <= values.size(); b += 32) {
    float amax = 0;
    for (std::size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(values[b + i]));
    const float d = amax / 127.0f;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    const std::uint16_t dh = float_to_half(d);
    out.push_back(static_cast<std::uint8_t>(dh & 0xff));
    out.push_back(static_cast<std::uint8_t>(dh >> 8));
    for (std::size_t i = 0; i < 32; ++i) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(values[b + i] * id))));
    }
  }
  return out;
}

std::vector<float> dequantize_q8_0(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 34 * 32);
  for (std::size_t b = 0; b + 34 <= bytes.size(); b += 34) {
    const float d = half_to_float(static_cast<std::uint16_t>(bytes[b] | (bytes[b + 1] << 8)));
    for (std::size_t i = 0; i < 32; ++i)
      out.push_back(d * static_cast<float>(static_cast<std::int8_t>(bytes[b + 2 + i])));
  }
  return out;
}

std::vector<std::uint8_t> to_f16(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 2);
  for (float v : values) {
    const std::uint16_t h = float_to_half(v);
    out.push_back(static_cast<std::uint8_t>(h & 0xff));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

std::vector<float> from_f16(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
    out.push_back(half_to_float(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  return out;
}

std::vector<std::uint8_t> f32_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace gax_gguf

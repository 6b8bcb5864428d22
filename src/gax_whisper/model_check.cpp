#include "gax_whisper/model_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>

namespace gax_whisper {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kQuantVersionFactor = 1000;
// The weight types whisper model files are written in: f32, f16 and the classic quantisations.
constexpr std::array<std::int32_t, 7> kFtypes{0, 1, 2, 3, 7, 8, 9};
constexpr std::uint64_t kReadPastLimit = 64 * 1024;

}  // namespace

std::expected<void, std::string> check_model_bytes(std::istream& in, std::uint64_t size, const std::string& name) {
  std::uint64_t at = 0;
  auto read_i32 = [&](std::int32_t& v) {
    in.read(reinterpret_cast<char*>(&v), 4);
    if (in.gcount() != 4) return false;
    at += 4;
    return true;
  };
  auto skip = [&](std::uint64_t n) {
    if (n > size - at) return false;
    // A seek drops the stream's buffer, so the vocabulary's tens of thousands of short tokens
    // would each cost a system call: short spans are read past, only tensor data is seeked over.
    if (n <= kReadPastLimit) {
      in.ignore(static_cast<std::streamsize>(n));
      if (static_cast<std::uint64_t>(in.gcount()) != n) return false;
    } else {
      in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    }
    at += n;
    return static_cast<bool>(in);
  };
  // magic, 11 hyper-parameters, then the mel filter bank's two sizes; all little-endian int32.
  std::array<std::int32_t, 14> v{};
  std::int32_t magic = 0;
  if (!read_i32(magic) || static_cast<std::uint32_t>(magic) != kMagic)
    return std::unexpected(name + " is not a ggml whisper model (bad magic)");
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!read_i32(v[i])) return std::unexpected(name + " ends inside its header");
  static constexpr std::array<const char*, 13> kNames{
      "n_vocab",     "n_audio_ctx",  "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",  "n_text_state",
      "n_text_head", "n_text_layer", "n_mels",        "ftype",        "filter n_mel",  "filter n_fft"};
  auto implausible = [&](std::size_t i) {
    return std::unexpected(name + " has an implausible header (" + kNames[i - 1] + " = " + std::to_string(v[i]) + ")");
  };
  for (std::size_t i = 1; i <= 13; ++i) {
    if (i == 11) continue;
    // Every size of a real model is far below these; zero or negative ones divide or wrap.
    const std::int32_t limit = i == 1 ? (1 << 20) : i == 12 ? 1024 : i == 13 ? (1 << 14) : (1 << 16);
    if (v[i] <= 0 || v[i] > limit) return implausible(i);
  }
  if (v[3] != v[7]) return implausible(7);  // the encoder and decoder widths must agree
  const std::int32_t ftype = v[11] % kQuantVersionFactor;
  // The weight types whisper model files are written in (f32, f16 and the classic quantisations).
  if (v[11] < 0 || std::find(kFtypes.begin(), kFtypes.end(), ftype) == kFtypes.end())
    return std::unexpected(name + " has an unknown weight type " + std::to_string(v[11]));
  if (!skip(static_cast<std::uint64_t>(v[12]) * static_cast<std::uint64_t>(v[13]) * sizeof(float)))
    return std::unexpected(name + " ends inside its mel filters");

  std::int32_t words = 0;
  if (!read_i32(words)) return std::unexpected(name + " ends before its vocabulary");
  if (words < 0 || words > v[1]) return std::unexpected(name + " lists " + std::to_string(words) + " tokens");
  for (std::int32_t i = 0; i < words; ++i) {
    std::int32_t len = 0;
    if (!read_i32(len) || len < 0 || len > 4096 || !skip(static_cast<std::uint64_t>(len)))
      return std::unexpected(name + " has a damaged token " + std::to_string(i));
  }

  // The tensors, to the end of the file: each record's shape, name and type must describe data
  // that is there.
  // A file cut off after its vocabulary would load as whisper.cpp's "empty model" of uninitialised
  // weights, a test hook of its own: here that is a damaged download.
  if (at == size) return std::unexpected(name + " holds no weights");
  for (int index = 0; at < size; ++index) {
    auto damaged = [&](const std::string& why) {
      return std::unexpected(name + " has a damaged tensor " + std::to_string(index) + " (" + why + ")");
    };
    std::int32_t n_dims = 0, length = 0, ttype = 0;
    if (!read_i32(n_dims) || !read_i32(length) || !read_i32(ttype)) return damaged("cut short");
    if (n_dims < 0 || n_dims > 4) return damaged(std::to_string(n_dims) + " dimensions");
    if (length <= 0 || length > 256) return damaged("name of " + std::to_string(length) + " bytes");
    const auto type =
        std::find_if(kTensorTypes.begin(), kTensorTypes.end(), [&](const TensorType& t) { return t.id == ttype; });
    if (type == kTensorTypes.end()) return damaged("type " + std::to_string(ttype));
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!read_i32(ne)) return damaged("cut short");
      if (ne <= 0) return damaged("extent " + std::to_string(ne));
      elements *= static_cast<std::uint64_t>(ne);
      // whisper.cpp counts elements in 32 bits.
      if (elements > static_cast<std::uint64_t>(INT32_MAX)) return damaged("too many elements");
    }
    const std::uint64_t bytes = elements / type->block * type->block_bytes;
    if (elements % type->block != 0) return damaged("rows not whole blocks");
    if (!skip(static_cast<std::uint64_t>(length)) || !skip(bytes)) return damaged("cut short");
  }
  return {};
}

std::expected<void, std::string> check_model_file(const std::filesystem::path& model) {
  const std::string name = model.string();
  std::ifstream in(model, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + name + ": " + std::strerror(errno));
  std::error_code ec;
  const auto size = std::filesystem::file_size(model, ec);
  if (ec) return std::unexpected("cannot read " + name + ": " + ec.message());
  return check_model_bytes(in, size, name);
}

}  // namespace gax_whisper

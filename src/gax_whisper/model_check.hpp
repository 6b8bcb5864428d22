// The structure of a ggml whisper model file, checked before whisper.cpp reads it. whisper.cpp
// trusts the file: an unknown weight type aborts the process, sizes read from it become
// allocations and reads without bounds. The walk here covers the header, the mel filters, the
// vocabulary and every tensor record against the bytes there, so a damaged or foreign file is an
// error of the load, never the end of the process. Plain file reading: no ggml code runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <string>

namespace gax_whisper {

// The tensor element types a whisper model file holds, as ggml numbers and sizes them.
struct TensorType {
  std::int32_t id;
  std::uint64_t block;        // elements per block
  std::uint64_t block_bytes;  // bytes per block
};
inline constexpr std::array<TensorType, 7> kTensorTypes{{
    {0, 1, 4},    // f32
    {1, 1, 2},    // f16
    {2, 32, 18},  // q4_0
    {3, 32, 20},  // q4_1
    {6, 32, 22},  // q5_0
    {7, 32, 24},  // q5_1
    {8, 32, 34},  // q8_0
}};

std::expected<void, std::string> check_model_file(const std::filesystem::path& model);
// The same walk over `size` bytes of `in`; `name` names the file in the error texts.
std::expected<void, std::string> check_model_bytes(std::istream& in, std::uint64_t size, const std::string& name);

}  // namespace gax_whisper

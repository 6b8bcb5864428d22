// The `WhisperBackend` over whisper.cpp itself (the library built from the pinned package, CPU only).
// whisper.cpp reports its failures only through its log: while one of its calls runs, this thread's
// error lines are collected and become the failure's text. Its log goes to the gax_whisper logger
// (debug for its chatter, warn and error as they are), never straight to stderr.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>

#include "gax_whisper/whisper.hpp"

namespace gax_whisper {

// whisper.cpp trusts the model file it loads: an unknown weight type aborts the process, sizes read
// from the file become allocations and reads without bounds. So the backend walks the file's
// structure first (header, mel filters, vocabulary, every tensor record against the bytes there)
// and a damaged or foreign file is an error of the load, never the end of the process.
std::expected<void, std::string> check_model_file(const std::filesystem::path& model);
// The same walk over `size` bytes of `in`; `name` names the file in the error texts.
std::expected<void, std::string> check_model_bytes(std::istream& in, std::uint64_t size, const std::string& name);

// One backend for the process; contexts it loads may be used from any thread, one state per call.
std::shared_ptr<WhisperBackend> whisper_cpp_backend();

}  // namespace gax_whisper

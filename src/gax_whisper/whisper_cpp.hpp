// The `WhisperBackend` over whisper.cpp itself (the library built from the pinned package, CPU only).
// whisper.cpp reports its failures only through its log: while one of its calls runs, this thread's
// error lines are collected and become the failure's text. Its log goes to the gax_whisper logger
// (debug for its chatter, warn and error as they are), never straight to stderr.
#pragma once

#include <memory>

#include "gax_whisper/whisper.hpp"

namespace gax_whisper {

// One backend for the process; contexts it loads may be used from any thread, one state per call.
std::shared_ptr<WhisperBackend> whisper_cpp_backend();

}  // namespace gax_whisper

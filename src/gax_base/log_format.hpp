// Include this in place of <spdlog/spdlog.h> in a file that logs. spdlog formats every message
// through fmt's one formatting routine, a template that each file would otherwise instantiate whole
// (with all of fmt's integer and floating-point writers, seconds of compile time) just to log; the
// shared fmt library already holds its instantiation for `char`, so files use that one. fmt 10 and
// later declare it themselves. Not under clang (the fuzz build): it names the routine's argument
// type another way than the library was built with, and the files would not link.
#pragma once

#include <spdlog/spdlog.h>

#if defined(SPDLOG_FMT_EXTERNAL) && !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && \
    !defined(__clang__)
#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

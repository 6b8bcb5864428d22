// Dedicated named threads (the OS thread name is what tools like top show).
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace gax_async {

// Sets the calling thread's OS name, cut to the system's 15-byte limit.
void set_current_thread_name(std::string_view name);

// The calling thread's OS name.
std::string current_thread_name();

template <class F>
std::thread start_named_thread(std::string name, F f) {
  return std::thread([name = std::move(name), f = std::move(f)]() mutable {
    set_current_thread_name(name);
    std::move(f)();
  });
}

}  // namespace gax_async

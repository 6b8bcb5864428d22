#include "gax_async/thread.hpp"

#include <pthread.h>

namespace gax_async {

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 bytes plus the terminator; longer names are refused
  // outright, so cut them.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace gax_async

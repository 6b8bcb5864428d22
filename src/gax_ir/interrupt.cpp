#include "gax_ir/interrupt.hpp"

namespace gax_ir {
inline namespace interrupt {
namespace {

thread_local InterruptCheck installed_check = nullptr;
thread_local void* installed_ctx = nullptr;

}  // namespace

namespace detail {

thread_local std::uint32_t poll_countdown = kPollEvery;

void poll_now() {
  poll_countdown = kPollEvery;
  if (installed_check && installed_check(installed_ctx)) throw Interrupted();
}

}  // namespace detail

InterruptScope::InterruptScope(InterruptCheck check, void* ctx)
    : saved_check_(installed_check), saved_ctx_(installed_ctx) {
  installed_check = check;
  installed_ctx = ctx;
  detail::poll_countdown = kPollEvery;
}

InterruptScope::~InterruptScope() {
  installed_check = saved_check_;
  installed_ctx = saved_ctx_;
}

}  // namespace interrupt
}  // namespace gax_ir

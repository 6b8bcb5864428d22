// The coroutine type of the shared runtime, named once for every component. Declared here without
// Asio's headers so that a header which only declares coroutines stays light; a file that defines
// or awaits one includes gax_async/runtime.hpp (or <boost/asio/awaitable.hpp>).
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace gax_async {

template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace gax_async

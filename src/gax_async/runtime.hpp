// The shared asynchronous runtime (see gax_async/coro.hpp), together with the
// Asio headers for starting and grouping operations (co_spawn, deferred,
// parallel groups) and <future>. A file that only defines, awaits, spawns or
// races tasks includes gax_async/coro.hpp instead and compiles faster.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <future>

#include "gax_async/coro.hpp"

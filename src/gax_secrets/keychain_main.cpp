// gax-keychain: the program that does the module's keychain operations through libsecret. It reads
// requests from stdin and writes each one's reply to stdout (keychain_wire.hpp), one after another,
// until stdin ends; the module keeps one for its process. This file is its loop: a request read,
// answered (keychain_helper/keychain_calls.hpp) and written, and nothing of it left behind before
// the next one is read.
//
// A program of its own, started by exec, because GLib serves every D-Bus connection of a process
// from one worker thread of its own: a process forked from one that had used the keychain has no
// such thread, and GLib's state there (its locks, that thread's loop) is undefined, so no call
// could be made over it. Here nothing is inherited. Stopping an operation (Ctrl-C, a time limit) is
// the module ending this process; a keyring that does not answer leaves nothing behind.
//
// Never writes a secret anywhere but the reply; GLib's own messages go to stderr, which the module
// points at /dev/null. It lives as long as its owner, so it keeps no value or name between
// requests, in no mapping of the process: every buffer that held one (the bytes read, the request,
// the value libsecret gave, the reply built and written) is wiped once the reply is written, before
// its block is freed or reused; every block the libraries free is wiped as it is freed
// (keychain_helper/wiping_free.cpp); what they keep past the request is overwritten or let go
// (keychain_helper/keychain_calls.hpp); and the stack the request's calls used below main's frame
// is wiped, as deep as they reached (keychain_helper/stack_wipe.hpp), before the next request is
// read.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "gax_secrets/keychain_helper/keychain_calls.hpp"
#include "gax_secrets/keychain_helper/stack_wipe.hpp"
#include "gax_secrets/keychain_wire.hpp"

namespace {

namespace wire = gax_secrets::keychain_wire;
using gax_secrets::keychain_helper::hear_the_service_out;
using gax_secrets::keychain_helper::let_go_of_the_request;
using gax_secrets::keychain_helper::Reply;
using gax_secrets::keychain_helper::Request;
using gax_secrets::keychain_helper::run;
using gax_secrets::keychain_helper::run_statuses;

// The next request from stdin into `out` (empty), what follows it left in `in`: false at the end of
// stdin or on a request that cannot be read. The bytes are read straight into `in`, which grows and
// gives up what the request took only through the wiping calls.
bool read_request(std::string& in, Request& out) {
  for (;;) {
    auto parsed = wire::read_message(in, wire::kRequestFields);
    if (parsed.state == wire::Parse::State::complete) {
      out.op.assign(parsed.fields[0]);
      out.service = std::string(parsed.fields[1]);
      out.key = std::string(parsed.fields[2]);
      out.value = std::string(parsed.fields[3]);
      wire::erase_front_wiped(in, parsed.used);
      // A large value's block is not held while the helper waits for the next request.
      if (in.empty() && in.capacity() > (std::size_t{1} << 20)) std::string().swap(in);
      return true;
    }
    if (parsed.state == wire::Parse::State::malformed) return false;
    const long n = wire::read_onto_wiped(in, [](char* p, std::size_t size) { return ::read(0, p, size); });
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
}

bool write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the reply, built in one block of its exact size (growing it would leave a copy of the
// value in the block given up).
bool write_reply(const Reply& reply) {
  const std::string_view fields[] = {reply.outcome, reply.text.view()};
  return write_all(wire::message(fields).view());
}

// A `memory` request's answer: the bytes the allocator holds in use, every arena's and every block
// mapped on its own, once GDBus's worker has read what the service sent since the last request
// (others' changes to the keyring, which nothing of the helper's asked for).
Reply in_use() {
  hear_the_service_out();
  const struct mallinfo2 info = ::mallinfo2();
  return {wire::kOk, std::to_string(info.uordblks + info.hblkhd)};
}

// Whether the allocator's thresholds are fixed (below).
bool g_heap_kept = false;

// Once a value of a quarter of a megabyte or more has passed (a store's or a get's), the
// allocator's thresholds fixed instead of moved by the sizes it meets: a big value's messages then
// come from the heap and its pages stay for the next one (wiped: free overwrites every block). Left
// to move, the heap's top was given back after a big request in some runs and not in others, by
// where a small block happened to land, and every later store of a 4 MiB value then faulted 16 MiB
// back in, half as much CPU again as the same store into the kept pages. A helper that only ever
// meets small values keeps the thresholds' usual moves, and gives its heap's top back as before.
void keep_the_heap_for_big_values(std::size_t size) {
  if (g_heap_kept || size < (std::size_t{256} << 10)) return;
  g_heap_kept = true;
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// What serve_one answers: the helper goes on, or ends with this status.
constexpr int kGoOn = -1;

// One request read, answered and its reply written, in frames below main's, which the wipe after it
// reaches: the request and its reply end (wiped) before it returns.
[[gnu::noinline]] int serve_one(std::string& in) {
  Request request;
  if (!read_request(in, request)) {
    const bool clean = in.empty();
    wire::wipe(in);
    return clean ? 0 : 2;
  }
  const Reply reply = request.op == wire::kStatuses ? run_statuses(request)
                      : request.op == wire::kMemory ? in_use()
                                                    : run(request);
  keep_the_heap_for_big_values(request.value.size() + reply.text.view().size());
  return write_reply(reply) ? kGoOn : 3;
}

}  // namespace

int main() {
  std::string in;
  // 16 KiB overwritten below main's frame, the rest given back: every kind of request reaches less
  // than 8 KiB below it, a list of 200 names and a 64 KiB name included.
  gax_secrets::keychain_helper::StackWipe wipe_stack(std::size_t{16} << 10);
  // What the loader and the libraries' constructors left there first. The first call learns where
  // this thread's stack ends, which the C library reads from the process's mappings (allocating):
  // here, before any request.
  wipe_stack();
  for (;;) {
    const int ended = serve_one(in);
    if (ended != kGoOn) return ended;
    let_go_of_the_request();
    wipe_stack();
  }
}

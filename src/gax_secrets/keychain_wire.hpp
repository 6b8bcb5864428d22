// What the keychain and its helper program (gax-keychain) say to each other over the helper's
// stdin and stdout, one request and its reply after another for as long as the helper lives: a
// message is a fixed number of fields, each a netstring ("<decimal length>:<bytes>,"), so that no
// text, a secret value included, needs escaping, and neither side waits for the other to close its
// end to know a message is whole.
//
//   request: operation, service, key, value (empty but for the stores and `statuses`)
//   reply:   outcome, text
//
// `statuses` asks for the status of many secrets in one round trip: its value is a list of fields
// (service, key, service, key, ...) and its reply's text a list of two fields per name, in the
// same order (that name's outcome and text, as a `status` reply's); service and key are empty.
//
// `memory` asks the helper what its allocator holds in use (bytes, in decimal, as the reply's
// text), once it has let go of everything of the requests before: for the tests of what it keeps
// from one request to the next. The module never asks it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gax_secrets::keychain_wire {

inline constexpr std::size_t kRequestFields = 4;
inline constexpr std::size_t kReplyFields = 2;
// The longest field either side reads: past the largest message the bus carries, so a field that
// long is refused by the reader instead of being held.
inline constexpr std::size_t kMaxField = std::size_t{128} << 20;

// The operations.
inline constexpr std::string_view kGet = "get";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStore = "store";
inline constexpr std::string_view kPublish = "publish";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kProbe = "probe";
inline constexpr std::string_view kStatuses = "statuses";
inline constexpr std::string_view kMemory = "memory";

// The outcomes of a reply. `ok`: the operation was done (its text: a get's value; the empty text
// otherwise); `absent`: no item matches (get and status); `unavailable` and `backend`: failures of
// those kinds, the text their detail (for a probe, `unavailable` says why the store cannot be used).
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kBackend = "backend";

// Appends `field` to `out`.
void put_field(std::string& out, std::string_view field);
// The bytes put_field appends for `field`: a message's size, reserved before it is written, so that
// writing it never moves a value to a larger block and leaves the smaller one behind.
std::size_t field_size(std::string_view field);

struct Parse {
  enum class State { complete, need_more, malformed } state = State::need_more;
  // complete: exactly the fields asked for, views into the text read (no copy of a value is made
  // here; the caller copies what it keeps before it wipes the text)
  std::vector<std::string_view> fields;
  std::size_t used = 0;  // complete: the bytes the message took
};

// Reads a message of `count` fields from the start of `text`: complete when they are all there
// (bytes after them are left), need_more when `text` is a proper beginning of such a message,
// malformed otherwise (a length that is not decimal, has a leading zero, passes kMaxField, or a
// field not closed by ',').
Parse read_message(std::string_view text, std::size_t count);

// A whole text read as a list of fields written one after another with put_field (a `statuses`
// value or reply text): the fields, or nothing when the text is not exactly such a list (a field
// cut short or malformed, or bytes after the last). The empty text is the empty list.
std::optional<std::vector<std::string_view>> read_list(std::string_view text);

// Both sides keep no copy of a value or a name once an exchange is over: every buffer that held one
// is overwritten before its block is freed or reused (a process that lives on holds no secret in
// the memory it freed).

// Overwrites the whole block `s` holds (its capacity, not only its size) and empties it; the block
// stays `s`'s.
void wipe(std::string& s) noexcept;
// Makes room for at least `n` bytes in `s` (at least doubling it, so that growing by chunks stays
// linear): when that takes a new block, the bytes move to it and the old block is wiped first.
void reserve_wiped(std::string& s, std::size_t n);
// Drops the first `n` bytes of `s`; the rest is kept in the same block, which holds nothing else.
void erase_front_wiped(std::string& s, std::size_t n);
// Clears the calling thread's vector registers, once it is done with a value. A copy routine
// (memcpy's, an escaper's) leaves the last bytes it moved in them, and the next save of the
// registers writes them to the thread's stack, where nothing wipes them: the dynamic linker's, on
// the first call of a lazily bound function (the interpreter's first write, say), or a signal's
// frame.
void wipe_registers() noexcept;

// One read (`read(into, n)`, as read(2): the bytes read, 0 at the end, below 0 on an error with
// errno set) straight onto the end of `s`, which grows only through reserve_wiped; what it returned.
template <class Read>
long read_onto_wiped(std::string& s, Read&& read) {
  constexpr std::size_t kChunk = 65536;
  const std::size_t had = s.size();
  reserve_wiped(s, had + kChunk);
  long r = 0;
  s.resize_and_overwrite(had + kChunk, [&](char* p, std::size_t) {
    r = static_cast<long>(read(p + had, kChunk));
    return had + (r > 0 ? static_cast<std::size_t>(r) : 0);
  });
  return r;
}

// A string that is wiped whenever it gives its bytes up: at its end, and when it is moved from or
// assigned to. It takes a string's block only by move, so that no unwiped copy is made on the way.
class Wiped {
 public:
  Wiped() = default;
  // Not explicit: a reply's text is given as `{outcome, std::string(...)}`.
  Wiped(std::string&& s) noexcept : s_(std::move(s)) { wipe(s); }
  Wiped(Wiped&& o) noexcept : s_(std::move(o.s_)) { wipe(o.s_); }
  Wiped& operator=(Wiped&& o) noexcept {
    if (this != &o) {
      wipe(s_);
      s_ = std::move(o.s_);
      wipe(o.s_);
    }
    return *this;
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(s_); }

  std::string& str() { return s_; }
  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

// The message of `fields` (put_field one after another), built in one block of its exact size:
// growing it would leave a copy of a value in the block given up.
Wiped message(std::span<const std::string_view> fields);

}  // namespace gax_secrets::keychain_wire

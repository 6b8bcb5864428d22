// The failures of the local-model component, each a kind with its display text (the text is what
// callers show and what the tests compare; the kind is what code decides on).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gax_local {

struct LocalError {
  enum class Kind : std::uint8_t {
    io,         // a file or folder of the cache or the state could not be made, read or written
    lock,       // a lock could not be taken within its bound, or the wait was stopped
    bad_path,   // a repository file path that would leave its snapshot
    transfer,   // the transfer failed, stalled or was stopped
    status,     // the hub answered with an HTTP error
    revision,   // the hub named no usable revision
    integrity,  // what arrived is not what the hub announced (size, digest)
    listing,    // a reply or record that does not read as its form
    port,       // no free loopback port
    spawn,      // the server process could not be started
    runtime,    // the server's Python runtime could not be found, made or provisioned
    teardown,   // a server's process group is not yet confirmed gone
  };
  Kind kind = Kind::io;
  std::string text;  // the display text

  const std::string& message() const { return text; }
  friend bool operator==(const LocalError&, const LocalError&) = default;

  static LocalError io(std::string text) { return {Kind::io, std::move(text)}; }
  static LocalError lock(std::string text) { return {Kind::lock, std::move(text)}; }
  static LocalError bad_path(std::string_view file) {
    return {Kind::bad_path, "invalid file path in repository: " + std::string(file)};
  }
  static LocalError transfer(std::string text) { return {Kind::transfer, std::move(text)}; }
  static LocalError status(std::string text) { return {Kind::status, std::move(text)}; }
  static LocalError revision(std::string_view file) {
    return {Kind::revision, "the hub named no usable revision for " + std::string(file)};
  }
  static LocalError integrity(std::string text) { return {Kind::integrity, std::move(text)}; }
  static LocalError listing(std::string text) { return {Kind::listing, std::move(text)}; }
  static LocalError port(std::string text) { return {Kind::port, std::move(text)}; }
  static LocalError spawn(std::string text) { return {Kind::spawn, std::move(text)}; }
  static LocalError runtime(std::string text) { return {Kind::runtime, std::move(text)}; }
  static LocalError teardown(std::string text) { return {Kind::teardown, std::move(text)}; }
};

}  // namespace gax_local

// The one error shape for operating-system failures: what kind of failure, the errno when a
// system call failed, and a text. Built from errno in one place (`OsError::from_errno`), so every
// component shows the same "No space left on device (os error 28)".
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

namespace gax_base {

enum class OsErrorKind : std::uint8_t {
  invalid_input,      // the path or argument itself is unacceptable
  permission_denied,  // a check of ownership, mode, type, link count or identity failed
  os,                 // a system call failed; `os_errno` holds its error number
  would_block,        // the operation cannot go ahead now (another one must finish first)
  other,
};

struct OsError {
  OsErrorKind kind = OsErrorKind::other;
  int os_errno = 0;  // set for OsErrorKind::os
  std::string text;  // the check's text, or the system's description of os_errno

  // The display text; for a system error followed by " (os error N)".
  std::string message() const;

  bool is_os(int err) const { return kind == OsErrorKind::os && os_errno == err; }
  bool is_not_found() const { return is_os(ENOENT); }
  bool is_already_exists() const { return is_os(EEXIST); }

  // The system's description of err ("No such file or directory"), kind os.
  static OsError from_errno(int err);
  // from_errno(errno), read before anything else can change it.
  static OsError last() { return from_errno(errno); }
  static OsError invalid_input(std::string text) { return OsError{OsErrorKind::invalid_input, 0, std::move(text)}; }
  static OsError permission_denied(std::string text) {
    return OsError{OsErrorKind::permission_denied, 0, std::move(text)};
  }
  static OsError would_block(std::string text) { return OsError{OsErrorKind::would_block, 0, std::move(text)}; }
  static OsError other(std::string text) { return OsError{OsErrorKind::other, 0, std::move(text)}; }

  // The same error with `prefix` put before its text (the kind and errno are kept).
  OsError with_prefix(std::string_view prefix) const;

  bool operator==(const OsError&) const = default;
};

template <class T = void>
using OsResult = std::expected<T, OsError>;

}  // namespace gax_base

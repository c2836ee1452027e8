// IoError: the error of every file-system and append-file operation. It holds
// a kind and one of: an operating-system error number (printed as
// "{system text} (os error {n})"), a fixed text of the library's own, or a
// wrapped error (printed as that error's text, e.g. a failed sync).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace qe {

// The 42 kinds, in their fixed order; each prints by its name.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};
inline constexpr int kIoErrorKindCount = 42;

[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);

// Maps an errno value to its kind by the symbolic <cerrno> constants; an
// unlisted number is Uncategorized.
[[nodiscard]] IoErrorKind io_error_kind_from_errno(int code);

// The system's text for an errno value (thread-safe strerror).
[[nodiscard]] std::string os_error_text(int code);

class IoError final : public Error {
 public:
  // An operating-system failure; the kind follows from the number.
  static IoError from_errno(int code);
  // A failed advisory lock request (F_SETLK): Linux reports a conflict as
  // EAGAIN or EACCES, and both mean the lock is held elsewhere (WouldBlock).
  static IoError from_lock_errno(int code);
  // A failure the library makes itself, with its own text.
  static IoError with_text(IoErrorKind kind, std::string text);
  // A failure of a lower service; prints as that error's text and keeps it
  // reachable through cause().
  static IoError wrapping(IoErrorKind kind, std::shared_ptr<const Error> inner);

  IoErrorKind kind() const { return kind_; }
  // The errno value when the error came from the operating system.
  std::optional<int> os_code() const { return os_code_; }
  const Error* inner() const { return inner_.get(); }

  std::string message() const override;
  const Error* cause() const override { return inner_.get(); }

 private:
  IoError() = default;

  IoErrorKind kind_ = IoErrorKind::Uncategorized;
  std::optional<int> os_code_;
  std::string text_;
  std::shared_ptr<const Error> inner_;
};

}  // namespace qe

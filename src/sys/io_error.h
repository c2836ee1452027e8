// IoError: the error of every file-system and append-file operation. It holds
// a kind and one of: an operating-system error number, a fixed text of the
// library's own, or a wrapped error (e.g. a failed sync).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

struct IoErrorVariants {
  // An operating-system failure: "{system text} (os error {n})".
  struct Os {
    IoErrorKind kind = IoErrorKind::Uncategorized;
    int code = 0;
    std::string message() const { return os_error_text(code) + " (os error " + std::to_string(code) + ")"; }
  };
  // A failure the library makes itself, with its own text.
  struct Text {
    IoErrorKind kind = IoErrorKind::Uncategorized;
    std::string text;
    std::string message() const { return text; }
  };
  // A failure of a lower service, printed as that error's text.
  struct Wrapped : WrapsError<> {
    IoErrorKind kind = IoErrorKind::Uncategorized;
    std::string message() const { return inner(); }
  };
  using Value = std::variant<Text, Os, Wrapped>;
};

class IoError final : public ErrorVariant<IoErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // The kind follows from the number.
  static IoError from_errno(int code) { return Os{io_error_kind_from_errno(code), code}; }
  // A failed advisory lock request (F_SETLK): Linux reports a conflict as
  // EAGAIN or EACCES, and both mean the lock is held elsewhere (WouldBlock).
  static IoError from_lock_errno(int code);
  static IoError with_text(IoErrorKind kind, std::string text) { return Text{kind, std::move(text)}; }
  // Keeps the lower error reachable through cause().
  static IoError wrapping(IoErrorKind kind, std::shared_ptr<const Error> inner) {
    return Wrapped{{std::move(inner)}, kind};
  }

  IoErrorKind kind() const {
    return std::visit([](const auto& v) { return v.kind; }, value);
  }
  // The errno value when the error came from the operating system.
  std::optional<int> os_code() const {
    return is<Os>() ? std::optional<int>(as<Os>()->code) : std::nullopt;
  }
  const Error* inner() const { return cause(); }
};

}  // namespace qe

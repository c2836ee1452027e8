/*
 * Translates operating-system error numbers into the library's error kinds, names and texts. The
 * number from a failed call goes through the errno switch to a kind and is kept beside it; the
 * system's text is fetched only when a message is built. Failed lock requests are sorted out
 * before that switch, because one number means something different for them. Nothing here keeps
 * state between calls.
 */
#include "sys/io_error.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace qe {

namespace {

// strerror_r comes in two shapes (GNU returns a pointer, POSIX an int); both
// overloads are here so either library works.
[[maybe_unused]] const char* strerror_result(const char* ret, const char*) { return ret; }
// Chosen by overload resolution when strerror_r returns an int. A nonzero result means the lookup
// failed, and the null returned for it makes os_error_text build its own text.
[[maybe_unused]] const char* strerror_result(int ret, const char* buf) {
  return ret == 0 ? buf : nullptr;
}

}  // namespace

// The views point at string literals, so they stay valid as long as the program runs. The switch
// has no default label, which lets a compiler that checks enum switches warn when a new kind has
// no name here.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotSeekable: return "NotSeekable";
    case IoErrorKind::QuotaExceeded: return "QuotaExceeded";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::Deadlock: return "Deadlock";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::InProgress: return "InProgress";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only for a value that is none of the enumerators, such as one cast from an
  // out-of-range number.
  return "Uncategorized";
}

// Several numbers can share a kind, so the number cannot be recovered from the result; a caller
// that needs it must keep it, as from_errno does. InvalidData, WriteZero, UnexpectedEof and Other
// are not produced here and have to be named by whoever makes the error.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    // EPERM and EACCES give the same kind; the stored number and the message still tell them
    // apart.
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case EINTR: return IoErrorKind::Interrupted;
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EDEADLK: return IoErrorKind::Deadlock;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EAGAIN: return IoErrorKind::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ, since a switch with the same case value twice
    // does not compile. On Linux they are equal.
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
#endif
    case EINPROGRESS: return IoErrorKind::InProgress;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    // Guarded for the same reason: where ENOTSUP equals EOPNOTSUPP, the case above already covers
    // it.
    case ENOTSUP: return IoErrorKind::Unsupported;
#endif
    default: return IoErrorKind::Uncategorized;
  }
}

std::string os_error_text(int code) {
  char buf[256];
  // Makes the buffer an empty string, so the emptiness test below reads defined data even if
  // strerror_r writes nothing.
  buf[0] = '\0';
  // The text has to be read through the returned pointer: the GNU form may return a string of its
  // own and leave `buf` untouched.
  const char* text = strerror_result(strerror_r(code, buf, sizeof buf), buf);
  // Ensures a nonempty text for every number; when the system offers none, code 9999 gives
  // "Unknown error 9999".
  if (text == nullptr || text[0] == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

IoError IoError::from_lock_errno(int code) {
  // Only EACCES really changes its meaning here, as EAGAIN maps to WouldBlock anyway. On Linux
  // EACCES is 13: from_errno would make it PermissionDenied, while this gives WouldBlock and still
  // prints "(os error 13)".
  if (code == EAGAIN || code == EACCES) return Os{IoErrorKind::WouldBlock, code};
  return from_errno(code);
}

}  // namespace qe

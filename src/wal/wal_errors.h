// The log's error types beyond frames and headers: the writer's error (also
// the error of building a whole-file image), the failure of reading back a
// rewritten log, and the failure of retiring absorbed records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "segment/file_frame.h"
#include "sys/error.h"
#include "sys/io_error.h"
#include "wal/wal_file_header.h"
#include "wal/wal_frame.h"
#include "wal/wal_scan.h"

namespace qe {

// The I/O failure that failed a group: its kind and its text.
struct WalFailure {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

class WalWriterError : public Error {
 public:
  enum class Kind : uint8_t {
    NonEmptyWal,
    RecoveredBytesOverflow,
    GroupTooLarge,
    SequenceExhausted,
    Header,
    Record,
    Poisoned,
    Failed,
  };

  static WalWriterError non_empty_wal(uint64_t length);
  static WalWriterError recovered_bytes_overflow();
  static WalWriterError group_too_large(uint64_t encoded_bytes, uint64_t max_group_bytes);
  static WalWriterError sequence_exhausted();
  static WalWriterError header(FormatError error);
  static WalWriterError record(WalFrameEncodeError error);
  // `name` is the poisoned mutex ("WAL state mutex") or the broken invariant.
  static WalWriterError poisoned(std::string name);
  static WalWriterError failed(WalFailure failure);

  std::string message() const override;
  const Error* cause() const override;

  Kind kind = Kind::SequenceExhausted;
  uint64_t length = 0;           // NonEmptyWal
  uint64_t encoded_bytes = 0;    // GroupTooLarge
  uint64_t max_group_bytes = 0;  // GroupTooLarge
  std::optional<FormatError> header_error;
  std::optional<WalFrameEncodeError> record_error;
  std::string name;  // Poisoned
  WalFailure failure;  // Failed
};

// The failure of reading back a rewritten log. Numbered like the scan ends:
// 0 to 6 the stops, 7 Missing, 8 Header.
class WalRecoveryError : public Error {
 public:
  enum class Kind : uint8_t { Stop, Missing, Header };

  static WalRecoveryError stopped(WalScanEnd end, WalRecoveryStop stop);
  static WalRecoveryError missing();
  static WalRecoveryError header(WalFileHeaderError error);

  uint8_t code() const;
  std::string message() const override;
  const Error* cause() const override;

  Kind kind = Kind::Missing;
  WalScanEnd end = WalScanEnd::Missing;  // Stop
  std::optional<WalRecoveryStop> stop;
  std::optional<WalFileHeaderError> header_error;
};

class WalRetireError : public Error {
 public:
  enum class Kind : uint8_t { Writer, BeyondDurable };

  static WalRetireError writer(WalWriterError error);
  static WalRetireError beyond_durable(uint64_t requested, std::optional<uint64_t> durable_end);

  std::string message() const override;
  const Error* cause() const override;

  Kind kind = Kind::BeyondDurable;
  std::optional<WalWriterError> writer_error;
  uint64_t requested = 0;
  std::optional<uint64_t> durable_end;
};

}  // namespace qe

/*
 * Builds the log's writer, recovery and retirement errors and turns them into text. A factory sets
 * the kind and the fields that belong to it, and message(), cause() and code() choose by that kind
 * which fields to read. Errors nest: a retirement error can hold a writer error, which can hold a
 * header or record error, and each level puts its own words before the inner text.
 */
#include "wal/wal_errors.h"

namespace qe {

using WK = WalWriterError::Kind;

WalWriterError WalWriterError::non_empty_wal(uint64_t length) {
  WalWriterError e;
  e.kind = WK::NonEmptyWal;
  e.length = length;
  return e;
}
WalWriterError WalWriterError::recovered_bytes_overflow() {
  WalWriterError e;
  e.kind = WK::RecoveredBytesOverflow;
  return e;
}
// The needed size comes first and the limit second; both are plain u64, so a swap would compile.
// 300 and 256 read "WAL group needs 300 bytes, exceeding 256".
WalWriterError WalWriterError::group_too_large(uint64_t encoded_bytes, uint64_t max_group_bytes) {
  WalWriterError e;
  e.kind = WK::GroupTooLarge;
  e.encoded_bytes = encoded_bytes;
  e.max_group_bytes = max_group_bytes;
  return e;
}
WalWriterError WalWriterError::sequence_exhausted() {
  WalWriterError e;
  e.kind = WK::SequenceExhausted;
  return e;
}
WalWriterError WalWriterError::header(FormatError error) {
  WalWriterError e;
  e.kind = WK::Header;
  // The error is moved in and owned here, which lets cause() point at it later.
  e.header_error = std::move(error);
  return e;
}
WalWriterError WalWriterError::record(WalFrameEncodeError error) {
  WalWriterError e;
  e.kind = WK::Record;
  e.record_error = std::move(error);
  return e;
}
WalWriterError WalWriterError::poisoned(std::string name) {
  WalWriterError e;
  e.kind = WK::Poisoned;
  e.name = std::move(name);
  return e;
}
WalWriterError WalWriterError::failed(WalFailure failure) {
  WalWriterError e;
  e.kind = WK::Failed;
  e.failure = std::move(failure);
  return e;
}

// Nested errors are tested before use, so a kind without its error gives just the prefix. The
// switch has no default label, which lets a compiler warn when a new kind has no text; the last
// return serves values outside the enumerators.
std::string WalWriterError::message() const {
  switch (kind) {
    case WK::NonEmptyWal: return "WAL path is not empty: " + std::to_string(length) + " bytes";
    case WK::RecoveredBytesOverflow: return "recovered WAL record bytes overflow usize";
    case WK::GroupTooLarge:
      return "WAL group needs " + std::to_string(encoded_bytes) + " bytes, exceeding " +
             std::to_string(max_group_bytes);
    case WK::SequenceExhausted: return "WAL sequence space exhausted";
    case WK::Header:
      return "WAL header: " + (header_error ? header_error->message() : std::string());
    case WK::Record:
      return "WAL record: " + (record_error ? record_error->message() : std::string());
    case WK::Poisoned: return name + " poisoned";
    case WK::Failed:
      return "WAL writer failed with " + std::string(io_error_kind_name(failure.kind)) + ": " +
             failure.message;
  }
  return "WAL writer failed";
}

// The pointer leads into this object and is good only while it lives unchanged. The I/O failure of
// a Failed error shows up in message() alone, and here that kind gives null.
const Error* WalWriterError::cause() const {
  if (kind == WK::Header && header_error) return &*header_error;
  if (kind == WK::Record && record_error) return &*record_error;
  return nullptr;
}

WalRecoveryError WalRecoveryError::stopped(WalScanEnd end, WalRecoveryStop stop) {
  WalRecoveryError e;
  e.kind = Kind::Stop;
  e.end = end;
  e.stop = std::move(stop);
  return e;
}
WalRecoveryError WalRecoveryError::missing() {
  WalRecoveryError e;
  e.kind = Kind::Missing;
  return e;
}
WalRecoveryError WalRecoveryError::header(WalFileHeaderError error) {
  WalRecoveryError e;
  e.kind = Kind::Header;
  e.header_error = std::move(error);
  return e;
}

// A stop passes on the numeric value of its scan end, so renumbering WalScanEnd would change these
// codes.
uint8_t WalRecoveryError::code() const {
  switch (kind) {
    case Kind::Stop: return static_cast<uint8_t>(end);
    case Kind::Missing: return 7;
    case Kind::Header: return 8;
  }
  return 8;
}

std::string WalRecoveryError::message() const {
  switch (kind) {
    case Kind::Stop:
      // Without stop details the text names byte 0 and ends after the colon.
      return "WAL recovery stopped at byte " + std::to_string(stop ? stop->location : 0) + ": " +
             (stop ? stop->describe() : std::string());
    case Kind::Missing: return "WAL recovery path is missing";
    case Kind::Header:
      return "WAL recovery header: " + (header_error ? header_error->message() : std::string());
  }
  return "WAL recovery failed";
}

const Error* WalRecoveryError::cause() const {
  if (kind == Kind::Header && header_error) return &*header_error;
  // `stop` is tested before stop->error, since a stop need not carry a nested error.
  if (kind == Kind::Stop && stop && stop->error) return &*stop->error;
  return nullptr;
}

WalRetireError WalRetireError::writer(WalWriterError error) {
  WalRetireError e;
  e.kind = Kind::Writer;
  e.writer_error = std::move(error);
  return e;
}
WalRetireError WalRetireError::beyond_durable(uint64_t requested,
                                              std::optional<uint64_t> durable_end) {
  WalRetireError e;
  e.kind = Kind::BeyondDurable;
  e.requested = requested;
  e.durable_end = durable_end;
  return e;
}

// Every kind but Writer falls through to the durable-end texts. Requested 9 with durable end 5
// reads "cannot retire WAL sequence 9 past durable end 5"; an empty durable_end selects the last
// text.
std::string WalRetireError::message() const {
  if (kind == Kind::Writer) {
    return "cannot retire visible WAL records: " +
           (writer_error ? writer_error->message() : std::string());
  }
  if (durable_end) {
    return "cannot retire WAL sequence " + std::to_string(requested) + " past durable end " +
           std::to_string(*durable_end);
  }
  return "cannot retire WAL sequence " + std::to_string(requested) +
         " before any sequence is durable";
}

const Error* WalRetireError::cause() const {
  return kind == Kind::Writer && writer_error ? &*writer_error : nullptr;
}

}  // namespace qe

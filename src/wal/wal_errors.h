// The log's error types beyond frames and headers: the writer's error (also
// the error of building a whole-file image), the failure of reading back a
// rewritten log, and the failure of retiring absorbed records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "segment/file_frame.h"
#include "sys/error.h"
#include "sys/io_error.h"
#include "wal/wal_file_header.h"
#include "wal/wal_frame.h"
#include "wal/wal_scan.h"

namespace qe {

// The I/O failure that failed a group: its kind and its text.
struct WalFailure {
  // Other stands until a specific kind is set; Failed prints the kind's name ahead of the text.
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// One struct per failure, holding just the data its text needs. The order inside Value matters: a
// default-constructed std::variant holds its first alternative, here SequenceExhausted.
struct WalWriterErrorVariants {
  struct NonEmptyWal {
    uint64_t length = 0;
    std::string message() const { return "WAL path is not empty: " + std::to_string(length) + " bytes"; }
  };
  struct RecoveredBytesOverflow {
    // Static because there is no data to read; it can still be called through an object, so code
    // visiting the variant can treat all alternatives alike.
    static std::string message() { return "recovered WAL record bytes overflow usize"; }
  };
  struct GroupTooLarge {
    // Aggregate order, needed size before limit; the group_too_large factory fills the two by
    // position.
    uint64_t encoded_bytes = 0, max_group_bytes = 0;
    std::string message() const {
      return "WAL group needs " + std::to_string(encoded_bytes) + " bytes, exceeding " +
             std::to_string(max_group_bytes);
    }
  };
  struct SequenceExhausted {
    static std::string message() { return "WAL sequence space exhausted"; }
  };
  // The wrapped error is reached as `error`, and its text follows the prefix, so the reader sees
  // both the place and the reason.
  struct Header : HoldsError<FormatError> {
    std::string message() const { return "WAL header: " + error.message(); }
  };
  struct Record : HoldsError<WalFrameEncodeError> {
    std::string message() const { return "WAL record: " + error.message(); }
  };
  // `name` is the poisoned mutex ("WAL state mutex") or the broken invariant.
  struct Poisoned {
    std::string name;
    std::string message() const { return name + " poisoned"; }
  };
  // WalFailure is a plain struct without a message() of its own, so its kind and text are joined
  // here.
  struct Failed {
    WalFailure failure;
    std::string message() const {
      return "WAL writer failed with " + std::string(io_error_kind_name(failure.kind)) + ": " + failure.message;
    }
  };
  using Value = std::variant<SequenceExhausted, NonEmptyWal, RecoveredBytesOverflow, GroupTooLarge, Header, Record,
                             Poisoned, Failed>;
};

// Each factory builds one alternative and lets the inherited constructor wrap it on return. A new
// failure needs a struct, a place in Value and, by this pattern, a factory.
class WalWriterError final : public ErrorVariant<WalWriterErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static WalWriterError non_empty_wal(uint64_t length) { return NonEmptyWal{length}; }
  static WalWriterError recovered_bytes_overflow() { return RecoveredBytesOverflow{}; }
  static WalWriterError group_too_large(uint64_t encoded_bytes, uint64_t max_group_bytes) {
    return GroupTooLarge{encoded_bytes, max_group_bytes};
  }
  static WalWriterError sequence_exhausted() { return SequenceExhausted{}; }
  static WalWriterError header(FormatError error) { return Header{std::move(error)}; }
  static WalWriterError record(WalFrameEncodeError error) { return Record{std::move(error)}; }
  static WalWriterError poisoned(std::string name) { return Poisoned{std::move(name)}; }
  static WalWriterError failed(WalFailure failure) { return Failed{std::move(failure)}; }
};

// The failure of reading back a rewritten log. Numbered like the scan ends:
// 0 to 6 the stops, 7 Missing, 8 Header.
struct WalRecoveryErrorVariants {
  // `end` classifies the stop and supplies the code, while `stop` holds the position and details
  // for the text. Nothing here checks that the two agree, so the caller must pass a matching pair.
  struct Stop {
    WalScanEnd end = WalScanEnd::Missing;
    WalRecoveryStop stop;
    std::string message() const {
      return "WAL recovery stopped at byte " + std::to_string(stop.location) + ": " + stop.describe();
    }
    // Gives null when the scan stopped without a nested error. Otherwise the pointer leads into
    // this object and must not outlive it.
    const Error* cause() const { return stop.error ? &*stop.error : nullptr; }
  };
  struct Missing {
    static std::string message() { return "WAL recovery path is missing"; }
  };
  struct Header : HoldsError<WalFileHeaderError> {
    std::string message() const { return "WAL recovery header: " + error.message(); }
  };
  using Value = std::variant<Missing, Stop, Header>;
};

class WalRecoveryError final : public ErrorVariant<WalRecoveryErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static WalRecoveryError stopped(WalScanEnd end, WalRecoveryStop stop) { return Stop{end, std::move(stop)}; }
  static WalRecoveryError missing() { return Missing{}; }
  static WalRecoveryError header(WalFileHeaderError error) { return Header{std::move(error)}; }

  // The codes do not follow the order of Value, where Missing comes before Stop, so the variant
  // index cannot stand in for them.
  uint8_t code() const {
    if (const auto* s = as<Stop>()) return static_cast<uint8_t>(s->end);
    // What is neither Stop nor Missing must be Header. A fourth alternative would also get 8 until
    // it had a branch of its own.
    return is<Missing>() ? 7 : 8;
  }
};

struct WalRetireErrorVariants {
  // Texts chain through the levels, as in "cannot retire visible WAL records: WAL sequence space
  // exhausted".
  struct Writer : HoldsError<WalWriterError> {
    std::string message() const { return "cannot retire visible WAL records: " + error.message(); }
  };
  struct BeyondDurable {
    uint64_t requested = 0;
    // Empty means that no sequence is durable yet, which is different from a durable end of 0.
    std::optional<uint64_t> durable_end;
    std::string message() const {
      // Requested 9 with durable end 5 gives "cannot retire WAL sequence 9 past durable end 5".
      if (durable_end) {
        return "cannot retire WAL sequence " + std::to_string(requested) + " past durable end " +
               std::to_string(*durable_end);
      }
      return "cannot retire WAL sequence " + std::to_string(requested) + " before any sequence is durable";
    }
  };
  using Value = std::variant<BeyondDurable, Writer>;
};

class WalRetireError final : public ErrorVariant<WalRetireErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static WalRetireError writer(WalWriterError error) { return Writer{std::move(error)}; }
  // Only records the two values; comparing the request with the durable end is the caller's work.
  static WalRetireError beyond_durable(uint64_t requested, std::optional<uint64_t> durable_end) {
    return BeyondDurable{requested, durable_end};
  }
};

}  // namespace qe

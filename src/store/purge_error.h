// PurgeError: the error of physical purges and of the purge intent file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sys/error.h"
#include "sys/store_error.h"

namespace qe {

class PurgeError final : public Error {
 public:
  enum class Kind : uint8_t {
    Store,            // store
    TemporaryBudget,  // segment_bytes, needed, available
    AlreadyPending,
    UnknownToken,     // token
    Intent,           // source: the intent's FormatError
    IntentDecode,     // detail
    WalPayload,       // source: the payload error
    WalRewriteDrop,   // seq
  };

  Kind kind = Kind::AlreadyPending;
  std::optional<StoreError> store;
  std::shared_ptr<const Error> source;
  uint64_t segment_bytes = 0, needed = 0, available = 0;
  uint64_t token = 0;
  uint64_t seq = 0;
  std::string detail;

  static PurgeError unit(Kind kind);
  static PurgeError from_store(StoreError error);
  static PurgeError wrap(Kind kind, std::shared_ptr<const Error> source);
  static PurgeError temporary_budget(uint64_t segment_bytes, uint64_t needed, uint64_t available);
  static PurgeError unknown_token(uint64_t token);
  static PurgeError intent_decode(std::string detail);
  static PurgeError wal_rewrite_drop(uint64_t seq);

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe

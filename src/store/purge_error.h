// PurgeError: the error of physical purges and of the purge intent file.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"
#include "sys/store_error.h"
#include "sys/template_text.h"

namespace qe {

// One struct per failure, each holding just the data its text needs. The order of the alternatives
// in Value is part of the contract, because PurgeError::kind() is computed from the position.
struct PurgeErrorVariants {
  struct Store : HoldsError<StoreError> {
    std::string message() const { return error.message(); }
  };
  struct TemporaryBudget {
    uint64_t segment_bytes = 0, needed = 0, available = 0;
    std::string message() const {
      return fill_template("purge segment of {} bytes needs more than {} temporary bytes, only {} available",
                           segment_bytes, needed, available);
    }
  };
  struct AlreadyPending {
    static std::string message() { return "a physical purge is already pending"; }
  };
  struct UnknownToken {
    uint64_t token = 0;
    std::string message() const { return fill_template("purge token {} is unknown", token); }
  };
  // The intent file's frame failed its checks: the FormatError.
  struct Intent : WrapsError<> {
    std::string message() const { return fill_template("purge intent: {}", inner()); }
  };
  // Used for a payload whose frame was accepted but whose fields do not add up, and for an id list
  // too long to encode.
  struct IntentDecode {
    std::string detail;
    std::string message() const { return fill_template("purge intent decode failed: {}", detail); }
  };
  struct WalPayload : WrapsError<> {
    std::string message() const { return fill_template("purge WAL payload: {}", inner()); }
  };
  struct WalRewriteDrop {
    uint64_t seq = 0;
    std::string message() const {
      return fill_template("purge WAL rewrite would drop acknowledged WAL sequence {}", seq);
    }
  };
  using Value = std::variant<Store, TemporaryBudget, AlreadyPending, UnknownToken, Intent, IntentDecode, WalPayload,
                             WalRewriteDrop>;
};

// The inherited constructors let a variant struct become a PurgeError directly, which is how the
// factories below return and how callers pass AlreadyPending{} to Err.
class PurgeError final : public ErrorVariant<PurgeErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;

  // The variants in declaration order, as status tables list them.
  enum class Kind : uint8_t {
    // Must match the order of Value one for one: Store is index 0, WalRewriteDrop index 7. A
    // variant inserted in only one of the two lists would shift the kinds reported after it.
    Store,
    TemporaryBudget,
    AlreadyPending,
    UnknownToken,
    Intent,
    IntentDecode,
    WalPayload,
    WalRewriteDrop,
  };
  Kind kind() const { return static_cast<Kind>(value.index()); }

  static PurgeError from_store(StoreError error) { return Store{std::move(error)}; }
  // Three integers of one type: the compiler does not notice swapped arguments, so keep the order
  // segment size, need, available.
  static PurgeError temporary_budget(uint64_t segment_bytes, uint64_t needed, uint64_t available) {
    return TemporaryBudget{segment_bytes, needed, available};
  }
  static PurgeError unknown_token(uint64_t token) { return UnknownToken{token}; }
  static PurgeError intent_decode(std::string detail) { return IntentDecode{std::move(detail)}; }
  static PurgeError wal_rewrite_drop(uint64_t seq) { return WalRewriteDrop{seq}; }
};

}  // namespace qe

// What a store needs of epochs: a declaration with its tokenizer half, the
// identity it names, the fixed declarations of namespaces, the built-in
// tokenizer profile of an identity, the mismatch error, and the stamped
// identity slot that readers take without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/epoch_identity.h"
#include "fts/tokenizer_config.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

// An epoch as a caller declares it: the two model descriptors and the epoch
// bytes, plus the fingerprint of the declared tokenizer profile.
struct DeclaredEpoch {
  EpochDeclaration declaration;
  uint64_t tokenizer_identity = 0;

  friend bool operator==(const DeclaredEpoch&, const DeclaredEpoch&) = default;
};

[[nodiscard]] EpochIdentity epoch_identity_of_declaration(const DeclaredEpoch& declared);
[[nodiscard]] EpochRegistryEntry into_epoch_registry_entry(DeclaredEpoch declared);

// Two equal descriptors named `model_name`, version "1", runtime 3, compute
// units 1, nothing else set; tokenizer profile 0.
[[nodiscard]] DeclaredEpoch make_fixed_epoch_identity(std::string_view model_name, uint32_t dimensions,
                                                      uint16_t normalization);

// The built-in profile (0, 1, 2 in that order) whose fingerprint is the
// tokenizer half, or "unsupported tokenizer epoch".
[[nodiscard]] Result<TokenizerConfig, std::string> resolve_tokenizer_profile_for_epoch(
    uint64_t tokenizer_identity);

// The pair an epoch check expected and the pair it was given. Its text says
// which halves differ (fingerprints as 16 lower-case hex digits).
class EpochIdentityMismatch final : public Error {
 public:
  EpochIdentityMismatch(EpochIdentity expected, EpochIdentity declared)
      : expected(expected), declared(declared) {}
  std::string message() const override;

  EpochIdentity expected;
  EpochIdentity declared;
};

// The store's stamped identity, written under a sequence counter: a writer
// makes the counter odd, writes, and makes it even again; a reader retries
// until it saw one even counter value around its reads.
class StampedEpochIdentity {
 public:
  explicit StampedEpochIdentity(std::optional<EpochIdentity> identity = std::nullopt) {
    store(identity);
  }
  StampedEpochIdentity(const StampedEpochIdentity&) = delete;
  StampedEpochIdentity& operator=(const StampedEpochIdentity&) = delete;

  // Never takes a lock and never allocates.
  [[nodiscard]] std::optional<EpochIdentity> read() const;
  // Writers are serialized by their caller.
  void store(std::optional<EpochIdentity> identity);

 private:
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> embedding_{0};
  std::atomic<uint64_t> tokenizer_{0};
  std::atomic<uint8_t> present_{0};
};

}  // namespace qe

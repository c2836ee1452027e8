// What an open asks for (decoded from the C request by the open exports) and
// the sync mode that durability mode and commit tier give a store.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fts/tokenizer_config.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/store_epoch.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

enum class AccessMode : uint8_t { ReadWrite = 0, ReadOnly = 1 };

struct CloseTimeout {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const CloseTimeout&, const CloseTimeout&) = default;
};

[[nodiscard]] CloseTimeout close_timeout_from_milliseconds(uint64_t milliseconds);

struct OpenOptions {
  std::optional<DeclaredEpoch> declared_epoch;
  // "ts" first, as the decoders build it.
  std::optional<Schema> requested_schema;
  CloseTimeout close_timeout;
  std::optional<TokenizerConfig> tokenizer;
  uint64_t memory_budget = kUnlimitedBudget;
  uint64_t temporary_memory_budget = kUnlimitedBudget;
  uint8_t adopt_stored_epoch = 0;
  AccessMode access_mode = AccessMode::ReadWrite;
  uint8_t durability_mode = 0;  // 0, 1 or 2
  uint8_t commit_tier = 0;      // 0, 1 or 2

  bool read_only() const { return access_mode == AccessMode::ReadOnly; }
};

[[nodiscard]] OpenOptions set_open_epoch_declaration(OpenOptions options, DeclaredEpoch declared);
[[nodiscard]] OpenOptions set_open_requested_schema(OpenOptions options, Schema schema);
[[nodiscard]] OpenOptions set_open_tokenizer_identity(OpenOptions options, TokenizerConfig config);

// The read-only open that adopts whatever epoch the store has: close timeout
// 250 ms, unlimited budgets, durability mode 0, commit tier 1.
[[nodiscard]] OpenOptions make_inspection_open_options();

// The sync mode every sync of the store uses:
//   durability 0 -> none; durability 1 -> none (tier 0), barrier (tier 1),
//   full (tier 2); durability 2 -> StoreError Durability.
[[nodiscard]] Result<SyncMode, StoreError> derive_store_sync_mode(uint8_t durability_mode,
                                                                 uint8_t commit_tier);

}  // namespace qe

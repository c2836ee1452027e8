/*
 * Builds open requests and maps two settings to a sync mode. The setters take the options by value
 * and return the changed copy, so calls can be chained and the caller's original stays as it was.
 */
#include "store/open_options.h"

namespace qe {

CloseTimeout close_timeout_from_milliseconds(uint64_t milliseconds) {
  // The remainder is at most 999 ms, so the nanoseconds stay below one billion and fit 32 bits:
  // 1500 ms gives 1 s and 500000000 ns.
  return CloseTimeout{milliseconds / 1000, static_cast<uint32_t>((milliseconds % 1000) * 1000000)};
}

OpenOptions set_open_epoch_declaration(OpenOptions options, DeclaredEpoch declared) {
  options.declared_epoch = std::move(declared);
  return options;
}

OpenOptions set_open_requested_schema(OpenOptions options, Schema schema) {
  options.requested_schema = std::move(schema);
  return options;
}

OpenOptions set_open_tokenizer_identity(OpenOptions options, TokenizerConfig config) {
  options.tokenizer = std::move(config);
  return options;
}

OpenOptions make_inspection_open_options() {
  OpenOptions options;
  options.close_timeout = CloseTimeout{0, 250000000};
  options.memory_budget = kUnlimitedBudget;
  options.temporary_memory_budget = kUnlimitedBudget;
  options.adopt_stored_epoch = 1;
  options.access_mode = AccessMode::ReadOnly;
  options.durability_mode = 0;
  options.commit_tier = 1;
  return options;
}

Result<SyncMode, StoreError> derive_store_sync_mode(uint8_t durability_mode, uint8_t commit_tier) {
  if (durability_mode == 0) return SyncMode::None;
  if (durability_mode == 1) {
    if (commit_tier == 1) return SyncMode::Barrier;
    if (commit_tier == 2) return SyncMode::Full;
    // Tier 0 lands here, and so does a tier above 2.
    return SyncMode::None;
  }
  return Err(StoreError::durability());
}

}  // namespace qe

/*
 * Creates the per-query record of the vector leg with its three memory reservations, and defines
 * the order of its exact-score memo.
 */
#include "query/prepared_vector_context.h"

#include <cstring>

namespace qe {

bool exact_score_before(const ExactScoreEntry& a, const ExactScoreEntry& b) {
  // An entry without a source sorts first. Past this line both entries have a source or neither
  // has, so b.source can be dereferenced below.
  if (a.source.has_value() != b.source.has_value()) return !a.source.has_value();
  if (a.source) {
    if (int c = std::memcmp(a.source->bytes.data(), b.source->bytes.data(), a.source->bytes.size())) return c < 0;
  }
  if (a.row != b.row) return a.row < b.row;
  if (int c = std::memcmp(a.version.doc_id.data(), b.version.doc_id.data(), a.version.doc_id.size())) return c < 0;
  return a.version.revision < b.version.revision;
}

Result<PreparedVectorContext, StoreError> new_prepared_vector_context(std::span<const float> query,
                                                                      std::optional<EpochIdentity> epoch,
                                                                      std::shared_ptr<MemoryAccountant> accountant) {
  QE_TRY(MemoryReservation list, MemoryReservation::create(accountant, MemoryComponent::Temporary));
  QE_TRY(MemoryReservation scores, MemoryReservation::create(accountant, MemoryComponent::Temporary));
  QE_TRY(MemoryReservation kept, MemoryReservation::create(accountant, MemoryComponent::Temporary));
  // The query span is stored without copying the floats, so the caller's storage must outlive the
  // context. The accountant is moved only now because the three reservations above needed it.
  return PreparedVectorContext{query,           epoch, std::move(accountant), {}, std::move(list), {},
                               std::move(scores), {},    std::move(kept)};
}

}  // namespace qe

/*
 * Hands the poll to the deadline's own check when there is one, passing the close flag along, and
 * otherwise reads that flag alone.
 */
#include "fts/control.h"

namespace qe {

std::optional<InterruptReason> poll_query_interruption(const QueryControl* control) {
  if (control == nullptr) return std::nullopt;
  if (control->deadline != nullptr) return poll_query_interruption(*control->deadline, control->store_closing);
  if (control->store_closing != nullptr && control->store_closing->load(std::memory_order_acquire))
    return InterruptReason::StoreClosing;
  return std::nullopt;
}

}  // namespace qe

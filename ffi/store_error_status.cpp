/*
 * Chooses the C status for a failed store operation. A version failure in the cause chain takes
 * precedence over the status of the error's own variant, while the message stays that of the
 * outermost error.
 */
#include "store_error_status.h"

#include "segment/file_frame.h"

namespace qe {

std::optional<uint32_t> find_format_version_status(const Error& error) {
  auto decide = [](uint16_t found, uint16_t maximum) -> uint32_t {
    // With a maximum of 3, a found version of 5 is too new, while 2 gives the general version
    // status.
    return maximum < found ? QE_ERR_FORMAT_TOO_NEW : QE_ERR_FORMAT_VERSION;
  };
  // The chain is finite (each error owns its cause); the bound only guards
  // against a malformed cycle.
  const Error* e = &error;
  for (int depth = 0; e != nullptr && depth < 1024; ++depth, e = e->cause()) {
    if (const auto* f = dynamic_cast<const FormatError*>(e); f && f->version_range)
      return decide(f->version_range->found, f->version_range->maximum);
    if (const auto* r = dynamic_cast<const FormatRegistryError*>(e)) {
      if (const auto* v = r->as<FormatRegistryError::UnsupportedVersion>()) return decide(v->version, v->maximum);
    }
  }
  return std::nullopt;
}

FfiError map_store_error_to_status(const StoreError& error) {
  std::string message = error.message();
  const uint32_t status = find_format_version_status(error).value_or(error.variant_status());
  return FfiError(std::move(message), status);
}

FfiError map_store_error_to_status_with_lock_busy(const StoreError& error) {
  // Tests the error itself, not its causes. A lock failure without would_block gets the ordinary
  // mapping.
  if (const auto* lock = error.as<StoreError::Lock>(); lock && lock->would_block)
    return FfiError(error.message(), QE_ERR_STORE_BUSY);
  return map_store_error_to_status(error);
}

}  // namespace qe

/*
 * Formats the three payload errors whose numbers read best as fixed-width hexadecimal.
 */
#include "wal/wal_mutation_error.h"

#include <cstdio>

namespace qe {

namespace {

// `digits` is a minimum width padded with zeros, so hex(5, 4) gives 0x0005; a wider value is
// printed in full, and even 16 digits fit in buf.
std::string hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string WalMutationErrorVariants::Flags::message() const {
  return "WAL mutation payload flags " + hex(flags_found, 4) + " are non-zero";
}

std::string WalMutationErrorVariants::Reserved::message() const {
  return "WAL metadata payload reserved bytes are " + hex(reserved_found, 6) + ", expected zero";
}

std::string WalMutationErrorVariants::FieldBitmap::message() const {
  return "WAL upsert-v2 field bitmap " + hex(bits, 8) + " names reserved fields";
}

}  // namespace qe

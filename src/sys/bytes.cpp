/*
 * Renders 64-bit values as fixed-width hex text.
 */
#include "sys/bytes.h"

#include <cstdio>

namespace qe {

std::string format_checksum(uint64_t v) { return "0x" + format_hex64(v); }

std::string format_hex64(uint64_t v) {
  // Sixteen digits plus the terminating NUL; 255 gives 00000000000000ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace qe

#include "segment/mapped_pages.h"

#include <sys/mman.h>

namespace qe {

void release_mapped_pages(const SealedSegment& segment) {
  if (segment.fd() < 0) return;
  const ByteView bytes = segment.bytes();
  if (bytes.empty()) return;
  // Advice only: a failure leaves the pages resident, nothing else.
  (void)::madvise(const_cast<uint8_t*>(bytes.data()), bytes.size(), MADV_DONTNEED);
}

}  // namespace qe

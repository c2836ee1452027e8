// Giving back the pages of a segment file's mapping that a long pass has read
// and will not read again: they leave the process's resident set but stay
// in the page cache, and a later read maps them again from there.
#pragma once

#include "segment/segment_reader.h"

namespace qe {

// Only a mapping of a file (read-only, never written) is released; a
// segment over memory of another kind is left alone.
void release_mapped_pages(const SealedSegment& segment);

}  // namespace qe

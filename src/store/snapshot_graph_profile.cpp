/*
 * Turns a snapshot's vector-space summary into a graph profile or the error that explains its
 * absence; a separate linear scan looks for a graph region in one segment.
 */
#include "store/snapshot_graph_profile.h"

namespace qe {

Result<GraphProfile, GraphProfileError> resolve_snapshot_graph_profile(const StoreSnapshot& snapshot) {
  const VectorSpaceSummary& s = snapshot.vector_space;
  switch (s.kind) {
    case 3: return GraphProfile{s.word_a != 0};
    case 1: return Err(GraphProfileError::absent(s.word_b, s.word_c));
    // word_b is unpacked here: 0x0001000000000180 gives 384, a false lower flag (bits 32 to 47)
    // and a true upper one.
    case 2:
      return Err(GraphProfileError::unrecognized_shape(
          s.word_c, s.word_d, s.word_a, ((s.word_b >> 32) & 0xffff) != 0, static_cast<uint32_t>(s.word_b),
          ((s.word_b >> 48) & 0xffff) != 0));
    default: return Err(GraphProfileError::unstamped());
  }
}

bool segment_has_graph_region(const SealedSegment& segment) {
  for (const RegionEntry& entry : segment.regions())
    if (entry.kind == RegionKind::GraphNodeBlocks) return true;
  return false;
}

}  // namespace qe

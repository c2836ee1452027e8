/*
 * Chooses the graph profile and its degrees from the kind of the snapshot's vector-space summary;
 * only kind 3 yields a profile, and the other kinds end in an error.
 */
#include "tier/graph_profile_resolution.h"

namespace qe {

Result<ResolvedGraphProfile, GraphProfileError> resolve_graph_profile(const StoreSnapshot& snapshot) {
  const VectorSpaceSummary& space = snapshot.vector_space;
  switch (space.kind) {
    case 1:
      return Err(GraphProfileError::absent(space.word_b, space.word_c));
    case 2: {
      // word_b packs three values: 0x0002000100000080 gives 128 query dimensions from the low
      // half, document code 1 and query code 2.
      const auto query_dims = static_cast<uint32_t>(space.word_b & 0xFFFFFFFFu);
      const auto document_code = static_cast<uint16_t>(space.word_b >> 32);
      const auto query_code = static_cast<uint16_t>(space.word_b >> 48);
      return Err(GraphProfileError::unrecognized_shape(space.word_c, space.word_d, space.word_a, document_code != 0,
                                                       query_dims, query_code != 0));
    }
    case 3: {
      ResolvedGraphProfile resolved;
      // Any word_a other than 1 takes the low-degree pair.
      resolved.high_degree = space.word_a == 1;
      resolved.profile.angular = resolved.high_degree;
      resolved.target_degree = resolved.high_degree ? 48 : 32;
      resolved.max_degree = resolved.high_degree ? 64 : 44;
      return resolved;
    }
    default:
      return Err(GraphProfileError::unstamped());
  }
}

}  // namespace qe

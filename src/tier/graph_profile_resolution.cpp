#include "tier/graph_profile_resolution.h"

#include "store/snapshot_graph_profile.h"

namespace qe {

Result<ResolvedGraphProfile, GraphProfileError> resolve_graph_profile(const StoreSnapshot& snapshot) {
  auto profile = resolve_snapshot_graph_profile(snapshot);
  if (!profile) return Err(std::move(profile.error()));
  ResolvedGraphProfile resolved;
  resolved.profile = *profile;
  resolved.high_degree = profile->angular;
  resolved.target_degree = resolved.high_degree ? 48 : 32;
  resolved.max_degree = resolved.high_degree ? 64 : 44;
  return resolved;
}

}  // namespace qe

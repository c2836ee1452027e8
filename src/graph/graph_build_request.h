// What a flat graph build is asked to do (GraphBuildRequest), the rules a
// request must meet, the graph profile read from the store's vector space,
// and the store-side inputs of a build (GraphBuildEnvironment).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernels/dispatch.h"
#include "segment/file_system.h"
#include "sys/error.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kDefaultGraphSeed = 0x2000C0FFEEull;

struct GraphBuildRequest {
  std::optional<uint64_t> row_budget;  // rows this call may process; none = no limit
  std::string checkpoint_path;         // ".tier-{segment id}.graph.checkpoint" in the store directory
  QueryDeadline deadline;
  float build_alpha = 1.0f;
  float refine_alpha = 1.2f;
  uint32_t checkpoint_batch = 64;
  uint16_t construction_width = 100;  // L
  uint8_t target_degree = 32;
  uint8_t max_degree = 44;  // R
  uint64_t seed = kDefaultGraphSeed;
  uint8_t two_pass = 0;
};

// ".tier-{32 hex digits}.graph.checkpoint".
[[nodiscard]] std::string graph_checkpoint_file_name(const std::string& segment_id_hex);

class GraphParameterError final : public Error {
 public:
  explicit GraphParameterError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// The rules a request must meet; the build itself relies on them.
[[nodiscard]] Result<void, GraphParameterError> check_graph_build_request(const GraphBuildRequest& request);

// The build's reading of the pinned snapshot's vector-space summary.
struct GraphProfile {
  bool angular = false;  // the store's vectors are unit-norm
};

// Counters a caller may ask the build to keep (benchmarks, tests).
struct GraphBuildStatistics {
  uint64_t checkpoint_writes = 0;
  uint64_t checkpoint_bytes = 0;
};

// What the build takes from the store and the pinned snapshot. The store
// engine fills it from its Store (file system, sync settings, accountant)
// and the maintenance call's pinned StoreSnapshot (close-cancel flag and
// resolved graph profile).
struct GraphBuildEnvironment {
  StoreFileSystem* fs = nullptr;
  SyncMode file_sync = SyncMode::Full;
  SyncMode directory_sync = SyncMode::Full;
  std::shared_ptr<MemoryAccountant> accountant;
  const std::atomic<bool>* close_cancel = nullptr;  // the snapshot's close-cancel flag
  std::optional<GraphProfile> profile;              // none when unresolved
  const KernelTable* kernels = nullptr;             // none: the process's installed table
  GraphBuildStatistics* statistics = nullptr;
};

}  // namespace qe

// The work counters every graph search reports with its outcome.
#pragma once

#include <cstdint>

namespace qe {

struct GraphSearchCounters {
  uint64_t requested_width = 0;      // ef
  uint64_t expansions = 0;           // frontier entries whose adjacency was read
  uint64_t scored_candidates = 0;    // lanes scored in code space
  uint64_t rescored_candidates = 0;  // filled when the result is assembled
  uint64_t peak_candidates = 0;      // largest pool or frontier length seen
  uint64_t frontier_pushes = 0;
  uint64_t visited_nodes = 0;        // distinct nodes stamped, seeds included
  uint64_t dimensions_scored = 0;    // (scored + rescored) * d
  uint64_t bytes_scored = 0;         // scored * code-row width + rescored * d * 4
  int32_t relative_priority = 0;     // of the calling thread
  uint8_t qos_class = 0;             // of the calling thread
  uint8_t traversal_tag = 0;         // the caller's value, carried through
  bool visited_set_cleared = false;  // this search zeroed the visit stamps

  bool operator==(const GraphSearchCounters&) const = default;
};

}  // namespace qe

// Orphan file reclamation: the sweep a writable open ends with. It removes
// what the committed state no longer uses: sealed segment files no manifest
// names (a seal or commit that failed before its manifest, or files kept
// while frozen views were open), the temporaries that a crash left behind and
// that no step resumes from (segment files, manifest, purge intent, log
// rewrite, checkpoints), and the graph-build and refinement checkpoints of
// segments that no longer exist (those can be as large as the segment itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

struct OrphanSweepReport {
  std::vector<std::string> removed;        // paths removed
  std::vector<std::string> still_present;  // paths still there after their removal
  uint64_t reclaimed_bytes = 0;            // lengths the removed files had
  bool directory_synced = false;
};

// Whether a directory entry's last component names an orphan, given the
// 32-hex-digit ids of the segments the published snapshot lists:
//  - "segment-…​.qseg" of an unlisted segment;
//  - "." + "segment-….qseg" + ".tmp", always;
//  - ".manifest.qe.tmp", ".purge.qe.tmp", ".wal.qe.purge.tmp" and
//    ".consolidate.checkpoint.tmp", always;
//  - ".tier-{id}.graph.checkpoint" and ".tier-{id}.{pass}.refine.checkpoint"
//    of an unlisted segment id, and their ".tmp" of any segment id.
// Names that are not UTF-8 or are shorter than 8 bytes never are.
[[nodiscard]] bool is_orphan_candidate_name(std::string_view name,
                                            const std::unordered_set<std::string>& referenced_ids);

// The sweep. I/O failures are the manifest error "manifest I/O {path}: {error}";
// files removed before a failure stay removed. The directory is synced (per
// the store's directory-sync mode) only when something was removed.
[[nodiscard]] Result<OrphanSweepReport, StoreError> reclaim_orphan_files(Store& store);

}  // namespace qe

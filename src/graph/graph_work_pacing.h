// When long graph work (a flat build, a refinement pass) saves its state and
// when an expired deadline may stop it.
//
// Saving: the checkpoint formats hold the whole state under one checksum, so
// every save rewrites the whole state ((4R + 1) n bytes and more). A call
// therefore saves when it stops short (row budget, deadline, cancellation)
// and otherwise only after kGraphCheckpointSeconds of unsaved work, which is
// all a crash can lose; a call that runs its work to the end saves nothing.
//
// Deadline floor: a call first pays for its setup (reading the segment and
// the checkpoint, rebuilding the state). An expired deadline stops the call
// only once it has done one batch of work and has worked at least as long as
// that setup took. A call whose setup alone outlasts its budget still moves
// the work forward, so repeated calls always finish, and a resume costs at
// most half of a call. Cancellation, the store's close and a deadline state
// expired without a clock are not delayed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "sys/interrupt.h"

namespace qe {

inline constexpr uint64_t kGraphCheckpointSeconds = 30;

class GraphWorkPacer {
 public:
  // Starts timing the setup on the deadline's clock (none without a deadline).
  GraphWorkPacer(const QueryDeadline& deadline, const std::atomic<bool>* close_cancel, uint64_t batch_units);

  // The setup is over; `units` is the work's progress at this point.
  void begin_work(uint64_t units);

  // The interruption check of the work loop at progress `units`: an expired
  // deadline counts only past the floor.
  [[nodiscard]] std::optional<InterruptReason> poll(uint64_t units) const;

  // Whether the unsaved work has run long enough to be saved, and the note
  // that it was.
  [[nodiscard]] bool save_due() const;
  void saved() { last_save_ = std::chrono::steady_clock::now(); }

 private:
  const QueryDeadline& deadline_;
  const std::atomic<bool>* close_cancel_;
  uint64_t batch_units_;
  std::optional<Instant> setup_start_;
  std::optional<Instant> floor_;  // the deadline cannot stop the call before this instant
  uint64_t start_units_ = 0;
  std::chrono::steady_clock::time_point last_save_;
};

}  // namespace qe

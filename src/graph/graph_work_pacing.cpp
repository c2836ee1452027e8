#include "graph/graph_work_pacing.h"

namespace qe {

namespace {

// b - a in nanoseconds, 0 when b is not after a, saturating.
uint64_t nanoseconds_between(Instant a, Instant b) {
  if (b <= a) return 0;
  const unsigned __int128 later = static_cast<unsigned __int128>(b.seconds) * 1'000'000'000u + b.nanoseconds;
  const unsigned __int128 earlier = static_cast<unsigned __int128>(a.seconds) * 1'000'000'000u + a.nanoseconds;
  const unsigned __int128 gap = later - earlier;
  return gap > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(gap);
}

}  // namespace

GraphWorkPacer::GraphWorkPacer(const QueryDeadline& deadline, const std::atomic<bool>* close_cancel,
                               uint64_t batch_units)
    : deadline_(deadline),
      close_cancel_(close_cancel),
      batch_units_(batch_units),
      last_save_(std::chrono::steady_clock::now()) {
  if (deadline_.has_deadline() && deadline_.clock) setup_start_ = deadline_.clock->now();
}

void GraphWorkPacer::begin_work(uint64_t units) {
  start_units_ = units;
  last_save_ = std::chrono::steady_clock::now();
  if (!setup_start_) return;
  const Instant now = deadline_.clock->now();
  const uint64_t setup = nanoseconds_between(*setup_start_, now);
  // An unrepresentable floor leaves the batch as the only floor.
  floor_ = add_duration(now, setup / 1'000'000'000u, static_cast<uint32_t>(setup % 1'000'000'000u));
}

std::optional<InterruptReason> GraphWorkPacer::poll(uint64_t units) const {
  const std::optional<InterruptReason> reason = poll_query_interruption(deadline_, close_cancel_);
  // Without a clock the deadline was expired by hand: it stops at once.
  if (reason != InterruptReason::DeadlineExpired || !setup_start_) return reason;
  if (units < start_units_ || units - start_units_ < batch_units_) return std::nullopt;
  if (floor_ && deadline_.clock->now() < *floor_) return std::nullopt;
  return reason;
}

bool GraphWorkPacer::save_due() const {
  return std::chrono::steady_clock::now() - last_save_ >= std::chrono::seconds(kGraphCheckpointSeconds);
}

}  // namespace qe

/*
 * Gathers memory figures from the store's own accounting, the kernel's page residency and the
 * process footprint, and refuses to report when the accounting contradicts itself. The report
 * builder measures the active segment, copies the accountant's counters and checks one against the
 * other, then hands the snapshot's segment byte ranges down to the page counter. Sums of owned
 * bytes saturate, while sums over mappings fail on overflow. The store's parts are read without
 * taking its locks, so they must stay unchanged until the builder returns.
 */
#include "store/memory_stats.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "sys/io_error.h"
#include "sys/platform.h"

namespace qe {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMincorePagesPerCall = 1024;
constexpr const char* kResidentLabel = "mapped resident bytes";

// Clamping keeps an overflowing sum from wrapping to a small number that could slip past the later
// comparison with the accountant.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxU64 : sum;
}

StoreError resident_error(const char* message) { return StoreError::statistics(kResidentLabel, std::string(message)); }

uint64_t component(const MemoryCounters& c, MemoryComponent which) {
  return c.component_bytes[static_cast<size_t>(which)];
}

}  // namespace

ActiveSegmentFigures measure_active_segment(const ActiveSegment& active) {
  ActiveSegmentFigures f;
  uint64_t owned = 0;
  auto add = [&owned](uint64_t bytes) { owned = saturating_add(owned, bytes); };
  add(active.ids.reserved_bytes());
  add(active.revisions.reserved_bytes());
  add(active.log_seqs.reserved_bytes());
  add(active.timestamps.reserved_bytes());
  add(active.metadata.reserved_bytes());
  add(active.text_present.reserved_bytes());
  add(active.text.reserved_bytes());
  add(active.attributes.reserved_bytes());
  // The lexical reservation is optional, and a segment without one adds 0 bytes here.
  add(active.lexical_reservation ? active.lexical_reservation->bytes() : 0);
  add(active.vectors.reserved_bytes());
  add(active.codes.reserved_bytes());
  add(active.factors.reserved_bytes());
  add(active.deleted_rows.reserved_bytes());
  // The encoded lexical contribution, once a query filled it, is held by this
  // version of the segment and charged to "active segment" like its columns.
  if (const auto contribution = active.lexical_contribution(); contribution && contribution->reservation)
    add(contribution->reservation->bytes());
  // So are the attribute columns a filtered read kept with it.
  if (const auto kept = active.kept_columns(); kept && kept->reservation) add(kept->reservation->bytes());
  f.owned_bytes = owned;
  f.rows = active.row_count();
  f.deleted_rows = active.deleted_rows.size();
  // These bytes are already part of owned_bytes, so adding the two figures would count the list
  // twice.
  f.deleted_row_list_bytes = active.deleted_rows.reserved_bytes();
  return f;
}

// Worked example with 4,096-byte pages: address 5000 and length 4000 end at 9000, which widens to
// 4096..12288, or 2 pages. If both are resident they add 8192 - 5000 = 3192 and 9000 - 8192 = 808,
// giving back exactly 4000 bytes.
Result<uint64_t, StoreError> count_resident_mapped_bytes(const void* address, uint64_t length) {
  if (length == 0) return uint64_t{0};
  errno = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page < 1) return Err(resident_error("sysconf returned an invalid page size"));
  const uint64_t p = static_cast<uint64_t>(page);
  const uint64_t a = reinterpret_cast<uintptr_t>(address);

  uint64_t e = 0;
  if (__builtin_add_overflow(a, length, &e)) return Err(resident_error("mapped range end overflow"));
  // Rounds down to a page boundary, because mincore rejects an unaligned start address.
  const uint64_t start = a / p * p;
  uint64_t rounded = 0;
  // Adding p - 1 before the division rounds the end up, and leaves an end that is already aligned
  // where it is.
  if (__builtin_add_overflow(e, p - 1, &rounded)) return Err(resident_error("mapped range alignment overflow"));
  const uint64_t end = rounded / p * p;
  if (end < start) return Err(resident_error("mapped range underflow"));
  const uint64_t pages = (end - start) / p;

  // Holds one byte per page of the largest chunk and is reused by each call, so even a huge
  // mapping needs at most 1,024 bytes here.
  std::vector<unsigned char> residency(static_cast<size_t>(std::min(pages, kMincorePagesPerCall)));
  uint64_t resident = 0;
  for (uint64_t first = 0; first < pages; first += kMincorePagesPerCall) {
    // The last chunk may be shorter: 2,500 pages take three calls, of 1,024, 1,024 and 452 pages.
    const uint64_t count = std::min(kMincorePagesPerCall, pages - first);
    uint64_t offset = 0, chunk_address = 0, chunk_length = 0;
    if (__builtin_mul_overflow(first, p, &offset)) return Err(resident_error("mincore byte offset overflow"));
    if (__builtin_add_overflow(start, offset, &chunk_address)) return Err(resident_error("mincore address overflow"));
    if (__builtin_mul_overflow(count, p, &chunk_length)) return Err(resident_error("mincore chunk length overflow"));
    if (::mincore(reinterpret_cast<void*>(static_cast<uintptr_t>(chunk_address)), static_cast<size_t>(chunk_length),
                  residency.data()) != 0)
      return Err(StoreError::statistics(
          kResidentLabel, std::make_shared<PlatformError>(PlatformError::Mincore{{IoError::from_errno(errno)}})));
    for (uint64_t i = 0; i < count; ++i) {
      // Only the lowest bit tells residency; the others may carry other information or be
      // undefined, so comparing the whole byte would be wrong.
      if ((residency[static_cast<size_t>(i)] & 1) == 0) continue;
      uint64_t page_start = 0, page_end = 0;
      if (__builtin_add_overflow(chunk_address, i * p, &page_start))
        return Err(resident_error("resident page address overflow"));
      if (__builtin_add_overflow(page_start, p, &page_end)) return Err(resident_error("resident page end overflow"));
      // Only the part of the page that the mapping itself covers.
      const uint64_t from = std::max(page_start, a);
      const uint64_t to = std::min(page_end, e);
      // Keeps the unsigned subtraction below from wrapping when a page has no overlap with the
      // range.
      if (to <= from) continue;
      if (__builtin_add_overflow(resident, to - from, &resident))
        return Err(resident_error("resident byte count overflow"));
    }
  }
  return resident;
}

// Ranges are summed as given, without merging, so a mapping listed twice counts twice. The first
// failure ends the measurement and no partial figures are returned.
Result<SnapshotMappingFigures, StoreError> measure_segment_mappings(std::span<const ByteView> mappings) {
  SnapshotMappingFigures figures;
  for (const ByteView& mapping : mappings) {
    if (__builtin_add_overflow(figures.segment_mapped_bytes, uint64_t{mapping.size()}, &figures.segment_mapped_bytes))
      return Err(StoreError::statistics("segment mapped bytes", std::string("segment mapped byte count overflow")));
    if (mapping.empty()) continue;
    QE_TRY(uint64_t resident, count_resident_mapped_bytes(mapping.data(), mapping.size()));
    if (__builtin_add_overflow(figures.resident_mapped_bytes, resident, &figures.resident_mapped_bytes))
      return Err(resident_error("mapped resident byte count overflow"));
  }
  return figures;
}

// A snapshot without a segment list yields zeros, and null segment entries are skipped.
Result<SnapshotMappingFigures, StoreError> measure_snapshot_mappings(const StoreSnapshot& snapshot) {
  std::vector<ByteView> mappings;
  if (snapshot.segments) {
    mappings.reserve(snapshot.segments->segments.size());
    for (const auto& segment : snapshot.segments->segments)
      if (segment) mappings.push_back(segment->bytes());
  }
  return measure_segment_mappings(mappings);
}

Result<MemoryReport, StoreError> build_resident_memory_report(const ResidentReportParts& parts) {
  MemoryReport report;
  report.writer_resources = parts.writer_resources;

  // Each part is checked just before its first use, so a closed store ends the report before
  // anything is dereferenced.
  if (parts.active == nullptr) return Err(StoreError::closed());
  const ActiveSegmentFigures active = measure_active_segment(*parts.active);
  report.active_owned_bytes = active.owned_bytes;
  report.active_rows = active.rows;
  report.active_deleted_rows = active.deleted_rows;
  report.deleted_row_list_bytes = active.deleted_row_list_bytes;
  report.store_counter = parts.store_counter;

  if (parts.accountant == nullptr) return Err(StoreError::closed());
  QE_TRY(MemoryCounters counters, parts.accountant->read_counters());
  uint64_t sum = 0;
  for (uint64_t bytes : counters.component_bytes) sum = saturating_add(sum, bytes);
  // The match must be exact: components of 100 and 50 need a total of 150, and 149 fails the
  // report.
  if (sum != counters.total_bytes)
    return Err(StoreError::statistics("resident accounting conservation",
                                      std::string("resident-owned total disagrees with component counters")));
  const uint64_t active_component = component(counters, MemoryComponent::ActiveSegment);
  // The component may exceed what this segment holds, and the surplus becomes the remainder: 1000
  // charged against 800 owned leaves 200. The opposite case has to stop here, since the unsigned
  // subtraction would wrap to a huge remainder.
  if (active_component < report.active_owned_bytes)
    return Err(StoreError::statistics("active segment accounting",
                                      std::string("current active segment capacity exceeds the accounting component")));
  report.active_remainder = active_component - report.active_owned_bytes;
  report.total_charged = counters.total_bytes;
  report.snapshot_component = component(counters, MemoryComponent::Snapshot);
  report.mapped_bytes_counter = counters.mapped_bytes;
  report.wal_component = component(counters, MemoryComponent::Wal);
  report.cache_component = component(counters, MemoryComponent::Cache);
  report.temporary_component = component(counters, MemoryComponent::Temporary);
  report.query_pool_component = component(counters, MemoryComponent::QueryPool);
  report.native_graph_registry_component = component(counters, MemoryComponent::NativeGraphRegistry);
  report.query_plan_counters = counters.query_plan_counters;

  if (parts.published == nullptr || !*parts.published) return Err(StoreError::closed());
  // The count includes the store's own reference, so 3 holders report 2 sharers and a single
  // holder reports 0. Readers may drop their references meanwhile, which makes this a momentary
  // figure.
  const long holders = parts.published->use_count();
  report.snapshot_sharers = holders > 1 ? static_cast<uint64_t>(holders - 1) : 0;
  QE_TRY(SnapshotMappingFigures mapped, measure_snapshot_mappings(**parts.published));
  report.segment_mapped_bytes = mapped.segment_mapped_bytes;
  report.resident_mapped_bytes = mapped.resident_mapped_bytes;

  // A failed reading discards the whole report, so a footprint of 0 is never returned merely
  // because it could not be measured.
  auto footprint = read_physical_footprint();
  if (!footprint.ok())
    return Err(StoreError::statistics("phys_footprint", std::make_shared<PlatformError>(footprint.error())));
  report.physical_footprint = footprint.value();
  return report;
}

}  // namespace qe

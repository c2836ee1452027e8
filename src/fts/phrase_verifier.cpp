/*
 * Decides whether a row holds a phrase, using posting lists decoded once per query.
 * prepare_phrase_verifier walks the sources and terms twice: first to price the work and reserve
 * the memory, then to decode the lists and sort each source's probe order. match_phrase_in_row
 * picks the plan by source ordinal and runs check_row, which probes the lists, unpacks the
 * positions and hands them to align_phrase_positions. The verifier's one reservation grows during
 * a check and shrinks to its base size afterwards, so checks on the same verifier must not
 * overlap. Malformed postings come back as errors, not as a missing match.
 */
#include "fts/phrase_verifier.h"

#include <limits>

#include "fts/controlled_sort.h"
#include "fts/phrase_alignment.h"
#include "fts/sealed_lexical_error.h"
#include "segment/segment_error.h"

namespace qe {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// These charges are fixed figures and do not follow sizeof, so a change to the structs they stand
// for does not change what is charged.
constexpr uint64_t kSourceBytes = 56, kTermBytes = 88, kBlockBytes = 32;
constexpr uint64_t kProbeSlotBytes = 40, kPositionListBytes = 24, kPositionBytes = 4, kAlignmentBytes = 16;
constexpr const char* kOutsideSegment = "phrase candidate is outside its pinned segment";

QueryError stopped(InterruptReason reason) { return QueryError::interrupted(reason, false); }

QueryError postings_fault(SealedLexicalError error) {
  return QueryError::from_store(
      StoreError::segment(SegmentError::postings(std::make_shared<const SealedLexicalError>(std::move(error)))));
}
QueryError geometry_fault(const char* text) { return postings_fault(SealedLexicalError::geometry_error(text)); }
QueryError stream_fault(PostingStreamError error) { return postings_fault(SealedLexicalError(std::move(error))); }

// An empty optional means the sum has overflowed. It passes through every later add, so a chain of
// sums needs only one test at its end, in reserve_phrase_scratch.
std::optional<uint64_t> add(std::optional<uint64_t> a, uint64_t b) {
  uint64_t r;
  if (!a || __builtin_add_overflow(*a, b, &r)) return std::nullopt;
  return r;
}
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<uint64_t> add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  return b ? add(a, *b) : std::nullopt;
}

// Both macros return from the function that uses them, so they fit only where an Err holding a
// QueryError is a valid result. The tick goes through the countdown, while the poll asks the
// control directly.
#define QE_PHRASE_TICK(countdown)                                                       \
  do {                                                                                  \
    if (auto qe_stop_ = tick_stop_countdown(countdown)) return Err(stopped(*qe_stop_)); \
  } while (0)
#define QE_PHRASE_POLL(control)                                                             \
  do {                                                                                      \
    if (auto qe_stop_ = poll_query_interruption(control)) return Err(stopped(*qe_stop_)); \
  } while (0)

// The entry of `term` in `field`, none when the term has no list there, or
// an overflow marker when the range lies outside the table.
struct EntryLookup {
  std::optional<size_t> entry;
  bool out_of_table = false;
};
Result<EntryLookup, QueryError> find_phrase_entry(const LexicalRegion& region, std::string_view term, uint16_t field,
                                                  StopCountdown& countdown) {
  const auto [first, end] = find_term_entry_range(region, term);
  // The range is checked against the table before the loop indexes it. An empty range is valid and
  // means the term is not in this region.
  if (first > end || end > region.entries.size()) return EntryLookup{std::nullopt, true};
  for (size_t e = first; e < end; ++e) {
    QE_PHRASE_TICK(countdown);
    if (region.entries[e].field == field) return EntryLookup{e, false};
  }
  return EntryLookup{};
}

// The stream bytes of entry `e`: from 16 bytes before its block table to 16
// bytes before the next entry's (or the end of the postings).
Result<ByteView, QueryError> phrase_stream_bytes(const LexicalRegion& region, size_t e) {
  const uint64_t header = kPostingStreamHeaderBytes;
  const uint64_t table = region.entries[e].block_table_start;
  // The values are unsigned, so this must be tested before the subtraction, which would otherwise
  // wrap to a huge start.
  if (table < header) return Err(geometry_fault("posting header start underflows"));
  const uint64_t start = table - header;
  uint64_t end = region.postings.size();
  if (e + 1 < region.entries.size()) {
    const uint64_t next = region.entries[e + 1].block_table_start;
    if (next < header) return Err(geometry_fault("posting header start underflows"));
    end = next - header;
  }
  // start <= end keeps the length below from wrapping. With block tables at 16 and 116, the stream
  // runs from byte 0 to byte 100.
  if (!(start <= end && end <= region.postings.size())) return Err(geometry_fault("posting list is out of bounds"));
  return ByteView(region.postings).subspan(start, end - start);
}

// Value `index` of a stream packed `width` bits each, least significant bit
// first.
Result<uint32_t, QueryError> read_packed(ByteView bytes, uint64_t index, uint8_t width) {
  if (width > 32) return Err(stream_fault(PostingStreamError::bit_width_too_large(width)));
  // Zero width means that every value is 0 and no bytes are stored. Returning here also keeps bit
  // + width - 1 from wrapping at index 0.
  if (width == 0) return uint32_t{0};
  uint64_t bit;
  if (__builtin_mul_overflow(index, uint64_t{width}, &bit))
    return Err(stream_fault(PostingStreamError::truncated(kU64Max, bytes.size())));
  // For index 3 and width 5 the value covers bits 15 to 19, so it is read from bytes 1 and 2,
  // shifted right by 7 and masked with 31.
  const uint64_t last_byte = (bit + width - 1) / 8;
  if (last_byte >= bytes.size()) return Err(stream_fault(PostingStreamError::truncated(last_byte + 1, bytes.size())));
  uint64_t value = 0;
  const uint64_t first_byte = bit / 8;
  // A value of up to 32 bits starting up to 7 bits into a byte touches at most 5 bytes, so it fits
  // in the 64-bit accumulator.
  for (uint64_t b = first_byte; b <= last_byte; ++b) value |= uint64_t{bytes[b]} << (8 * (b - first_byte));
  value >>= bit % 8;
  return static_cast<uint32_t>(width == 32 ? value & 0xFFFFFFFFu : value & ((uint64_t{1} << width) - 1));
}

// Where one phrase term's postings hold the candidate row.
struct ProbeSlot {
  // Set only by probe_term when it finds the row; check_row refuses to decode a slot where it is
  // still false.
  bool filled = false;
  ByteView positions;  // the row's block's position bytes
  uint64_t first = 0;  // index of the row's first position in the block
  uint32_t frequency = 0;
  uint8_t width = 0;
};

// Finds the row in one term's list. Returns false when the row is absent.
Result<bool, QueryError> probe_term(const DecodedPostingStream& list, uint32_t row, ProbeSlot& slot,
                                    StopCountdown& countdown) {
  const auto& blocks = list.blocks;
  // Finds the first block whose last row is not before the wanted one. Because last_row ascends
  // from block to block, no other block can hold the row.
  size_t lo = 0, hi = blocks.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (blocks[mid].last_row < row) lo = mid + 1; else hi = mid;
  }
  if (lo == blocks.size()) return false;
  const PostingBlockEntry& block = blocks[lo];
  // subspan needs an offset within the stream. An offset equal to the size passes and gives an
  // empty view, on which read_packed reports any value with a width as truncated.
  if (block.doc_offset > list.doc_stream.size())
    return Err(stream_fault(PostingStreamError::truncated(block.doc_offset, list.doc_stream.size())));
  if (block.tf_offset > list.tf_stream.size())
    return Err(stream_fault(PostingStreamError::truncated(block.tf_offset, list.tf_stream.size())));
  const ByteView docs = list.doc_stream.subspan(block.doc_offset);
  const ByteView tfs = list.tf_stream.subspan(block.tf_offset);
  // Rows are stored as differences, and each block continues from the last row of the block before
  // it. If that row is 100, differences of 3 and 2 give rows 103 and 105.
  uint32_t doc = lo == 0 ? 0 : blocks[lo - 1].last_row;
  uint64_t p = 0;
  for (uint32_t j = 0; j < block.postings_in_block; ++j) {
    QE_PHRASE_TICK(countdown);
    auto delta = read_packed(docs, j, block.doc_width);
    if (!delta) return Err(std::move(delta).error());
    uint32_t next_doc;
    if (__builtin_add_overflow(doc, *delta, &next_doc))
      return Err(stream_fault(PostingStreamError::docids_not_ascending(doc)));
    doc = next_doc;
    // Rows never go down, because an overflowing sum is refused above, so once past the wanted row
    // the rest of the block need not be read.
    if (doc > row) return false;
    auto frequency = read_packed(tfs, j, block.tf_width);
    if (!frequency) return Err(std::move(frequency).error());
    if (*frequency == 0) return Err(stream_fault(PostingStreamError(PostingStreamError::ZeroTermFrequency{})));
    // p counts the positions of the earlier postings in this block, so after frequencies 2 and 3
    // the next posting's positions start at index 5. The check keeps that run inside the block's
    // own positions.
    if (p + *frequency > block.position_count)
      return Err(stream_fault(PostingStreamError::truncated(p + *frequency, block.position_count)));
    if (doc == row) {
      // Rounds the bits up to whole bytes: 7 positions of 5 bits are 35 bits and take 5 bytes.
      const uint64_t length = (uint64_t{block.position_width} * block.position_count + 7) / 8;
      const uint64_t end = uint64_t{block.position_offset} + length;
      if (end > list.position_stream.size())
        return Err(stream_fault(PostingStreamError::truncated(end, list.position_stream.size())));
      slot = ProbeSlot{true, list.position_stream.subspan(block.position_offset, length), p, *frequency,
                       block.position_width};
      return true;
    }
    p += *frequency;
  }
  return false;
}

// Runs from cheap to costly: every term must be found before any position is unpacked. Memory is
// reserved before each group of vectors is allocated, and the caller returns the reservation to
// base on every outcome.
Result<bool, QueryError> check_row(PhraseVerifier& verifier, const PhraseSourcePlan& plan, uint32_t row,
                                   MemoryReservation& reservation, uint64_t base, const QueryControl* control,
                                   StopCountdown& countdown) {
  const uint64_t n = plan.terms.size();
  // The reservation is set to a total, not increased by an amount, so each request has to include
  // base again.
  if (auto r = reserve_phrase_scratch(reservation, add(base, mul(kProbeSlotBytes, n))); !r) return Err(r.error());
  std::vector<ProbeSlot> slots(n);
  uint64_t total = 0;
  uint32_t largest = 1;
  for (uint64_t index : plan.probe_order) {
    QE_PHRASE_TICK(countdown);
    if (index >= n) return Err(geometry_fault(kOutsideSegment));
    const auto& list = plan.terms[index];
    // The source has no list for this term, so none of its rows can hold the phrase.
    if (!list) return false;
    auto found = probe_term(*list, row, slots[index], countdown);
    if (!found) return Err(std::move(found).error());
    if (!*found) return false;
    if (__builtin_add_overflow(total, uint64_t{slots[index].frequency}, &total))
      return Err(geometry_fault(kOutsideSegment));
    largest = std::max(largest, slots[index].frequency);
  }
  // With 3 terms, 10 positions in all and at most 5 for one term, this is base + 192 + 40 + 80, or
  // base + 312. The largest frequency matters because the alignment keeps candidates for one term
  // at a time, not for all of them.
  const std::optional<uint64_t> grown =
      add(add(add(base, mul(kProbeSlotBytes + kPositionListBytes, n)), mul(kPositionBytes, total)),
          mul(kAlignmentBytes, largest));
  if (auto r = reserve_phrase_scratch(reservation, grown); !r) return Err(r.error());

  std::vector<std::vector<uint32_t>> positions(n);
  for (uint64_t i = 0; i < n; ++i) {
    QE_PHRASE_TICK(countdown);
    const ProbeSlot& slot = slots[i];
    if (!slot.filled) return Err(geometry_fault(kOutsideSegment));
    positions[i].reserve(slot.frequency);
    uint32_t previous = 0;
    for (uint32_t k = 0; k < slot.frequency; ++k) {
      QE_PHRASE_TICK(countdown);
      auto value = read_packed(slot.positions, slot.first + k, slot.width);
      if (!value) return Err(std::move(value).error());
      uint32_t at = *value;
      // The first position is stored as it is and the later ones as differences, so 4, 3, 2 means
      // 4, 7, 9. A zero difference is refused because the binary searches in
      // align_phrase_positions need ascending lists.
      if (k > 0) {
        if (*value == 0 || __builtin_add_overflow(previous, *value, &at))
          return Err(stream_fault(PostingStreamError::positions_not_ascending(previous)));
      }
      positions[i].push_back(at);
      previous = at;
    }
    QE_PHRASE_POLL(control);
  }
  auto aligned = align_phrase_positions(positions, countdown);
  if (!aligned) return Err(stopped(aligned.error()));
  // No alignment means no match, which is also the result for a phrase without terms. Two terms at
  // positions 5 and 7 have displacement 1 and match only if the slop is at least 1.
  return aligned->has_value() && **aligned <= verifier.slop();
}

// Orders term indices by posting count. A missing list counts as 0 and sorts first, so check_row
// rejects the row before it reads any postings. Ties may fall either way, since every term has to
// be found.
struct PostingCountLess {
  const std::vector<std::optional<DecodedPostingStream>>* terms;
  uint32_t count(uint64_t i) const {
    return i < terms->size() && (*terms)[i] ? (*terms)[i]->posting_count : 0;
  }
  bool operator()(uint64_t a, uint64_t b) const { return count(a) < count(b); }
};

}  // namespace

Result<void, QueryError> reserve_phrase_scratch(MemoryReservation& reservation, std::optional<uint64_t> bytes) {
  if (!bytes) return Err(QueryError::from_store(StoreError::budget_exceeded("temporary", kU64Max, kU64Max)));
  if (auto r = reservation.resize(*bytes); !r) return Err(QueryError::from_store(std::move(r).error()));
  return Ok{};
}

// The first pass reads only the entry tables, so the whole cost is known and reserved before
// anything is decoded. Both passes must look up the same terms in the same sources, or the
// reservation would not match what is built.
Result<PhraseVerifier, QueryError> prepare_phrase_verifier(std::span<const std::shared_ptr<const LexicalRegion>> sources,
                                                           const LexicalQueryTerm* query,
                                                           const std::shared_ptr<MemoryAccountant>& accountant,
                                                           const QueryControl* control) {
  auto reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!reservation) return Err(QueryError::from_store(std::move(reservation).error()));
  PhraseVerifier verifier(std::move(reservation).value());
  if (query == nullptr || query->form != LexicalQueryTerm::Form::Phrase) return verifier;
  QE_PHRASE_POLL(control);
  StopCountdown countdown{control};
  const std::vector<std::string>& terms = query->terms;

  std::optional<uint64_t> estimate = 0;
  for (const auto& region : sources) {
    QE_PHRASE_TICK(countdown);
    estimate = add(add(estimate, kSourceBytes), mul(kTermBytes, terms.size()));
    for (const std::string& term : terms) {
      QE_PHRASE_TICK(countdown);
      QE_PHRASE_POLL(control);
      // A null region is still charged and still gets a plan, which keeps the ordinals of later
      // sources in place. Its row_count of 0 makes match_phrase_in_row refuse every row in it.
      if (region == nullptr) continue;
      auto lookup = find_phrase_entry(*region, term, query->field, countdown);
      if (!lookup) return Err(std::move(lookup).error());
      // A range outside the table makes the cost unknown, so the reservation below refuses the
      // query. That is why the second pass does not test out_of_table again.
      if (lookup->out_of_table) {
        estimate = std::nullopt;
      } else if (lookup->entry) {
        estimate = add(estimate, mul(kBlockBytes, region->entries[*lookup->entry].block_count));
      }
    }
  }
  if (auto r = reserve_phrase_scratch(verifier.reservation_, estimate); !r) return Err(r.error());

  std::vector<PhraseSourcePlan> plans;
  plans.reserve(sources.size());
  for (const auto& region : sources) {
    QE_PHRASE_TICK(countdown);
    PhraseSourcePlan plan;
    plan.row_count = region ? region->row_count : 0;
    plan.terms.reserve(terms.size());
    for (const std::string& term : terms) {
      QE_PHRASE_TICK(countdown);
      QE_PHRASE_POLL(control);
      std::optional<DecodedPostingStream> list;
      if (region != nullptr) {
        auto lookup = find_phrase_entry(*region, term, query->field, countdown);
        if (!lookup) return Err(std::move(lookup).error());
        if (lookup->entry) {
          auto bytes = phrase_stream_bytes(*region, *lookup->entry);
          if (!bytes) return Err(std::move(bytes).error());
          auto decoded = decode_qpst_stream_controlled(*bytes, countdown);
          if (!decoded) {
            // An interruption is told apart first, so that a stopped query is not reported as
            // damaged postings.
            if (decoded.error().interrupt) return Err(stopped(*decoded.error().interrupt));
            return Err(stream_fault(decoded.error().error));
          }
          list = std::move(decoded).value();
        }
      }
      plan.terms.push_back(std::move(list));
    }
    plan.probe_order.resize(terms.size());
    for (uint64_t i = 0; i < terms.size(); ++i) plan.probe_order[i] = i;
    // Sorts indices and leaves plan.terms in phrase order, which check_row needs when it aligns
    // the positions.
    if (auto stop = heapsort_controlled(std::span<uint64_t>(plan.probe_order), PostingCountLess{&plan.terms}, countdown))
      return Err(stopped(*stop));
    plans.push_back(std::move(plan));
  }
  QE_PHRASE_POLL(control);
  // Set only once every source has succeeded. From here on absent() is false, even when there are
  // no sources.
  verifier.sources_ = std::move(plans);
  // The estimate has a value here, because reserve_phrase_scratch has already refused an empty
  // one.
  verifier.base_bytes_ = *estimate;
  verifier.slop_ = query->slop;
  return verifier;
}

Result<bool, QueryError> match_phrase_in_row(PhraseVerifier& verifier, uint32_t source, uint32_t row,
                                             const QueryControl* control) {
  if (verifier.absent()) return true;
  QE_PHRASE_POLL(control);
  StopCountdown countdown{control};
  const auto& plans = *verifier.sources_;
  if (source >= plans.size() || row >= plans[source].row_count) return Err(geometry_fault(kOutsideSegment));
  const uint64_t base = verifier.base_bytes_;
  auto body = check_row(verifier, plans[source], row, verifier.reservation_, base, control, countdown);
  // Runs whether the check matched, failed or was stopped. The check's vectors are gone by now, so
  // only the prepared plans remain to be charged; if both steps fail, the check's own error is
  // returned.
  auto back = verifier.reservation_.resize(base);
  if (!body) return body;
  if (!back) return Err(QueryError::from_store(std::move(back).error()));
  return body;
}

}  // namespace qe

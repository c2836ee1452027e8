// LexicalRegion: the inverted index of a sealed segment, the body of its
// Postings region ("QFTS").
//
// Bytes (little-endian, packed): a 40-byte header ("QFTS", u16 version 1,
// u16 postings per block, u32 row count, u32 span count, u32 field count,
// u32 reserved 0, u64 term bytes length, u64 postings length); one 48-byte
// span per (term, field) entry in (term bytes, field) order; one column per
// field (u16 field id, u16 reserved 0, u32 row count, then a u32 length per
// row); the term bytes; the QPST streams of the entries back to back.
//
// A region is built from a LexicalMap when rows are sealed, parsed (with
// every stream decoded and checked once) when a segment's postings are first
// needed, and never changed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fts/control.h"
#include "fts/lexical_map.h"
#include "fts/posting_list.h"
#include "fts/sealed_lexical_error.h"
#include "sys/bytes.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint8_t kLexicalRegionMagic[4] = {'Q', 'F', 'T', 'S'};
inline constexpr uint16_t kLexicalRegionVersion = 1;
inline constexpr uint64_t kLexicalRegionHeaderBytes = 40;
inline constexpr uint64_t kLexicalSpanBytes = 48;

struct TermEntry {
  uint32_t term_offset = 0;
  uint32_t term_length = 0;
  uint32_t block_table_start = 0;  // stream start + 16
  uint32_t doc_stream_offset = 0;  // stream start + 16 + 32 x block count
  uint32_t tf_stream_offset = 0;   // doc stream offset + doc stream length
  uint32_t block_count = 0;
  uint32_t posting_count = 0;
  uint32_t max_tf = 0;
  uint32_t union_doc_count = 0;      // distinct rows holding the term in any field
  uint32_t fields_sharing_term = 0;  // entries with the same term bytes
  uint16_t field = 0;
  uint16_t min_field_length = 0;
  bool operator==(const TermEntry&) const = default;
};

struct LexicalRegion {
  Bytes term_bytes;
  std::vector<TermEntry> entries;
  Bytes postings;
  std::vector<FieldLengthColumn> fields;
  // Per row, its lengths over all fields (saturating); empty when the region
  // has no field column (every total is then 0), so that a row count no
  // column backs never sizes memory.
  std::vector<uint32_t> row_totals;
  uint32_t row_count = 0;
  uint16_t postings_per_block = 0;
};

// The entry's term (empty when its span lies outside the term bytes).
[[nodiscard]] std::string_view term_entry_text(const LexicalRegion& region, const TermEntry& entry);

[[nodiscard]] Result<LexicalRegion, SealedLexicalError> build_lexical_region(const LexicalMap& map);

// A stop of a controlled region build, or the failure of its streams.
struct LexicalRegionBuildFailure {
  std::optional<InterruptReason> interrupt;
  std::optional<SealedLexicalError> error;
  LexicalRegionBuildFailure(InterruptReason reason) : interrupt(reason) {}      // NOLINT: implicit for QE_TRY
  LexicalRegionBuildFailure(SealedLexicalError e) : error(std::move(e)) {}      // NOLINT
};

// The same region, built under the caller's stop checks: one counted step
// per column, per length, per posting list and per block, and the
// controlled codec forms.
[[nodiscard]] Result<LexicalRegion, LexicalRegionBuildFailure> build_lexical_region_controlled(const LexicalMap& map,
                                                                                               StopCountdown& stop);
// The controlled build, of a region then kept with the map: while the
// caller holds it, a build of a later version of the map starts from it and
// builds again only the keys changed since (see LexicalKeyOrderCell), with
// the same bytes.
[[nodiscard]] Result<std::shared_ptr<const LexicalRegion>, LexicalRegionBuildFailure> build_kept_lexical_region(
    const LexicalMap& map, StopCountdown& stop);
[[nodiscard]] Result<Bytes, SealedLexicalError> encode_lexical_region(const LexicalRegion& region);
[[nodiscard]] Result<LexicalRegion, SealedLexicalError> parse_lexical_region(ByteView bytes);

// The checks parse runs on the entries: every stream is decoded in full and
// its span, its block table and its term group's union must agree with it.
// `fields` gives the rows' lengths, against which the blocks' smallest field
// lengths are checked.
[[nodiscard]] Result<void, SealedLexicalError> validate_posting_list_summary(
    std::span<const TermEntry> entries, ByteView term_bytes, ByteView postings, uint16_t postings_per_block,
    uint32_t row_count, std::span<const FieldLengthColumn> fields);

// The stream bytes of entry `index`.
[[nodiscard]] Result<ByteView, SealedLexicalError> locate_posting_list(const LexicalRegion& region, size_t index);

// [first, end): the entries whose term bytes equal `term`, in field order.
[[nodiscard]] std::pair<size_t, size_t> find_term_entry_range(const LexicalRegion& region, std::string_view term);
// The same run for a caller that looks up terms in ascending order: when
// the entry before `from` sorts before `term`, the search gallops forward
// from `from` (the end of the previous term's run), which takes a few steps
// when the terms lie side by side, as the expansions of a prefix do;
// otherwise it searches the whole table.
[[nodiscard]] std::pair<size_t, size_t> find_term_entry_range_from(const LexicalRegion& region,
                                                                   std::string_view term, size_t from);

// Sets union doc count and fields sharing the term on entries[start ..].
void fill_term_union_summary(std::span<TermEntry> entries, size_t start,
                             std::span<const PostingList* const> lists);
[[nodiscard]] std::optional<InterruptReason> fill_term_union_summary_controlled(
    std::span<TermEntry> entries, size_t start, std::span<const PostingList* const> lists, StopCountdown& stop);

// The bytes a parsed region holds resident, none when the sum overflows.
[[nodiscard]] std::optional<uint64_t> lexical_region_resident_bytes(const LexicalRegion& region);

}  // namespace qe

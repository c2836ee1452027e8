/*
 * Rebuilds a region for a subset of its rows, numbered anew from 0. The field columns are cut
 * first, because the row totals and the block summaries of the new streams are computed from the
 * cut lengths. Each posting list is then decoded, filtered, renumbered and encoded again, and
 * entries left without postings disappear. The filtered lists are kept beside the new entries,
 * index for index, until the last step counts each term's distinct rows from them. The source is
 * only read.
 */
#include "fts/lexical_region_rewrite.h"

#include <algorithm>
#include <limits>

namespace qe {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Cannot clash with a real new row: at most 4294967295 survivors are accepted, so the highest
// index is 4294967294.
constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

SealedLexicalError geometry(const char* text) { return SealedLexicalError::geometry_error(text); }

}  // namespace

// Length of the doc stream, as the furthest end of any block. The clamp to u32 keeps the final
// cast exact. No blocks gives no value, which the caller turns into 0.
std::optional<uint32_t> max_doc_stream_end(std::span<const PostingBlockEntry> blocks) {
  if (blocks.empty()) return std::nullopt;
  uint64_t end = 0;
  for (const PostingBlockEntry& b : blocks) {
    end = std::max(end, std::min<uint64_t>(b.doc_offset + (uint64_t{b.doc_width} * b.postings_in_block + 7) / 8, kU32Max));
  }
  return static_cast<uint32_t>(end);
}

// Needs retained[k] to be the list of entries[k], and equal terms to be adjacent. Run it once the
// region's term bytes are complete, since it groups entries by their text.
Result<void, SealedLexicalError> fill_retained_union_summaries(LexicalRegion& region,
                                                               std::span<const PostingList> retained) {
  if (retained.size() != region.entries.size()) return Err(geometry("retained posting list count differs from spans"));
  std::vector<uint32_t> merged;
  for (size_t c = 0; c < region.entries.size();) {
    const std::string_view term = term_entry_text(region, region.entries[c]);
    size_t i = c + 1;
    while (i < region.entries.size() && term_entry_text(region, region.entries[i]) == term) ++i;
    if (i > retained.size()) return Err(geometry("retained posting-list group is missing"));
    merged.clear();
    for (size_t k = c; k < i; ++k) {
      for (const LexicalPosting& p : retained[k]) merged.push_back(p.row);
    }
    std::sort(merged.begin(), merged.end());
    // Counts a row once even if several fields of the term hold it.
    const uint64_t unioned = std::unique(merged.begin(), merged.end()) - merged.begin();
    if (unioned > kU32Max) return Err(geometry("union document count exceeds u32"));
    const uint64_t sharing = i - c;
    if (sharing > kU32Max) return Err(geometry("field count exceeds u32"));
    for (size_t k = c; k < i; ++k) {
      region.entries[k].union_doc_count = static_cast<uint32_t>(unioned);
      region.entries[k].fields_sharing_term = static_cast<uint32_t>(sharing);
    }
    c = i;
  }
  return Ok{};
}

Result<LexicalRegion, SealedLexicalError> rewrite_lexical_region_for_survivors(const LexicalRegion& source,
                                                                               std::span<const uint64_t> survivors) {
  // 1. The survivors are checked; a source row's new row is its index among
  // them (a binary search, so nothing is sized by the declared row count).
  for (size_t k = 0; k < survivors.size(); ++k) {
    if (k >= (uint64_t{1} << 32)) return Err(geometry("survivor row exceeds u32"));
    // Strictly ascending survivors make the binary search valid and give every kept row a single
    // new number.
    if (survivors[k] >= source.row_count || (k > 0 && survivors[k] <= survivors[k - 1]))
      return Err(geometry("survivor rows are not ascending and in bounds"));
  }
  if (survivors.size() > kU32Max) return Err(geometry("survivor count exceeds u32"));
  // With survivors {2, 5, 9}, row 5 becomes 1. Row 4 lands on 5 in the search, differs from it,
  // and yields kNoRow.
  auto new_row = [&](uint32_t row) -> uint32_t {
    auto at = std::lower_bound(survivors.begin(), survivors.end(), uint64_t{row});
    return at != survivors.end() && *at == row ? static_cast<uint32_t>(at - survivors.begin()) : kNoRow;
  };

  LexicalRegion out;
  out.row_count = static_cast<uint32_t>(survivors.size());
  out.postings_per_block = source.postings_per_block;
  // 2. Field columns cut to the survivors.
  out.fields.reserve(source.fields.size());
  for (const FieldLengthColumn& c : source.fields) {
    FieldLengthColumn column{c.field, {}};
    column.lengths.reserve(survivors.size());
    for (uint64_t row : survivors) {
      // A column may be shorter than the declared row count, so each read is checked.
      if (row >= c.lengths.size()) return Err(geometry("survivor field length is missing"));
      column.lengths.push_back(c.lengths[row]);
    }
    out.fields.push_back(std::move(column));
  }
  // 3. Row totals.
  if (!out.fields.empty()) out.row_totals.assign(survivors.size(), 0);
  // Summed again from the cut columns, saturating, instead of picked from the source's totals.
  for (const FieldLengthColumn& c : out.fields) {
    for (size_t j = 0; j < c.lengths.size(); ++j) {
      if (j == survivors.size()) return Err(geometry("retained total-length row is missing"));
      out.row_totals[j] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{out.row_totals[j]} + c.lengths[j], kU32Max));
    }
  }

  // 4. Every list filtered, renumbered and encoded again.
  std::vector<PostingList> retained;
  for (size_t i = 0; i < source.entries.size(); ++i) {
    const TermEntry& se = source.entries[i];
    QE_TRY(ByteView bytes, locate_posting_list(source, i));
    QE_TRY(DecodedPostingStream decoded, decode_qpst_stream(bytes));
    QE_TRY(PostingList list, decode_qpst_postings(decoded));
    PostingList kept;
    for (LexicalPosting& p : list) {
      if (p.row >= source.row_count) continue;
      // New numbers rise with the old ones, so a list's rows keep their order.
      const uint32_t row = new_row(p.row);
      if (row == kNoRow) continue;
      p.row = row;
      // The kept list is filled through this call alone, so each renumbered posting is checked as
      // it goes in.
      QE_TRY_VOID(validate_posting_list_input(kept, std::move(p)));
    }
    // Skipped before anything is written: no entry, term bytes, stream or retained list, which
    // keeps entries and retained aligned.
    if (kept.empty()) continue;
    std::span<const uint32_t> lengths;
    // Taken from the cut columns, because the kept postings already carry new row numbers.
    for (const FieldLengthColumn& c : out.fields) {
      if (c.field == se.field) lengths = c.lengths;
    }
    const std::vector<BlockMaxima> maxima = compute_block_maxima(kept, out.postings_per_block, lengths);
    QE_TRY(Bytes stream, encode_qpst_stream(kept, out.postings_per_block, {}, maxima));
    // Decoded again to read the block table, so the span's numbers come from the very bytes that
    // are stored.
    QE_TRY(DecodedPostingStream fresh, decode_qpst_stream(stream));

    const uint64_t start = out.postings.size();
    const uint64_t blocks = fresh.blocks.size();
    if (start > kU32Max) return Err(geometry("postings blob exceeds u32"));
    if (blocks > kU32Max) return Err(geometry("posting blocks exceed u32"));
    // The highest start let through is 4294967279, and adding 16 gives exactly the u32 maximum.
    if (start >= kU32Max - 15) return Err(geometry("posting metadata offset overflow"));
    // 2^27 blocks of 32 bytes already make 2^32, beyond u32 whatever the start.
    if (blocks >= (uint64_t{1} << 27) || start + 16 + 32 * blocks > kU32Max)
      return Err(geometry("posting stream offset overflow"));
    TermEntry e;
    e.block_table_start = static_cast<uint32_t>(start + 16);
    e.doc_stream_offset = static_cast<uint32_t>(start + 16 + 32 * blocks);
    // A stream at 100 with 2 blocks has its table at 116 and its doc stream at 180; 90 doc bytes
    // put the tf stream at 270.
    e.tf_stream_offset = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{e.doc_stream_offset} + max_doc_stream_end(fresh.blocks).value_or(0), kU32Max));
    e.block_count = static_cast<uint32_t>(blocks);
    e.posting_count = fresh.posting_count;
    e.max_tf = 0;
    e.min_field_length = 65535;
    for (const PostingBlockEntry& b : fresh.blocks) {
      e.max_tf = std::max(e.max_tf, b.block_max_tf);
      e.min_field_length = std::min(e.min_field_length, b.block_min_field_length);
    }
    const std::string_view term = term_entry_text(source, se);
    const bool in_bounds = uint64_t{se.term_offset} + se.term_length <= source.term_bytes.size();
    if (out.term_bytes.size() > kU32Max) return Err(geometry("term bytes exceed u32"));
    // Every entry gets its own copy of its term, even when fields share it, so the grouping must
    // compare text and not offsets.
    e.term_offset = static_cast<uint32_t>(out.term_bytes.size());
    e.term_length = in_bounds ? se.term_length : 0;
    e.field = se.field;
    out.term_bytes.insert(out.term_bytes.end(), term.begin(), term.end());
    out.entries.push_back(e);
    // The start above was read from the size before this append, so the order matters.
    append_bytes_chunked(out.postings, stream);
    retained.push_back(std::move(kept));
  }
  // 5. Union summaries.
  QE_TRY_VOID(fill_retained_union_summaries(out, retained));
  return out;
}

}  // namespace qe

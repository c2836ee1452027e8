// Parsing and full validation of a lexical region's bytes.
#include <algorithm>
#include <cstring>
#include <limits>

#include "fts/controlled_sort.h"
#include "fts/lexical_region.h"
#include "fts/posting_stream.h"

namespace qe {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Static texts only, so each refusal in the checks below names the rule that was broken, not the
// offending entry.
SealedLexicalError geometry(const char* text) { return SealedLexicalError::geometry_error(text); }

// Reads fields front to back, refusing any that would pass the end.
class RegionCursor {
 public:
  explicit RegionCursor(ByteView bytes) : bytes_(bytes) {}
  uint64_t offset() const { return at_; }
  uint64_t remaining() const { return bytes_.size() - at_; }
  // Compares against what is left instead of adding n to the position, so a length near 2^64 read
  // from the bytes cannot wrap around and pass.
  bool has(uint64_t n) const { return n <= remaining(); }
  // Does no check itself: call has(n) first. The pointer leads into the viewed bytes, so it is
  // good only as long as they live.
  const uint8_t* take(uint64_t n) {
    const uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  ByteView bytes_;
  uint64_t at_ = 0;
};

// The sum is taken in 64 bits, since two u32 values can exceed u32. An out-of-bounds span reads as
// empty, just like a real empty term, so span_in_bounds must be asked first wherever the
// difference matters.
std::string_view span_text(ByteView term_bytes, const TermEntry& e) {
  if (uint64_t{e.term_offset} + e.term_length > term_bytes.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(term_bytes.data()) + e.term_offset, e.term_length);
}

bool span_in_bounds(ByteView term_bytes, const TermEntry& e) {
  return uint64_t{e.term_offset} + e.term_length <= term_bytes.size();
}

// Null means the field has no column. The pointer leads into the caller's span.
const FieldLengthColumn* column_of(std::span<const FieldLengthColumn> fields, uint16_t field) {
  for (const FieldLengthColumn& c : fields) {
    if (c.field == field) return &c;
  }
  return nullptr;
}

// Every block's table entry against the block's decoded postings: the rows
// it covers (every block but the last holds B postings), its last row, its
// largest tf and its smallest field length. Cursors skip blocks and bound
// scores by these, so a table that disagrees with its data is refused.
Result<void, SealedLexicalError> check_block_summaries(const DecodedPostingStream& stream, const PostingList& list,
                                                       std::span<const uint32_t> lengths) {
  const uint16_t b = stream.postings_per_block;
  // Worked out again from the decoded postings and the row lengths, so the stored table is
  // compared with its data and not with itself.
  const std::vector<BlockMaxima> maxima = compute_block_maxima(list, b, lengths);
  // Equal sizes are what make maxima[j] a valid index in the loop below.
  if (maxima.size() != stream.blocks.size()) return Err(geometry("posting block summary does not match its postings"));
  for (size_t j = 0; j < stream.blocks.size(); ++j) {
    const PostingBlockEntry& e = stream.blocks[j];
    const bool last = j + 1 == stream.blocks.size();
    // One past the block's last posting. With b = 128 and 300 postings the ends are 128, 256 and
    // 300, so the last block is cut to the list's size.
    const uint64_t end = std::min<uint64_t>(uint64_t{j + 1} * b, list.size());
    if ((!last && e.postings_in_block != b) || e.last_row != list[end - 1].row || e.block_max_tf != maxima[j].max_tf ||
        e.block_min_field_length != maxima[j].min_field_length) {
      return Err(geometry("posting block summary does not match its postings"));
    }
  }
  return Ok{};
}

}  // namespace

// Works in two passes. The first takes the entries in order, finds each stream, decodes it,
// recomputes the span's numbers from it and keeps its rows. The second walks the runs of equal
// terms and counts their distinct rows. The second relies on the order proved by the first: only
// then are all entries of a term adjacent.
Result<void, SealedLexicalError> validate_posting_list_summary(std::span<const TermEntry> entries,
                                                               ByteView term_bytes, ByteView postings,
                                                               uint16_t postings_per_block, uint32_t row_count,
                                                               std::span<const FieldLengthColumn> fields) {
  // The rows of every decoded list, kept for the union check.
  std::vector<std::vector<uint32_t>> rows;
  rows.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const TermEntry& e = entries[i];
    // Must come before the order check, where an out-of-bounds span would compare as an empty
    // term. The previous entry passed this test one round earlier.
    if (!span_in_bounds(term_bytes, e)) return Err(geometry("term span is out of bounds"));
    if (i > 0) {
      const TermEntry& p = entries[i - 1];
      const std::string_view a = span_text(term_bytes, p), b = span_text(term_bytes, e);
      // Strict order on (term, field), so a repeated pair is refused as well as a misplaced one.
      const bool ordered = term_bytes_less(a, b) || (a == b && p.field < e.field);
      if (!ordered) return Err(geometry("term spans are not strictly ordered"));
    }
    const bool has_next = i + 1 < entries.size();
    // Both this entry's start and the next one's are found by subtracting 16, so both are checked
    // before either subtraction can wrap.
    if (e.block_table_start < 16 || (has_next && entries[i + 1].block_table_start < 16))
      return Err(geometry("posting header start underflows"));
    const uint64_t start = uint64_t{e.block_table_start} - 16;
    // A span stores no stream length: a stream ends where the next entry's begins, and the last
    // one at the end of the postings. Streams must therefore lie in entry order.
    const uint64_t end = has_next ? uint64_t{entries[i + 1].block_table_start} - 16 : postings.size();
    // Keeps start <= end <= size, without which the length end - start would wrap.
    if (end < start || end > postings.size()) return Err(geometry("posting list is out of bounds"));
    QE_TRY(DecodedPostingStream stream, decode_qpst_stream(postings.subspan(start, end - start)));

    const uint64_t blocks = stream.blocks.size();
    if (blocks > kU32Max) return Err(geometry("posting blocks exceed u32"));
    if (start > kU32Max) return Err(geometry("posting start exceeds u32"));
    const uint64_t table_start = start + 16;
    if (table_start > kU32Max) return Err(geometry("posting metadata offset overflow"));
    // Each block takes 32 bytes of table: a stream at 0 with 2 blocks has its table at 16 and its
    // doc stream at 16 + 64 = 80. The block count is within u32 here, so the 64-bit product cannot
    // overflow.
    const uint64_t doc_offset = table_start + 32 * blocks;
    if (doc_offset > kU32Max) return Err(geometry("posting stream offset overflow"));
    uint64_t doc_length = 0;
    uint32_t max_tf = 0;
    uint16_t min_length = 65535;
    for (const PostingBlockEntry& b : stream.blocks) {
      // The doc stream reaches as far as its furthest block, whose packed bits are rounded up to
      // whole bytes: 3 postings of width 3 take 9 bits, so 2 bytes. max_doc_stream_end in the
      // rewrite uses the same formula, and the two must stay equal or a rewritten region would
      // fail here.
      doc_length = std::max(doc_length, std::min<uint64_t>(b.doc_offset + (uint64_t{b.doc_width} * b.postings_in_block + 7) / 8, kU32Max));
      max_tf = std::max(max_tf, b.block_max_tf);
      min_length = std::min(min_length, b.block_min_field_length);
    }
    const uint64_t tf_offset = doc_offset + doc_length;
    if (tf_offset > kU32Max) return Err(geometry("posting tf offset overflow"));

    // The sharing and union counts get only a range check at this point, since their exact values
    // depend on the other entries of the term; the second pass settles them.
    const bool matches = stream.postings_per_block == postings_per_block && e.posting_count == stream.posting_count &&
                         e.block_count == blocks && e.block_table_start == table_start &&
                         e.doc_stream_offset == doc_offset && e.tf_stream_offset == tf_offset && e.max_tf == max_tf &&
                         e.min_field_length == min_length && e.fields_sharing_term != 0 &&
                         e.union_doc_count <= row_count;
    if (!matches) return Err(geometry("posting-list summary does not match span"));
    // These are the rows the block table declares. check_block_summaries below ties them to the
    // decoded postings.
    for (const PostingBlockEntry& b : stream.blocks) {
      if (b.last_row >= row_count) return Err(geometry("posting docid exceeds row count"));
    }
    QE_TRY(PostingList list, decode_qpst_postings(stream));
    // A field without a column is not refused here; its blocks are checked against an empty set of
    // lengths.
    const FieldLengthColumn* column = column_of(fields, e.field);
    QE_TRY_VOID(check_block_summaries(stream, list, column ? std::span<const uint32_t>(column->lengths)
                                                           : std::span<const uint32_t>()));
    std::vector<uint32_t> list_rows;
    // Only the row numbers outlive this round, as the union check needs nothing else of the list.
    list_rows.reserve(list.size());
    for (const LexicalPosting& p : list) list_rows.push_back(p.row);
    rows.push_back(std::move(list_rows));
  }
  // The loop above adds one row list per entry or returns, so rows[k] belongs to entries[k].
  if (rows.size() != entries.size()) return Err(geometry("decoded posting list count differs from spans"));

  std::vector<uint32_t> merged;
  for (size_t c = 0; c < entries.size();) {
    if (!span_in_bounds(term_bytes, entries[c])) return Err(geometry("term span is out of bounds"));
    const std::string_view term = span_text(term_bytes, entries[c]);
    // Finds the end of the run [c, i) of entries with the same term, one entry per field.
    size_t i = c + 1;
    while (i < entries.size()) {
      if (!span_in_bounds(term_bytes, entries[i])) return Err(geometry("term span is out of bounds"));
      if (span_text(term_bytes, entries[i]) != term) break;
      ++i;
    }
    const uint64_t group = i - c;
    if (group > kU32Max) return Err(geometry("term field count exceeds u32"));
    if (i > rows.size()) return Err(geometry("term posting-list group is missing"));
    merged.clear();
    for (size_t k = c; k < i; ++k) merged.insert(merged.end(), rows[k].begin(), rows[k].end());
    std::sort(merged.begin(), merged.end());
    // Distinct rows over the term's fields: lists {1, 4} and {4, 7} sort to 1, 4, 4, 7 and give 3.
    // The leftover tail is not erased, as only the count is used and the buffer is cleared for the
    // next term.
    const uint64_t unioned = std::unique(merged.begin(), merged.end()) - merged.begin();
    if (unioned > kU32Max) return Err(geometry("union document count exceeds u32"));
    // Every entry of the run carries the same two numbers, so each is compared.
    for (size_t k = c; k < i; ++k) {
      if (entries[k].fields_sharing_term != group || entries[k].union_doc_count != unioned)
        return Err(geometry("term union summary does not match posting lists"));
    }
    c = i;
  }
  return Ok{};
}

// Takes the parts in their stored order, checks them together once all are read, and computes the
// row totals last. The region owns copies of the term bytes and postings, so the input may go away
// afterwards. A failure returns an error and no partial region.
Result<LexicalRegion, SealedLexicalError> parse_lexical_region(ByteView bytes) {
  RegionCursor cursor(bytes);
  const SealedLexicalError truncated = geometry("region is truncated");
  if (!cursor.has(kLexicalRegionHeaderBytes)) return Err(truncated);
  const uint8_t* h = cursor.take(kLexicalRegionHeaderBytes);
  if (std::memcmp(h, kLexicalRegionMagic, 4) != 0) return Err(geometry("magic did not match"));
  if (load_u16(h + 4) != kLexicalRegionVersion) return Err(geometry("version is not readable"));
  LexicalRegion region;
  region.postings_per_block = load_u16(h + 6);
  // Block ends are multiples of this number, and check_block_summaries reads list[end - 1], which
  // would underflow at 0. Each stream's own block size must equal this one, so the check covers
  // the streams too.
  if (region.postings_per_block == 0) return Err(geometry("postings per block is zero"));
  region.row_count = load_u32(h + 8);
  const uint32_t span_count = load_u32(h + 12);
  const uint32_t field_count = load_u32(h + 16);
  if (load_u32(h + 20) != 0) return Err(geometry("header reserved field is nonzero"));
  const uint64_t term_length = load_u64(h + 24);
  const uint64_t postings_length = load_u64(h + 32);

  // Spans are read and judged one at a time, so a damaged span is named
  // before a cut-short table is; the reservation never exceeds what the
  // bytes left can hold, whatever the declared count.
  region.entries.reserve(std::min<uint64_t>(span_count, cursor.remaining() / kLexicalSpanBytes));
  for (uint32_t i = 0; i < span_count; ++i) {
    if (!cursor.has(kLexicalSpanBytes)) return Err(truncated);
    const uint8_t* s = cursor.take(kLexicalSpanBytes);
    if (load_u16(s + 2) != 0) return Err(geometry("span reserved field is nonzero"));
    if (load_u16(s + 38) != 0) return Err(geometry("span trailing reserved field is nonzero"));
    TermEntry e;
    e.field = load_u16(s);
    // Offsets are only copied here. They cannot be judged until the term bytes and postings, which
    // come later in the region, have been read.
    e.term_offset = load_u32(s + 4);
    e.term_length = load_u32(s + 8);
    e.block_table_start = load_u32(s + 12);
    e.doc_stream_offset = load_u32(s + 16);
    e.tf_stream_offset = load_u32(s + 20);
    e.block_count = load_u32(s + 24);
    e.posting_count = load_u32(s + 28);
    e.max_tf = load_u32(s + 32);
    e.min_field_length = load_u16(s + 36);
    e.union_doc_count = load_u32(s + 40);
    e.fields_sharing_term = load_u32(s + 44);
    region.entries.push_back(e);
  }

  // An 8-byte head and 4 bytes per row: 4008 for 1000 rows. It is never 0, so the division below
  // is sound even with no rows.
  const uint64_t column_bytes = 8 + 4 * uint64_t{region.row_count};
  region.fields.reserve(std::min<uint64_t>(field_count, cursor.remaining() / column_bytes));
  for (uint32_t i = 0; i < field_count; ++i) {
    if (!cursor.has(8)) return Err(truncated);
    const uint8_t* f = cursor.take(8);
    const uint16_t field = load_u16(f);
    // Strict order also refuses a repeated field, so column_of has at most one match to find.
    if (!region.fields.empty() && field <= region.fields.back().field)
      return Err(geometry("fields are not strictly ascending"));
    // Each column repeats the row count. Equal counts let the totals loop index every column by
    // the same r.
    if (load_u16(f + 2) != 0 || load_u32(f + 4) != region.row_count) return Err(geometry("field header is invalid"));
    if (!cursor.has(4 * uint64_t{region.row_count})) return Err(truncated);
    const uint8_t* l = cursor.take(4 * uint64_t{region.row_count});
    // Allocated only after has() showed that the bytes for all rows are present.
    FieldLengthColumn column{field, std::vector<uint32_t>(region.row_count)};
    for (uint32_t r = 0; r < region.row_count; ++r) column.lengths[r] = load_u32(l + 4 * uint64_t{r});
    region.fields.push_back(std::move(column));
  }

  // Reports a length that would carry the offset past 2^64 as an overflow, apart from plain
  // truncation.
  if (term_length > UINT64_MAX - cursor.offset()) return Err(geometry("cursor offset overflow"));
  if (!cursor.has(term_length)) return Err(truncated);
  const uint8_t* t = cursor.take(term_length);
  region.term_bytes.assign(t, t + term_length);
  if (postings_length > UINT64_MAX - cursor.offset()) return Err(geometry("cursor offset overflow"));
  if (!cursor.has(postings_length)) return Err(truncated);
  const uint8_t* p = cursor.take(postings_length);
  region.postings.assign(p, p + postings_length);
  // The input must be exactly one region, with nothing after the postings.
  if (cursor.remaining() != 0) return Err(geometry("region has trailing bytes"));

  QE_TRY_VOID(validate_posting_list_summary(region.entries, region.term_bytes, region.postings,
                                            region.postings_per_block, region.row_count, region.fields));
  // Only columns back the row count with bytes: without one every total is
  // 0 and none is stored, so a damaged count sizes no memory.
  if (!region.fields.empty()) region.row_totals.assign(region.row_count, 0);
  // Each sum saturates: 4294967290 + 10 gives 4294967295. Lengths are unsigned, so clamping at
  // every step equals clamping the final sum.
  for (const FieldLengthColumn& c : region.fields) {
    for (uint32_t r = 0; r < region.row_count; ++r)
      region.row_totals[r] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{region.row_totals[r]} + c.lengths[r], kU32Max));
  }
  return region;
}

}  // namespace qe

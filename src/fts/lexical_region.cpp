#include "fts/lexical_region.h"

#include <algorithm>
#include <limits>

#include "fts/controlled_sort.h"
#include "fts/posting_stream.h"

namespace qe {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint32_t clamp_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }
uint64_t sat_add_u32(uint64_t a, uint64_t b) { return std::min<uint64_t>(a + b, kU32Max); }

SealedLexicalError geometry(const char* text) { return SealedLexicalError::geometry_error(text); }

// The distinct rows over several ascending lists; one counted step per
// cursor visit when a countdown is given.
Result<uint32_t, InterruptReason> union_rows(std::span<const PostingList* const> lists, StopCountdown* stop) {
  std::vector<size_t> cursor(lists.size(), 0);
  uint64_t count = 0;
  while (true) {
    bool any = false;
    uint32_t smallest = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (stop != nullptr) {
        if (auto s = tick_stop_countdown(*stop)) return Err(*s);
      }
      if (cursor[i] < lists[i]->size()) {
        const uint32_t row = (*lists[i])[cursor[i]].row;
        if (!any || row < smallest) smallest = row;
        any = true;
      }
    }
    if (!any) break;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (stop != nullptr) {
        if (auto s = tick_stop_countdown(*stop)) return Err(*s);
      }
      if (cursor[i] < lists[i]->size() && (*lists[i])[cursor[i]].row == smallest) ++cursor[i];
    }
    count = std::min<uint64_t>(count + 1, kU32Max);
  }
  return static_cast<uint32_t>(count);
}

std::optional<InterruptReason> fill_union(std::span<TermEntry> entries, size_t start,
                                          std::span<const PostingList* const> lists, StopCountdown* stop) {
  if (start >= entries.size()) return std::nullopt;
  const uint32_t sharing = clamp_u32(entries.size() - start);
  uint32_t unioned;
  if (entries.size() - start == 1) {
    unioned = entries[start].posting_count;
  } else {
    if (stop != nullptr) {
      if (auto s = poll_query_interruption(stop->control)) return s;
    }
    auto r = union_rows(lists, stop);
    if (!r.ok()) return r.error();
    unioned = *r;
    if (stop != nullptr) {
      if (auto s = poll_query_interruption(stop->control)) return s;
    }
  }
  for (size_t i = start; i < entries.size(); ++i) {
    if (stop != nullptr) {
      if (auto s = tick_stop_countdown(*stop)) return s;
    }
    entries[i].union_doc_count = unioned;
    entries[i].fields_sharing_term = sharing;
  }
  return std::nullopt;
}

// The largest doc-stream end over a block table, saturating at 2^32 - 1.
uint32_t doc_stream_length(const DecodedPostingStream& stream) {
  uint64_t end = 0;
  for (const PostingBlockEntry& b : stream.blocks) {
    end = std::max(end, sat_add_u32(b.doc_offset, (uint64_t{b.doc_width} * b.postings_in_block + 7) / 8));
  }
  return static_cast<uint32_t>(end);
}

}  // namespace

std::string_view term_entry_text(const LexicalRegion& region, const TermEntry& entry) {
  const uint64_t end = uint64_t{entry.term_offset} + entry.term_length;
  if (end > region.term_bytes.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(region.term_bytes.data()) + entry.term_offset,
                          entry.term_length);
}

void fill_term_union_summary(std::span<TermEntry> entries, size_t start, std::span<const PostingList* const> lists) {
  (void)fill_union(entries, start, lists, nullptr);
}

std::optional<InterruptReason> fill_term_union_summary_controlled(std::span<TermEntry> entries, size_t start,
                                                                  std::span<const PostingList* const> lists,
                                                                  StopCountdown& stop) {
  return fill_union(entries, start, lists, &stop);
}

namespace {

#define QE_REGION_STEP(stop)                                                    \
  do {                                                                          \
    if ((stop) != nullptr) {                                                    \
      if (auto reason_ = tick_stop_countdown(*(stop))) return Err(*reason_);    \
    }                                                                           \
  } while (0)

// The span summaries of a list's stream, with one counted step per block
// when `stop` is given (and the controlled decode).
Result<std::unique_ptr<EncodedPostingList>, LexicalRegionBuildFailure> summarize_region_list(
    std::unique_ptr<EncodedPostingList> made, StopCountdown* stop) {
  DecodedPostingStream decoded;
  if (stop != nullptr) {
    auto d = decode_qpst_stream_controlled(made->stream, *stop);
    if (!d.ok()) {
      if (d.error().interrupt) return Err(*d.error().interrupt);
      return Err(SealedLexicalError(std::move(d.error().error)));
    }
    decoded = std::move(d).value();
  } else {
    auto d = decode_qpst_stream(made->stream);
    if (!d.ok()) return Err(SealedLexicalError(std::move(d).error()));
    decoded = std::move(d).value();
  }
  made->block_count = clamp_u32(decoded.blocks.size());
  made->posting_count = decoded.posting_count;
  made->doc_stream_length = doc_stream_length(decoded);
  uint32_t max_tf = 0;
  uint16_t min_length = 65535;
  for (const PostingBlockEntry& b : decoded.blocks) {
    QE_REGION_STEP(stop);
    max_tf = std::max(max_tf, b.block_max_tf);
    min_length = std::min(min_length, b.block_min_field_length);
  }
  made->max_tf = max_tf;
  made->min_field_length = min_length;
  return made;
}

// One list's stream and span summaries, with one counted step per block
// when `stop` is given (and the controlled codec forms).
Result<std::unique_ptr<EncodedPostingList>, LexicalRegionBuildFailure> encode_region_list(
    const FlatPostingList& list, std::span<const uint32_t> lengths, StopCountdown* stop) {
  std::vector<BlockMaxima> maxima;
  auto made = std::make_unique<EncodedPostingList>();
  if (stop != nullptr) {
    QE_TRY(maxima, compute_block_maxima_controlled(list, lengths, *stop));
    QE_TRY(made->stream, encode_qpst_stream_controlled(list, maxima, *stop));
  } else {
    maxima = compute_block_maxima_block64(list, lengths);
    made->stream = encode_qpst_stream_block64(list, maxima);
  }
  return summarize_region_list(std::move(made), stop);
}

// The row part of a build: row count, field columns and row totals, with one
// counted step per column and per length when `stop` is given.
Result<LexicalRegion, LexicalRegionBuildFailure> start_region(const LexicalMap& map, StopCountdown* stop) {
  LexicalRegion region;
  region.row_count = map.row_count();
  region.postings_per_block = kPostingsPerBlock;
  region.fields = map.field_lengths();
  // The steps are counted a column at a time: the sums between them are
  // nothing a stop check could see.
  auto steps = [&](uint64_t n) -> std::optional<InterruptReason> {
    return stop != nullptr ? tick_stop_countdown_by(*stop, n) : std::nullopt;
  };
  for (const FieldLengthColumn& c : region.fields) {
    if (auto reason = steps(1 + c.lengths.size())) return Err(*reason);
  }
  if (!region.fields.empty()) region.row_totals.assign(region.row_count, 0);
  for (const FieldLengthColumn& c : region.fields) {
    const size_t n = std::min<size_t>(c.lengths.size(), region.row_count);
    if (auto reason = steps(1 + n)) return Err(*reason);
    uint32_t* totals = region.row_totals.data();
    const uint32_t* lengths = c.lengths.data();
    for (size_t r = 0; r < n; ++r) {
      const uint32_t sum = totals[r] + lengths[r];
      totals[r] = sum < totals[r] ? kU32Max : sum;
    }
  }
  return region;
}

std::span<const uint32_t> field_lengths_of(const LexicalRegion& region, uint16_t field) {
  for (const FieldLengthColumn& c : region.fields) {
    if (c.field == field) return c.lengths;
  }
  return {};
}

// The list's stream: the one it keeps from an earlier build, which is the
// one this build would make (its blocks' smallest field lengths are those of
// the rows it holds, and a row's length changes only when the row is indexed
// again, which changes every list that holds it), else a new one, kept. The
// postings are read out into `flat` (reused from list to list), not into a
// vector per posting.
Result<const EncodedPostingList*, LexicalRegionBuildFailure> list_stream(const LexicalRegion& region,
                                                                         const SharedPostingList& list, uint16_t field,
                                                                         FlatPostingList& flat, StopCountdown* stop) {
  if (const EncodedPostingList* kept = list.encoded()) return kept;
  flat.clear();
  list.for_each([&](uint32_t row, uint32_t tf, std::span<const uint32_t> positions) {
    flat.push_back(row, tf, positions);
  });
  QE_TRY(std::unique_ptr<EncodedPostingList> made, encode_region_list(flat, field_lengths_of(region, field), stop));
  return list.keep_encoded(std::move(made));
}

// The stream of a list that only had postings appended since `held`, its
// stream in an earlier region, was made: the blocks of `held` up to its last
// full one are kept, the rest encoded from the list's later postings. Falls
// back to list_stream when `held` does not serve.
Result<const EncodedPostingList*, LexicalRegionBuildFailure> appended_list_stream(
    const LexicalRegion& region, const SharedPostingList& list, uint16_t field, ByteView held, uint32_t held_count,
    FlatPostingList& flat, StopCountdown* stop) {
  if (const EncodedPostingList* kept = list.encoded()) return kept;
  if (held_count > list.size()) return list_stream(region, list, field, flat, stop);
  flat.clear();
  for (size_t i = held_count; i < list.size(); ++i) {
    QE_REGION_STEP(stop);
    flat.push_back(list.row(i), list.tf(i), list.positions(i));
  }
  QE_TRY(std::optional<Bytes> stream, append_to_qpst_stream(held, flat, field_lengths_of(region, field), stop));
  if (!stream) return list_stream(region, list, field, flat, stop);
  auto made = std::make_unique<EncodedPostingList>();
  made->stream = std::move(*stream);
  QE_TRY(made, summarize_region_list(std::move(made), stop));
  return list.keep_encoded(std::move(made));
}

// Appends the entry of (term, field) with its stream; the union summary is
// filled later, per term.
Result<void, LexicalRegionBuildFailure> append_entry(LexicalRegion& region, std::string_view term, uint16_t field,
                                                     const EncodedPostingList& encoded, StopCountdown* stop) {
  TermEntry entry;
  const uint64_t start = std::min<uint64_t>(region.postings.size(), kU32Max);
  entry.block_table_start = clamp_u32(start + 16);
  entry.doc_stream_offset = clamp_u32(uint64_t{entry.block_table_start} + 32 * uint64_t{encoded.block_count});
  entry.tf_stream_offset = clamp_u32(uint64_t{entry.doc_stream_offset} + encoded.doc_stream_length);
  entry.block_count = encoded.block_count;
  entry.posting_count = encoded.posting_count;
  entry.max_tf = encoded.max_tf;
  entry.min_field_length = encoded.min_field_length;
  entry.term_offset = clamp_u32(region.term_bytes.size());
  entry.term_length = clamp_u32(term.size());
  entry.field = field;
  const ByteView term_view(reinterpret_cast<const uint8_t*>(term.data()), term.size());
  region.entries.push_back(entry);
  if (stop != nullptr) {
    if (auto reason = append_bytes_chunked_controlled(region.term_bytes, term_view, *stop)) return Err(*reason);
    if (auto reason = append_bytes_chunked_controlled(region.postings, encoded.stream, *stop)) return Err(*reason);
  } else {
    append_bytes_chunked(region.term_bytes, term_view);
    append_bytes_chunked(region.postings, encoded.stream);
  }
  return Ok{};
}

// Fills the union summary of entries [start, end) (one term), whose lists
// `group` holds in the same order.
std::optional<InterruptReason> finish_term_group(LexicalRegion& region, size_t start, size_t end,
                                                 std::span<const SharedPostingList* const> group,
                                                 StopCountdown* stop) {
  // A term in one field needs no union: the summary takes the list's
  // posting count.
  std::vector<PostingList> copies;
  if (group.size() > 1) {
    for (const SharedPostingList* l : group) copies.push_back(l->to_vector());
  }
  std::vector<const PostingList*> lists;
  for (const PostingList& l : copies) lists.push_back(&l);
  const std::span<TermEntry> entries = std::span(region.entries).first(end);
  if (stop != nullptr) return fill_term_union_summary_controlled(entries, start, lists, *stop);
  fill_term_union_summary(entries, start, lists);
  return std::nullopt;
}

// The build from the whole map, with one counted step per column, length,
// list and block when `stop` is given (and the controlled codec forms),
// none otherwise.
Result<LexicalRegion, LexicalRegionBuildFailure> build_full_region(const LexicalMap& map, StopCountdown* stop) {
  QE_TRY(LexicalRegion region, start_region(map, stop));
  std::string group_term;
  bool in_group = false;
  size_t group_start = 0;
  std::vector<const SharedPostingList*> group_lists;
  FlatPostingList flat;
  const std::shared_ptr<const std::vector<LexicalMapEntry>> keys = map.sorted_keys();
  for (const LexicalMapEntry& e : *keys) {
    QE_REGION_STEP(stop);
    const SharedPostingList* shared = map.list(e.list);
    if (shared == nullptr || shared->empty()) continue;
    if (!in_group || e.key.term != group_term) {
      if (in_group) {
        if (auto reason = finish_term_group(region, group_start, region.entries.size(), group_lists, stop))
          return Err(*reason);
      }
      in_group = true;
      group_term = e.key.term;
      group_start = region.entries.size();
      group_lists.clear();
    }
    group_lists.push_back(shared);
    QE_TRY(const EncodedPostingList* encoded, list_stream(region, *shared, e.key.field, flat, stop));
    QE_TRY_VOID(append_entry(region, e.key.term, e.key.field, *encoded, stop));
  }
  if (in_group) {
    if (auto reason = finish_term_group(region, group_start, region.entries.size(), group_lists, stop))
      return Err(*reason);
  }
  return region;
}

// The map's nonempty list of (term, field), null when it has none.
const SharedPostingList* nonempty_list(const LexicalMap& map, std::string_view term, uint16_t field) {
  const std::optional<uint64_t> number = map.find_list(term, field);
  const SharedPostingList* list = number ? map.list(*number) : nullptr;
  return list != nullptr && !list->empty() ? list : nullptr;
}

// A buffer's capacity for `n` items: above 1 Mi, n and a sixteenth more,
// rounded up to a multiple of 1 Mi. Builds after small writes then ask for
// the same sizes, so the allocator can hand each build the memory the build
// before it released instead of new pages.
uint64_t stepped_capacity(uint64_t n) {
  constexpr uint64_t kStep = uint64_t{1} << 20;
  if (n < kStep) return n;
  return (n + n / 16 + kStep - 1) / kStep * kStep;
}

// Whether every offset of `base` lies below 2^32, so that the offsets of
// its entries, moved, stay exact. (A region a build made lays its entries'
// term bytes and streams back to back in entry order.)
bool patchable(const LexicalRegion& base) {
  return base.term_bytes.size() < kU32Max && base.postings.size() + 16 < kU32Max;
}

// The build from a region of an earlier version of the map: runs of
// unchanged entries are copied with their term bytes and streams (offsets
// moved), the entries of `changed` keys are built again from the map, and
// the union summaries of their terms made again. Gives the bytes of a full
// build. None when `base` cannot be patched (a full build must run).
Result<std::optional<LexicalRegion>, LexicalRegionBuildFailure> patch_region(const LexicalMap& map,
                                                                             const LexicalRegionBase& from,
                                                                             StopCountdown* stop) {
  using Out = std::optional<LexicalRegion>;
  const LexicalRegion& base = *from.region;
  if (!patchable(base)) return Out();
  QE_TRY(LexicalRegion region, start_region(map, stop));
  const std::vector<TermEntry>& old = base.entries;
  size_t next = 0;  // the first entry of `base` not yet placed
  auto copy_run = [&](size_t end) -> std::optional<InterruptReason> {
    if (end == next) return std::nullopt;
    if (stop != nullptr) {
      if (auto reason = tick_stop_countdown(*stop)) return reason;
    }
    const uint32_t term_from = old[next].term_offset;
    const uint32_t stream_from = old[next].block_table_start - 16;
    const uint32_t term_to = end < old.size() ? old[end].term_offset : clamp_u32(base.term_bytes.size());
    const uint32_t stream_to = end < old.size() ? old[end].block_table_start - 16 : clamp_u32(base.postings.size());
    // Offsets move by the difference of the two starts, modulo 2^32: every
    // true offset is below 2^32, so the sums are exact.
    const uint32_t term_shift = clamp_u32(region.term_bytes.size()) - term_from;
    const uint32_t stream_shift = clamp_u32(region.postings.size()) - stream_from;
    const size_t first = region.entries.size();
    region.entries.insert(region.entries.end(), old.begin() + static_cast<std::ptrdiff_t>(next),
                          old.begin() + static_cast<std::ptrdiff_t>(end));
    for (TermEntry& e : std::span(region.entries).subspan(first)) {
      e.term_offset += term_shift;
      e.block_table_start += stream_shift;
      e.doc_stream_offset += stream_shift;
      e.tf_stream_offset += stream_shift;
    }
    const ByteView terms = ByteView(base.term_bytes).subspan(term_from, term_to - term_from);
    const ByteView streams = ByteView(base.postings).subspan(stream_from, stream_to - stream_from);
    if (stop != nullptr) {
      if (auto reason = append_bytes_chunked_controlled(region.term_bytes, terms, *stop)) return reason;
      if (auto reason = append_bytes_chunked_controlled(region.postings, streams, *stop)) return reason;
    } else {
      append_bytes_chunked(region.term_bytes, terms);
      append_bytes_chunked(region.postings, streams);
    }
    next = end;
    return std::nullopt;
  };
  auto before = [&](const TermEntry& e, const LexicalKey& key) {
    const std::string_view term = term_entry_text(base, e);
    if (term != key.term) return term_bytes_less(term, key.term);
    return e.field < key.field;
  };
  // Where each changed key lies in `base` and its stream now, first, so
  // that the buffers are sized once, exactly.
  struct Change {
    size_t at = 0;        // the first entry of `base` not before the key
    bool replaces = false;  // `base` holds the key at `at`
    const EncodedPostingList* encoded = nullptr;  // none: the key has no entry now
  };
  std::vector<Change> changes(from.changed.size());
  FlatPostingList flat;
  uint64_t entry_count = old.size(), term_bytes = base.term_bytes.size(), stream_bytes = base.postings.size();
  size_t from_entry = 0;
  for (size_t k = 0; k < from.changed.size(); ++k) {
    QE_REGION_STEP(stop);
    const LexicalKey& key = from.changed[k];
    Change& c = changes[k];
    c.at = static_cast<size_t>(
        std::lower_bound(old.begin() + static_cast<std::ptrdiff_t>(from_entry), old.end(), key, before) - old.begin());
    c.replaces = c.at < old.size() && term_entry_text(base, old[c.at]) == key.term && old[c.at].field == key.field;
    from_entry = c.replaces ? c.at + 1 : c.at;
    ByteView held;
    if (c.replaces) {
      const uint64_t stream_start = old[c.at].block_table_start - 16;
      const uint64_t stream_end = c.at + 1 < old.size() ? old[c.at + 1].block_table_start - 16 : base.postings.size();
      entry_count -= 1;
      term_bytes -= old[c.at].term_length;
      stream_bytes -= stream_end - stream_start;
      held = ByteView(base.postings).subspan(stream_start, stream_end - stream_start);
    }
    if (const SharedPostingList* list = nonempty_list(map, key.term, key.field)) {
      if (c.replaces && k < from.appended.size() && from.appended[k]) {
        QE_TRY(c.encoded,
               appended_list_stream(region, *list, key.field, held, old[c.at].posting_count, flat, stop));
      } else {
        QE_TRY(c.encoded, list_stream(region, *list, key.field, flat, stop));
      }
      entry_count += 1;
      term_bytes += key.term.size();
      stream_bytes += c.encoded->stream.size();
    }
  }
  region.entries.reserve(stepped_capacity(entry_count));
  region.term_bytes.reserve(stepped_capacity(term_bytes));
  region.postings.reserve(stepped_capacity(stream_bytes));
  for (size_t k = 0; k < from.changed.size(); ++k) {
    const Change& c = changes[k];
    if (auto reason = copy_run(c.at)) return Err(*reason);
    if (c.replaces) next = c.at + 1;
    if (c.encoded != nullptr)
      QE_TRY_VOID(append_entry(region, from.changed[k].term, from.changed[k].field, *c.encoded, stop));
  }
  if (auto reason = copy_run(old.size())) return Err(*reason);
  if (region.term_bytes.size() >= kU32Max || region.postings.size() + 16 >= kU32Max) return Out();

  // The union summaries of every term a changed key names, over the term's
  // entries now.
  std::vector<const SharedPostingList*> group;
  for (size_t k = 0; k < from.changed.size(); ++k) {
    const std::string& term = from.changed[k].term;
    if (k > 0 && from.changed[k - 1].term == term) continue;
    QE_REGION_STEP(stop);
    const auto [first, end] = find_term_entry_range(region, term);
    group.clear();
    if (end - first > 1) {
      for (size_t i = first; i < end; ++i) {
        const SharedPostingList* list = nonempty_list(map, term, region.entries[i].field);
        if (list == nullptr) return Out();
        group.push_back(list);
      }
    }
    if (auto reason = finish_term_group(region, first, end, group, stop)) return Err(*reason);
  }
  return Out(std::move(region));
}

Result<LexicalRegion, LexicalRegionBuildFailure> build_region(const LexicalMap& map, StopCountdown* stop) {
  if (std::optional<LexicalRegionBase> from = map.region_base()) {
    QE_TRY(std::optional<LexicalRegion> patched, patch_region(map, *from, stop));
    if (patched) return std::move(*patched);
  }
  return build_full_region(map, stop);
}

}  // namespace

Result<LexicalRegion, SealedLexicalError> build_lexical_region(const LexicalMap& map) {
  auto built = build_region(map, nullptr);
  if (!built.ok()) return Err(std::move(*built.error().error));
  return std::move(built).value();
}

Result<LexicalRegion, LexicalRegionBuildFailure> build_lexical_region_controlled(const LexicalMap& map,
                                                                                 StopCountdown& stop) {
  return build_region(map, &stop);
}

Result<std::shared_ptr<const LexicalRegion>, LexicalRegionBuildFailure> build_kept_lexical_region(
    const LexicalMap& map, StopCountdown& stop) {
  QE_TRY(LexicalRegion built, build_region(map, &stop));
  auto region = std::make_shared<const LexicalRegion>(std::move(built));
  map.keep_region(region);
  return region;
}

Result<Bytes, SealedLexicalError> encode_lexical_region(const LexicalRegion& region) {
  if (region.entries.size() > kU32Max) return Err(geometry("span count exceeds u32"));
  if (region.fields.size() > kU32Max) return Err(geometry("field count exceeds u32"));
  uint64_t column_bytes = 0;
  const uint64_t one_column = 8 + 4 * uint64_t{region.row_count};
  for (const FieldLengthColumn& c : region.fields) {
    if (c.lengths.size() != region.row_count) return Err(geometry("field lengths do not cover every row"));
    if (__builtin_add_overflow(column_bytes, one_column, &column_bytes)) return Err(geometry("field bytes overflow"));
  }
  uint64_t total = kLexicalRegionHeaderBytes;
  uint64_t spans = 0;
  if (__builtin_mul_overflow(uint64_t{region.entries.size()}, kLexicalSpanBytes, &spans) ||
      __builtin_add_overflow(total, spans, &total) || __builtin_add_overflow(total, column_bytes, &total) ||
      __builtin_add_overflow(total, uint64_t{region.term_bytes.size()}, &total) ||
      __builtin_add_overflow(total, uint64_t{region.postings.size()}, &total)) {
    return Err(geometry("lexical region length overflow"));
  }
  Bytes out;
  out.reserve(total);
  // assign, not insert at end(): GCC 12 -O2 takes the insert into the
  // reserved but empty vector for a write past a zero-size region.
  out.assign(kLexicalRegionMagic, kLexicalRegionMagic + 4);
  append_u16(out, kLexicalRegionVersion);
  append_u16(out, region.postings_per_block);
  append_u32(out, region.row_count);
  append_u32(out, static_cast<uint32_t>(region.entries.size()));
  append_u32(out, static_cast<uint32_t>(region.fields.size()));
  append_u32(out, 0);
  append_u64(out, region.term_bytes.size());
  append_u64(out, region.postings.size());
  for (const TermEntry& e : region.entries) {
    append_u16(out, e.field);
    append_u16(out, 0);
    append_u32(out, e.term_offset);
    append_u32(out, e.term_length);
    append_u32(out, e.block_table_start);
    append_u32(out, e.doc_stream_offset);
    append_u32(out, e.tf_stream_offset);
    append_u32(out, e.block_count);
    append_u32(out, e.posting_count);
    append_u32(out, e.max_tf);
    append_u16(out, e.min_field_length);
    append_u16(out, 0);
    append_u32(out, e.union_doc_count);
    append_u32(out, e.fields_sharing_term);
  }
  for (const FieldLengthColumn& c : region.fields) {
    append_u16(out, c.field);
    append_u16(out, 0);
    append_u32(out, region.row_count);
    const size_t at = out.size();
    out.resize(at + 4 * c.lengths.size());
    for (size_t r = 0; r < c.lengths.size(); ++r) store_u32(out.data() + at + 4 * r, c.lengths[r]);
  }
  append_bytes_chunked(out, region.term_bytes);
  append_bytes_chunked(out, region.postings);
  return out;
}

Result<ByteView, SealedLexicalError> locate_posting_list(const LexicalRegion& region, size_t index) {
  if (index >= region.entries.size()) return Err(geometry("posting span is missing"));
  const uint32_t table = region.entries[index].block_table_start;
  const bool has_next = index + 1 < region.entries.size();
  if (table < 16 || (has_next && region.entries[index + 1].block_table_start < 16))
    return Err(geometry("posting header start underflows"));
  const uint64_t start = table - 16;
  const uint64_t end = has_next ? region.entries[index + 1].block_table_start - 16 : region.postings.size();
  if (end < start || end > region.postings.size()) return Err(geometry("posting list is out of bounds"));
  return ByteView(region.postings).subspan(start, end - start);
}

std::pair<size_t, size_t> find_term_entry_range(const LexicalRegion& region, std::string_view term) {
  const size_t count = region.entries.size();
  if (count == 0) return {0, 0};
  auto text = [&](size_t i) { return term_entry_text(region, region.entries[i]); };
  size_t size = count, base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    if (term_bytes_less(text(base + half), term)) base += half;
    size -= half;
  }
  const size_t first = term_bytes_less(text(base), term) ? base + 1 : base;
  size_t end = first;
  while (end < count && text(end) == term) ++end;
  return {first, end};
}

std::pair<size_t, size_t> find_term_entry_range_from(const LexicalRegion& region, std::string_view term,
                                                     size_t from) {
  const size_t count = region.entries.size();
  auto text = [&](size_t i) { return term_entry_text(region, region.entries[i]); };
  if (from == 0 || from > count || !term_bytes_less(text(from - 1), term))
    return find_term_entry_range(region, term);
  // Every entry before `lo` sorts before the term; `hi` is count or an
  // entry that does not.
  size_t lo = from, hi = from, step = 1;
  while (hi < count && term_bytes_less(text(hi), term)) {
    lo = hi + 1;
    hi = count - lo > step ? lo + step : count;
    step *= 2;
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (term_bytes_less(text(mid), term))
      lo = mid + 1;
    else
      hi = mid;
  }
  size_t end = lo;
  while (end < count && text(end) == term) ++end;
  return {lo, end};
}

std::optional<uint64_t> lexical_region_resident_bytes(const LexicalRegion& region) {
  uint64_t total = 0;
  auto add = [&](uint64_t v) { return !__builtin_add_overflow(total, v, &total); };
  bool ok = add(region.term_bytes.capacity()) && add(region.postings.capacity()) &&
            add(uint64_t{region.entries.capacity()} * sizeof(TermEntry)) &&
            add(uint64_t{region.row_totals.capacity()} * 4) &&
            add(uint64_t{region.fields.capacity()} * sizeof(FieldLengthColumn));
  for (const FieldLengthColumn& c : region.fields) ok = ok && add(uint64_t{c.lengths.capacity()} * 4);
  if (!ok) return std::nullopt;
  return total;
}

}  // namespace qe

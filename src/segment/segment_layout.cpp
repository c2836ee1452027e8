/*
 * Encodes and parses the header of a segment file, and hands out region bytes after range and
 * checksum checks. Parsing goes from the common file header to the fixed fields, the header
 * checksum and the directory entries, and ends with an overlap test across the whole directory.
 * The resulting SegmentHeader is what find_region_entry searches and what read_verified_region
 * relies on for offsets and checksums. Range checks also add to an optional per-thread byte
 * counter, the one piece of mutable state kept here.
 */
#include "segment/segment_layout.h"

#include <algorithm>
#include <bitset>
#include <string>
#include <utility>

#include "segment/file_frame.h"
#include "sys/checksum.h"

namespace qe {

namespace {

// Borrowed, not owned: the counter must outlive its installation on this thread. The pointer is
// per thread but the counter is atomic, so several threads may install the same one.
thread_local std::atomic<uint64_t>* t_region_read_counter = nullptr;

std::string num(uint64_t v) { return std::to_string(v); }

SegmentError format_error(std::string_view artifact, FormatCheck check, std::string detail) {
  return SegmentError::format(FormatError(std::string(artifact), check, std::move(detail)));
}

// A plain fetch_add would wrap, so the sum is computed first and published with compare-and-swap.
// When the swap fails, current is reloaded with the latest value and the sum is computed again.
// Relaxed order keeps the count itself exact but orders no other memory.
void add_saturating(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = 0;
    if (__builtin_add_overflow(current, amount, &next)) next = UINT64_MAX;
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

// Ranges are half-open, so 0..10 and 10..20 do not overlap. A zero-length region strictly inside
// another one does count as overlapping: 5..5 against 0..10 passes both tests.
bool regions_overlap(const RegionEntry& a, const RegionEntry& b) {
  // Ends are known not to overflow here.
  return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

// The lowest directory index that overlaps any other entry, or entries.size().
// The pairwise test the directory order asks for is quadratic; sorting by
// offset finds whether (and where) an overlap exists in K log K, so a large
// well-formed directory costs little and a hostile one cannot stall a reader.
size_t first_overlapping_index(const std::vector<RegionEntry>& entries) {
  const size_t n = entries.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Sorts indices, not entries, because the answer must be a position in the directory as it was
  // read.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[a].offset < entries[b].offset; });
  std::vector<uint64_t> starts(n);
  for (size_t p = 0; p < n; ++p) starts[p] = entries[order[p]].offset;

  // For every prefix of the sorted order, the two largest ends and whose
  // they are, so one entry can be left out of the maximum.
  struct Top {
    uint64_t end = 0;
    // SIZE_MAX marks an empty slot. An end of 0 could not serve for that, since an empty region at
    // offset 0 also ends there.
    size_t index = SIZE_MAX;
  };
  // prefix[p] describes the first p entries of the sorted order, hence n + 1 slots, with prefix[0]
  // left empty.
  std::vector<std::pair<Top, Top>> prefix(n + 1);
  for (size_t p = 0; p < n; ++p) {
    // The pair is copied, so updating best and second leaves prefix[p] as it was.
    auto [best, second] = prefix[p];
    const size_t idx = order[p];
    const Top t{entries[idx].offset + entries[idx].length, idx};
    // The old best moves down to second before it is replaced. Ends arriving as 10, 30, 20 give
    // the pairs (10, none), (30, 10) and (30, 20).
    if (best.index == SIZE_MAX || t.end > best.end) {
      second = best;
      best = t;
    } else if (second.index == SIZE_MAX || t.end > second.end) {
      second = t;
    }
    prefix[p + 1] = {best, second};
  }

  size_t first = n;
  for (size_t x = 0; x < n; ++x) {
    const uint64_t start = entries[x].offset;
    const uint64_t end = start + entries[x].length;
    // Entries that start before x ends; one of them overlaps x exactly when
    // its end lies past x's start.
    const size_t p = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), end) - starts.begin());
    const auto& [best, second] = prefix[p];
    // Entry x is usually part of its own prefix and must not be matched with itself. With A =
    // 0..40 and B = 16..20, x = A finds both in the prefix; A holds the largest end, so B's end of
    // 20 is compared with A's start of 0 and the overlap is found.
    const Top& other = best.index == x ? second : best;
    if (other.index != SIZE_MAX && other.end > start) {
      first = x;
      break;  // x ascends, so this is the lowest index
    }
  }
  return first;
}

// A header field read, its framing failure carried as SegmentError Format.
template <class T>
Result<T, SegmentError> field(Result<T, FormatError> result) {
  if (!result.ok()) return Err(SegmentError::format(std::move(result).error()));
  return std::move(result).value();
}

}  // namespace

bool align_region_offset(uint64_t x, uint64_t* out) {
  // Adding 16383 must not wrap. On failure *out is left untouched. Otherwise 72 becomes 16384,
  // 16384 stays as it is, and 16385 becomes 32768.
  if (x > UINT64_MAX - (kRegionAlignment - 1)) return false;
  *out = (x + kRegionAlignment - 1) / kRegionAlignment * kRegionAlignment;
  return true;
}

// Needs just the two lengths, so read_segment_header_for_manifest can call it before it fetches
// the rest of the header.
Result<void, SegmentError> check_segment_header_bounds(std::string_view artifact, uint64_t header_length,
                                                       uint64_t file_length) {
  if (header_length < kSegmentHeaderFixedLen || header_length > kSegmentHeaderMaxLen) {
    return Err(format_error(artifact, FormatCheck::HeaderLength,
                            "header length " + num(header_length) + " is outside bounded v1 range"));
  }
  // A file shorter than its trailer gets a limit of 0 instead of a wrapped subtraction. A 100-byte
  // file gives 92, so a 72-byte header fits and a 104-byte one does not.
  const uint64_t limit = file_length < kSegmentTrailerLen ? 0 : file_length - kSegmentTrailerLen;
  if (header_length > limit) {
    return Err(format_error(artifact, FormatCheck::HeaderLength,
                            "header " + num(header_length) + " exceeds file " + num(file_length)));
  }
  return Ok{};
}

// Judges one entry on its own; conflicts between entries are left to check_region_order.
Result<void, SegmentError> check_region_placement(std::string_view artifact, const RegionEntry& entry,
                                                  uint64_t header_length, uint64_t file_length) {
  const std::string kind = num(region_kind_number(entry.kind));
  uint64_t first = 0;
  // Above 2^64 - 16384 the header cannot be rounded up to a boundary.
  if (header_length > UINT64_MAX - (kRegionAlignment - 1) || !align_region_offset(header_length, &first)) {
    return Err(SegmentError::geometry("aligned offset overflow"));
  }
  // first is the header length rounded up, so a 104-byte header puts the earliest region at 16384.
  // Testing against it also keeps a region from sharing the header's block.
  if (entry.offset < first || entry.offset % kRegionAlignment != 0) {
    return Err(SegmentError::geometry("region " + kind + " offset " + num(entry.offset) +
                                      " is below/aligned from " + num(first)));
  }
  uint64_t end = 0;
  // Has to come before the comparison with maximum, because a wrapped end would look small and
  // pass.
  if (__builtin_add_overflow(entry.offset, entry.length, &end)) {
    return Err(SegmentError::geometry("region end overflow"));
  }
  if (file_length < kSegmentTrailerLen) return Err(SegmentError::geometry("file is shorter than trailer"));
  const uint64_t maximum = file_length - kSegmentTrailerLen;
  // A region may end exactly where the trailer begins.
  if (end > maximum) {
    return Err(format_error(artifact, FormatCheck::BlockLength,
                            "region " + kind + " ends at " + num(end) + ", maximum " + num(maximum)));
  }
  return Ok{};
}

Result<void, SegmentError> check_region_order(const std::vector<RegionEntry>& entries) {
  // The overlap search adds offset and length without checking, so every sum is proved to fit
  // before it starts.
  for (const RegionEntry& e : entries) {
    uint64_t end = 0;
    if (__builtin_add_overflow(e.offset, e.length, &end)) {
      return Err(SegmentError::geometry("region u64 end overflow"));
    }
  }
  const size_t i = first_overlapping_index(entries);
  if (i == entries.size()) return Ok{};
  // Starting after i is enough: if i overlapped an earlier entry, that entry would overlap too and
  // its lower index would have been returned.
  for (size_t j = i + 1; j < entries.size(); ++j) {
    if (!regions_overlap(entries[i], entries[j])) continue;
    // Name the region that starts later (the later entry on a tie) against
    // the end of the other one.
    const bool j_later = entries[j].offset >= entries[i].offset;
    const RegionEntry& later = j_later ? entries[j] : entries[i];
    const RegionEntry& other = j_later ? entries[i] : entries[j];
    return Err(SegmentError::geometry(
        "region " + num(region_kind_number(later.kind)) + " begins " + num(later.offset) +
        " before previous end " + num(other.offset + other.length) + " for region " +
        num(region_kind_number(other.kind))));
  }
  return Ok{};  // unreachable: entry i overlaps some later entry
}

// The order of checks decides which error a caller sees. Identity, reserved fields and scheme are
// looked at before the header checksum, so a file with another segment's id is reported as the
// wrong object even if its checksum is also bad.
Result<SegmentHeader, SegmentError> parse_segment_header(std::string_view artifact, ByteView bytes,
                                                         uint64_t expected_file_length,
                                                         const SegmentId& expected_id) {
  auto common = parse_common_file_header(artifact, kFamilySegmentFile, bytes);
  if (!common.ok()) return Err(SegmentError::format(std::move(common).error()));
  const uint64_t h = common->header_length;
  // From here on the declared and the actual length are equal, so either can serve as the bound
  // for region placement.
  if (common->file_length != expected_file_length) {
    return Err(format_error(artifact, FormatCheck::FileLength,
                            "declared " + num(common->file_length) + ", actual " + num(expected_file_length)));
  }
  QE_TRY_VOID(check_segment_header_bounds(artifact, h, expected_file_length));
  // bytes may hold just a leading part of the file. After this test, all H header bytes are known
  // to be present.
  if (h > bytes.size()) {
    return Err(format_error(artifact, FormatCheck::Length,
                            "declared header " + num(h) + ", available " + num(bytes.size())));
  }
  if (h < 48) return Err(format_error(artifact, FormatCheck::Length, "missing segment id"));

  SegmentHeader header;
  std::copy_n(bytes.data() + 32, kSegmentIdSize, header.id.bytes.begin());
  if (header.id != expected_id) {
    return Err(SegmentError::wrong_object(std::string(artifact), expected_id, header.id));
  }

  // Narrowing the view to H bytes keeps the field reads below inside the header even when bytes
  // spans the whole file.
  const ByteView head = bytes.first(static_cast<size_t>(h));
  QE_TRY(header.row_count, field(read_u32_field_at(artifact, head, 48)));
  QE_TRY(const uint16_t region_count, field(read_u16_field_at(artifact, head, 52)));
  QE_TRY(const uint16_t reserved, field(read_u16_field_at(artifact, head, 54)));
  if (reserved != 0) return Err(SegmentError::geometry("segment prefix reserved field is non-zero"));
  QE_TRY(const uint16_t scheme, field(read_u16_field_at(artifact, head, 56)));
  // The raw number is validated before the cast, so a retired id such as 3 is refused instead of
  // becoming an enum value with no enumerator.
  if (auto s = check_quantization_scheme(scheme); !s.ok()) {
    return Err(SegmentError::geometry(s.error().message()));
  }
  header.scheme = static_cast<QuantizationScheme>(scheme);
  QE_TRY(const uint16_t padding, field(read_u16_field_at(artifact, head, 58)));
  if (padding != 0) return Err(SegmentError::geometry("segment scheme padding is non-zero"));
  QE_TRY(header.dims, field(read_u32_field_at(artifact, head, 60)));

  // Three regions imply 72 + 32 * 3 = 168 bytes. Requiring equality is what keeps the directory
  // loop below inside head and ends the directory exactly where the checksum starts.
  const uint64_t implied = kSegmentHeaderFixedLen + kRegionEntryLen * region_count;
  if (h != implied) {
    return Err(format_error(artifact, FormatCheck::HeaderLength,
                            "declared " + num(h) + ", directory implies " + num(implied)));
  }
  // The checksum is the last 8 bytes of the header and covers everything before it, directory
  // included, so directory entries are decoded after it has matched.
  const uint64_t stored = load_u64(head.data() + h - 8);
  const uint64_t computed = xxh3_64(head.data(), static_cast<size_t>(h - 8));
  if (stored != computed) {
    return Err(format_error(artifact, FormatCheck::BlockChecksum,
                            "header expected " + format_checksum(stored) + ", computed " +
                                format_checksum(computed)));
  }

  header.file_length = common->file_length;
  header.header_length = h;
  header.directory.reserve(region_count);  // bounded: H was checked against the bytes present
  // One bit for each possible u16, because unknown kinds are kept and must be unique as well. It
  // takes 8 KiB of stack.
  std::bitset<65536> seen;
  for (uint64_t i = 0; i < region_count; ++i) {
    const uint8_t* p = head.data() + kSegmentPrefixEnd + kRegionEntryLen * i;
    RegionEntry e;
    e.kind = static_cast<RegionKind>(load_u16(p));
    e.version = load_u16(p + 2);
    e.reserved = load_u32(p + 4);
    e.offset = load_u64(p + 8);
    e.length = load_u64(p + 16);
    e.checksum = load_u64(p + 24);
    const uint16_t kind = region_kind_number(e.kind);
    if (e.reserved != 0) {
      return Err(SegmentError::geometry("region " + num(kind) + " reserved field is non-zero"));
    }
    // Uniqueness means that, for a parsed header, the first match in find_region_entry is also the
    // sole one.
    if (seen.test(kind)) return Err(SegmentError::geometry("duplicate region kind " + num(kind)));
    seen.set(kind);
    QE_TRY_VOID(check_region_placement(artifact, e, h, expected_file_length));
    // Kinds without a family go straight into the directory with their version unchecked.
    if (auto family = region_kind_family(e.kind)) {
      auto looked_up = lookup_format_family(*family, e.version);
      if (!looked_up.ok()) {
        const FormatRegistryError& reg = looked_up.error();
        std::optional<VersionRange> range;
        // The range is filled in for an unsupported version; another registry error passes on its
        // message with no range.
        if (const auto* v = reg.as<FormatRegistryError::UnsupportedVersion>()) {
          range = VersionRange{v->version, v->minimum, v->maximum};
        }
        return Err(SegmentError::format(
            FormatError(std::string(artifact), FormatCheck::Version, reg.message(), {}, range)));
      }
    }
    header.directory.push_back(e);
  }
  // Needs the complete directory, and runs last so that an entry's own faults are reported ahead
  // of conflicts between entries.
  QE_TRY_VOID(check_region_order(header.directory));
  return header;
}

// Writes the fields in the order and widths that parse_segment_header reads, so the two must
// change together. Nothing is validated here, and header.header_length is ignored.
Bytes encode_segment_header(const SegmentHeader& header) {
  const uint64_t k = header.directory.size();
  const uint64_t h = kSegmentHeaderFixedLen + kRegionEntryLen * k;
  // Built from the magic, then reserved: inserting the magic into an empty
  // reserved vector trips GCC 12's -Wstringop-overflow at -O3.
  Bytes out(kCommonFileMagic.begin(), kCommonFileMagic.end());
  out.reserve(static_cast<size_t>(h));
  append_u16(out, kFamilySegmentFile);
  append_u16(out, kSegmentFileVersion);
  append_u32(out, 0);
  append_u64(out, h);
  append_u64(out, header.file_length);
  append_bytes(out, header.id.bytes);
  append_u32(out, header.row_count);
  // The count must fit a u16. The parser's 1 MiB header limit is tighter: 32765 entries give
  // 1048552 bytes, and one more goes past it.
  append_u16(out, static_cast<uint16_t>(k));
  append_u16(out, 0);
  append_u16(out, scheme_number(header.scheme));
  append_u16(out, 0);
  append_u32(out, header.dims);
  for (const RegionEntry& e : header.directory) {
    append_u16(out, region_kind_number(e.kind));
    append_u16(out, e.version);
    append_u32(out, e.reserved);
    append_u64(out, e.offset);
    append_u64(out, e.length);
    append_u64(out, e.checksum);
  }
  // The hash is computed before the append, so it covers exactly the H - 8 bytes written so far.
  append_u64(out, xxh3_64(out));
  return out;
}

// The pointer refers into header.directory, so it is valid as long as that vector is neither
// changed nor destroyed.
const RegionEntry* find_region_entry(const SegmentHeader& header, RegionKind kind) {
  for (const RegionEntry& e : header.directory) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

Result<ByteView, SegmentError> check_region_range(ByteView file, const RegionEntry& entry) {
  uint64_t end = 0;
  if (__builtin_add_overflow(entry.offset, entry.length, &end)) {
    return Err(SegmentError::geometry("region end overflow"));
  }
  // The bound is the size of the view passed in, trailer included; keeping regions clear of the
  // trailer is done at parse time.
  if (end > file.size()) {
    return Err(SegmentError::geometry("region " + num(region_kind_number(entry.kind)) + " range " +
                                      num(entry.offset) + ".." + num(end) + " exceeds file " +
                                      num(file.size())));
  }
  // Counted once the range is accepted and before any hashing, so a region that later fails its
  // checksum still adds its length.
  if (t_region_read_counter != nullptr) add_saturating(*t_region_read_counter, entry.length);
  return file.subspan(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.length));
}

// Hashes the whole region on each call and remembers nothing, so the cost grows with region
// length. The returned view borrows from image.bytes.
Result<ByteView, SegmentError> read_verified_region(const SegmentImage& image, RegionKind kind) {
  const RegionEntry* entry = find_region_entry(*image.header, kind);
  if (entry == nullptr) return Err(SegmentError::missing_region(kind));
  QE_TRY(ByteView region, check_region_range(image.bytes, *entry));
  const uint64_t computed = xxh3_64(region);
  if (computed != entry->checksum) {
    return Err(SegmentError::format(
        FormatError("segment:" + image.header->id.hex() + ":" + region_kind_name(kind),
                    FormatCheck::BlockChecksum,
                    "expected " + format_checksum(entry->checksum) + ", computed " + format_checksum(computed),
                    ChecksumMismatch{entry->checksum, computed})));
  }
  return region;
}

std::atomic<uint64_t>* install_thread_region_read_counter(std::atomic<uint64_t>* counter) {
  // Handing back the previous pointer lets installations nest: an inner scope puts the outer
  // counter back when it ends.
  return std::exchange(t_region_read_counter, counter);
}

}  // namespace qe

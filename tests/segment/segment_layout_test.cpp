// Header, directory and placement checks of the sealed segment layout, and
// the ChecksumTable chunk checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "segment/checksum_table.h"
#include "segment/segment_layout.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using namespace qe::testing;

// Feeds hand-made headers to the parser and checks which error comes out, down to its text. Most
// tests build a valid image, break one field and parse it; the text also shows which check runs
// first when several would fail. The checksum covers the edited bytes, so a test that wants to
// reach a later check must reseal the header after its edit. Further tests call the placement,
// range and order checks directly with values no real file could have. The last test covers the
// wording and the causes of the errors themselves.
constexpr uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

SegmentId test_id() {
  SegmentId id;
  std::memcpy(id.bytes.data(), kId, 16);
  return id;
}

// The defaults are those of a valid kind and version, but offset 0 lies inside the header, so a
// usable entry has to set its offset.
struct Entry {
  uint16_t kind = 2;
  uint16_t version = 1;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t reserved = 0;
};

// A bare header (prefix, directory, checksum) declaring file length `f`,
// padded with zeros to `f` bytes.
Buf header_image(std::vector<Entry> entries, uint64_t f, uint16_t scheme = 4) {
  // 64 prefix bytes and an 8-byte checksum surround the 32-byte entries. Tests patch fields by
  // position: header length at 16, file length at 24, scheme at 56, first entry at 64.
  const uint64_t h = 72 + 32 * entries.size();
  Buf b;
  putstr(b, "VEZOVEZI");
  put16(b, 2);
  put16(b, 1);
  put32(b, 0);
  put64(b, h);
  put64(b, f);
  b.insert(b.end(), kId, kId + 16);
  put32(b, 10);
  put16(b, static_cast<uint16_t>(entries.size()));
  put16(b, 0);
  put16(b, scheme);
  put16(b, 0);
  put32(b, 8);
  for (const Entry& e : entries) {
    put16(b, e.kind);
    put16(b, e.version);
    put32(b, e.reserved);
    put64(b, e.offset);
    put64(b, e.length);
    // Fills the entry up to its 32 bytes. The headers below parse with this field at zero.
    put64(b, 0);
  }
  // Covers the prefix and the directory, so it must be written after both and before the zero
  // padding.
  put64(b, xxh(b.data(), b.size()));
  // The max keeps the header whole even when `f` is smaller than the header.
  b.resize(std::max<uint64_t>(f, b.size()), 0);
  return b;
}

// Passes the image's real size as the file length, so an image whose size differs from its
// declared length is refused.
Result<SegmentHeader, SegmentError> parse(const Buf& image) {
  return parse_segment_header("seg", image, image.size(), test_id());
}

// The error's printed text, or "ok".
std::string outcome(const Result<SegmentHeader, SegmentError>& r) { return r.ok() ? "ok" : r.error().message(); }

// Returns nullptr for the other variants, so a test can assert on it before reading the fields.
const FormatError* format_of(const SegmentError& e) {
  return e.is<SegmentError::Format>() ? e.format_error() : nullptr;
}

TEST(SegmentHeader, DirectoryMustMatchDeclaredHeaderLength) {
  // K = 2 implies H = 136; the header says 104.
  Buf image = header_image({{2, 1, 16384, 0}, {3, 1, 16384, 0}}, 40000);
  // The checksum is left stale here, yet the length mismatch is reported: it is checked before the
  // checksum.
  set64(image, 16, 104);
  auto r = parse(image);
  ASSERT_FALSE(r.ok());
  const FormatError* f = format_of(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->check, FormatCheck::HeaderLength);
  EXPECT_EQ(r.error().message(), "artifact seg failed HeaderLength: declared 104, directory implies 136");
}

TEST(SegmentHeader, HeaderLengthBounds) {
  // K = 0: H = 72 alone is a valid header.
  EXPECT_EQ(outcome(parse(header_image({}, 80))), "ok");
  // H past the trailer of the file.
  EXPECT_EQ(outcome(parse(header_image({}, 79))), "artifact seg failed HeaderLength: header 72 exceeds file 79");
  Buf big = header_image({}, 2 << 20);
  // One byte over 1 MiB. The file is 2 MiB, so it is the fixed limit that refuses the header and
  // not the end of the file.
  set64(big, 16, 1048577);
  EXPECT_EQ(outcome(parse(big)),
            "artifact seg failed HeaderLength: header length 1048577 is outside bounded v1 range");
}

TEST(SegmentHeader, PrefixChecksInOrder) {
  const Buf good = header_image({{2, 1, 16384, 10}}, 16384 + 10 + 8);
  ASSERT_EQ(outcome(parse(good)), "ok");

  // Declared file length against the real one.
  EXPECT_EQ(outcome(parse_segment_header("seg", good, good.size() + 1, test_id())),
            "artifact seg failed FileLength: declared 16402, actual 16403");
  // Another segment's file.
  SegmentId other = test_id();
  // The expected id in the message is the caller's and the other one is read from the file.
  other.bytes[0] = 0xab;
  EXPECT_EQ(outcome(parse_segment_header("seg", good, good.size(), other)),
            "artifact seg failed object identity: expected ab02030405060708090a0b0c0d0e0f10, got "
            "0102030405060708090a0b0c0d0e0f10");

  struct Case {
    size_t at;
    uint16_t value;
    std::string message;
  };
  const Case cases[] = {
      {54, 1, "segment geometry is invalid: segment prefix reserved field is non-zero"},
      {56, 3, "segment geometry is invalid: quantization scheme id 3 is permanently retired"},
      {56, 5, "segment geometry is invalid: quantization scheme id 5 is permanently retired"},
      {56, 6, "segment geometry is invalid: unknown quantization scheme 6"},
      {58, 1, "segment geometry is invalid: segment scheme padding is non-zero"},
      {68, 1, "segment geometry is invalid: region 2 reserved field is non-zero"},
  };
  for (const Case& c : cases) {
    Buf image = good;
    set16(image, c.at, c.value);
    // Without a new checksum each case would stop at the checksum error and never reach the field
    // under test.
    reseal_header(image);
    EXPECT_EQ(outcome(parse(image)), c.message) << c.at;
  }

  // A header byte changed without resealing.
  Buf damaged = good;
  // Byte 60 belongs to the dimension count, which the checksum covers.
  damaged[60] ^= 1;
  auto r = parse(damaged);
  ASSERT_FALSE(r.ok());
  const FormatError* f = format_of(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->check, FormatCheck::BlockChecksum);
  // A header mismatch gives its two checksums only in the text, unlike a chunk mismatch, which
  // also carries them as values.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f->values));
  // With one entry the checksum sits at 64 + 32 = 96 and covers the 96 bytes before it.
  const uint64_t stored = load_u64(damaged.data() + 96);
  const uint64_t computed = XXH3_64bits(damaged.data(), 96);
  EXPECT_EQ(f->detail, "header expected " + format_checksum(stored) + ", computed " + format_checksum(computed));
}

TEST(SegmentHeader, HeaderLongerThanBytesGiven) {
  // A 100-byte prefix of a large file whose header is 1 MiB long: refused
  // from the declared length, before any directory is read.
  Buf image = header_image({}, 100);
  // Exactly 1 MiB is still within the limit, and the matching file length set next passes too, so
  // the check against the available bytes is the one that fails.
  set64(image, 16, 1048576);
  set64(image, 24, uint64_t{1} << 32);
  auto r = parse_segment_header("seg", image, uint64_t{1} << 32, test_id());
  EXPECT_EQ(outcome(r), "artifact seg failed Length: declared header 1048576, available 100");
}

TEST(SegmentHeader, FirstRegionFollowsHeaderRoundedUp) {
  // K = 510: H = 16392, so the first region may not start before 32768.
  std::vector<Entry> entries(510);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Kinds start at 100 so that none repeats, and the regions are empty, one per boundary.
    entries[i] = {static_cast<uint16_t>(100 + i), 1, 32768 + 16384 * i, 0};
  }
  const uint64_t f = 32768 + 16384 * 510 + 8;
  EXPECT_EQ(outcome(parse(header_image(entries, f))), "ok");
  entries[0].kind = 2;
  // 16384 is a boundary, but the header runs 8 bytes past it.
  entries[0].offset = 16384;
  EXPECT_EQ(outcome(parse(header_image(entries, f))),
            "segment geometry is invalid: region 2 offset 16384 is below/aligned from 32768");
  entries[0].offset = 32768 + 100;  // past the header but not on a boundary
  EXPECT_EQ(outcome(parse(header_image(entries, f))),
            "segment geometry is invalid: region 2 offset 32868 is below/aligned from 32768");
}

TEST(SegmentHeader, RegionMayEndExactlyAtTrailer) {
  const uint64_t f = 16384 + 100 + 8;
  EXPECT_EQ(outcome(parse(header_image({{2, 1, 16384, 100}}, f))), "ok");
  // Data may run up to the 8-byte trailer, at 16484; this region ends one byte later.
  auto r = parse(header_image({{2, 1, 16384, 101}}, f));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(format_of(r.error()), nullptr);
  EXPECT_EQ(format_of(r.error())->check, FormatCheck::BlockLength);
  EXPECT_EQ(r.error().message(), "artifact seg failed BlockLength: region 2 ends at 16485, maximum 16484");
  // The end would wrap around to 16283, which looks like a place inside the file, so the sum
  // itself has to be checked.
  EXPECT_EQ(outcome(parse(header_image({{2, 1, 16384, UINT64_MAX - 100}}, f))),
            "segment geometry is invalid: region end overflow");
}

TEST(SegmentHeader, DuplicateKindReportedBeforePlacement) {
  // The second kind-3 entry is also misplaced; the duplicate is what is reported.
  auto r = parse(header_image({{3, 1, 16384, 10}, {3, 1, 5, 10}}, 40000));
  EXPECT_EQ(outcome(r), "segment geometry is invalid: duplicate region kind 3");
}

TEST(SegmentHeader, VersionsAndUnknownKinds) {
  const uint64_t f = 4 * 16384;
  // Kind 9 has no family, so any version; kind 40 is no RegionKind at all but
  // is kept and takes part in the other checks.
  auto ok = parse(header_image({{9, 7, 16384, 10}, {40, 999, 32768, 10}}, f));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(region_kind_number(ok->directory[1].kind), 40);
  EXPECT_EQ(ok->directory[1].version, 999);
  // Both regions start at 16384. On a tie the one listed later is named as the region that begins
  // too early.
  EXPECT_EQ(outcome(parse(header_image({{9, 7, 16384, 10}, {40, 1, 16384, 10}}, f))),
            "segment geometry is invalid: region 40 begins 16384 before previous end 16394 for region 9");

  auto too_new = parse(header_image({{2, 2, 16384, 10}}, f));
  ASSERT_FALSE(too_new.ok());
  const FormatError* fe = format_of(too_new.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->check, FormatCheck::Version);
  EXPECT_EQ(fe->detail, "format family 7 version 2 is outside accepted range 1..=1");
  ASSERT_TRUE(fe->version_range.has_value());
  EXPECT_EQ(*fe->version_range, (VersionRange{2, 1, 1}));
  // The cause is the very FormatError that the error holds, not another one with equal text.
  EXPECT_EQ(too_new.error().cause(), fe);  // reachable for the status mapping
}

TEST(SegmentHeader, OverlapIsRefusedButOrderIsFree) {
  const uint64_t f = 6 * 16384;
  // Descending offsets, no overlap.
  EXPECT_EQ(outcome(parse(header_image({{5, 1, 65536, 100}, {4, 1, 32768, 100}, {3, 1, 16384, 10000}}, f))),
            "ok");
  // Region 4 lies inside region 3, which is listed later and starts earlier.
  EXPECT_EQ(outcome(parse(header_image({{5, 1, 65536, 100}, {4, 1, 32768, 100}, {3, 1, 16384, 40000}}, f))),
            "segment geometry is invalid: region 4 begins 32768 before previous end 56384 for region 3");
}

TEST(SegmentHeader, PlacementGuards) {
  RegionEntry e;
  e.kind = RegionKind::Alive;
  e.offset = UINT64_MAX - 16383;  // 2^64 - 16384, itself a boundary
  // An empty region may sit on the last boundary that 64 bits can express, even when the header
  // ends exactly there.
  EXPECT_TRUE(check_region_placement("a", e, UINT64_MAX - 16383, UINT64_MAX).ok());
  // Only 16384 bytes are left above this offset, so 20000 more wrap around.
  e.length = 20000;
  EXPECT_EQ(check_region_placement("a", e, UINT64_MAX - 16383, UINT64_MAX).error().message(),
            "segment geometry is invalid: region end overflow");
  // A header ending one byte past the last boundary has no next one to round up to. The length is
  // still too large as well, so this check comes before the one on the region's end.
  EXPECT_EQ(check_region_placement("a", e, UINT64_MAX - 16382, UINT64_MAX).error().message(),
            "segment geometry is invalid: aligned offset overflow");
  e.offset = 16384;
  EXPECT_EQ(check_region_placement("a", e, 72, 7).error().message(),
            "segment geometry is invalid: file is shorter than trailer");
}

TEST(SegmentHeader, RegionRangeCountsBytesOnTheInstalledCounter) {
  const Buf file(100, 0);
  RegionEntry e;
  e.kind = RegionKind::StoredText;
  e.offset = 10;
  e.length = 90;
  // 50 below the maximum, so the 90 bytes read would wrap the counter if it did not stop at the
  // top.
  std::atomic<uint64_t> counter{UINT64_MAX - 50};
  std::atomic<uint64_t>* before = install_thread_region_read_counter(&counter);
  auto view = check_region_range(file, e);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->size(), 90u);
  EXPECT_EQ(counter.load(), UINT64_MAX);  // saturates
  e.length = 91;
  EXPECT_EQ(check_region_range(file, e).error().message(),
            "segment geometry is invalid: region 14 range 10..101 exceeds file 100");
  // 10 plus this length wraps to 9, which would pass a plain comparison with the file size.
  e.length = UINT64_MAX;
  EXPECT_EQ(check_region_range(file, e).error().message(), "segment geometry is invalid: region end overflow");
  // Installing returns the counter it replaces. The old one must go back before the test ends,
  // because the thread would otherwise keep a pointer to a local variable.
  EXPECT_EQ(install_thread_region_read_counter(before), &counter);
  e.length = 1;
  ASSERT_TRUE(check_region_range(file, e).ok());
  EXPECT_EQ(counter.load(), UINT64_MAX);
}

// The pairwise rule, written the slow way, against check_region_order.
std::string naive_order(const std::vector<RegionEntry>& e) {
  for (size_t i = 0; i < e.size(); ++i) {
    for (size_t j = i + 1; j < e.size(); ++j) {
      const uint64_t ei = e[i].offset + e[i].length, ej = e[j].offset + e[j].length;
      // Ends are exclusive, so regions that only touch do not overlap. An empty region counts when
      // it lies strictly inside another: 8..8 overlaps 4..12, but 4..4 does not.
      if (e[i].offset < ej && e[j].offset < ei) {
        // The region that starts later is the one reported; with equal starts it is the later
        // entry in the directory.
        const bool j_later = e[j].offset >= e[i].offset;
        const RegionEntry& a = j_later ? e[j] : e[i];
        const RegionEntry& b = j_later ? e[i] : e[j];
        return "segment geometry is invalid: region " + std::to_string(region_kind_number(a.kind)) + " begins " +
               std::to_string(a.offset) + " before previous end " + std::to_string(b.offset + b.length) +
               " for region " + std::to_string(region_kind_number(b.kind));
      }
    }
  }
  return "ok";
}

TEST(SegmentHeader, OverlapFindsTheFirstPairInDirectoryOrder) {
  uint64_t state = 12345;
  auto next = [&](uint64_t mod) {
    // The fixed seed gives the same cases on every run. The shift below drops the low bits, which
    // repeat after short periods in such a generator.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % mod;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<RegionEntry> entries(1 + next(8));
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].kind = static_cast<RegionKind>(i + 1);
      // Six possible starts and lengths below 12 make touching, nested and equal regions frequent.
      // The order check does not ask for 16 KiB boundaries, so small numbers will do.
      entries[i].offset = next(6) * 4;
      entries[i].length = next(3) == 0 ? 0 : next(12);
    }
    auto r = check_region_order(entries);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), naive_order(entries)) << round;
  }
  // A single entry has no partner to overlap with, but its end is still checked: the maximum plus
  // 1 wraps to 0.
  std::vector<RegionEntry> overflow(1);
  overflow[0].offset = UINT64_MAX;
  overflow[0].length = 1;
  EXPECT_EQ(check_region_order(overflow).error().message(), "segment geometry is invalid: region u64 end overflow");
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

// A bare Error with a given text, standing in for the causes that other modules would supply.
class TextError final : public Error {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

TEST(SegmentErrorText, EveryVariantPrintsItsTemplate) {
  auto os = std::make_shared<TextError>("No such file or directory (os error 2)");
  auto lexical = std::make_shared<TextError>("sealed lexical geometry: magic did not match");
  auto graph = std::make_shared<TextError>("graph node region is truncated: need 128 bytes, got 3");
  SegmentId a, b;
  a.bytes[15] = 1;
  const FormatError fe("x", FormatCheck::Magic, "bad");
  struct Case {
    SegmentError error;
    std::string message;
    // Compared by address below. The Format row has nullptr because its cause is the FormatError
    // inside the error, which the loop checks by text instead.
    const Error* cause;
  };
  const Case cases[] = {
      {SegmentError::io("/s/seg", os), "segment I/O /s/seg: No such file or directory (os error 2)", os.get()},
      {SegmentError::format(fe), "artifact x failed Magic: bad", nullptr},
      {SegmentError::wrong_object("p", a, b),
       "artifact p failed object identity: expected 00000000000000000000000000000001, got "
       "00000000000000000000000000000000",
       nullptr},
      {SegmentError::missing_region(RegionKind::DocumentVersions), "segment is missing region DocumentVersions", nullptr},
      {SegmentError::geometry("g"), "segment geometry is invalid: g", nullptr},
      {SegmentError::columns("c"), "segment columns are invalid: c", nullptr},
      {SegmentError::alive("a"), "segment alive set is invalid: a", nullptr},
      {SegmentError::metadata_semantic("m", AliveBitmapTruncation{1, 8, 1, 0}), "segment metadata is invalid: m",
       nullptr},
      {SegmentError::graph(graph),
       "segment graph region is invalid: graph node region is truncated: need 128 bytes, got 3", graph.get()},
      {SegmentError::postings(lexical), "segment postings region is invalid: sealed lexical geometry: magic did not match",
       lexical.get()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    if (c.error.is<SegmentError::Format>()) {
      ASSERT_NE(c.error.cause(), nullptr);
      EXPECT_EQ(c.error.cause()->message(), "artifact x failed Magic: bad");
    } else {
      // Same address, so the error hands back the object it was given, not a copy or a wrapper.
      EXPECT_EQ(c.error.cause(), c.cause);
    }
  }
  // A copy keeps its cause reachable.
  const SegmentError copy = cases[1].error;
  // The cast gives a usable pointer only if the copy's cause is still a FormatError.
  EXPECT_EQ(dynamic_cast<const FormatError*>(copy.cause())->check, FormatCheck::Magic);
  // A kind without a name prints as its number, which keeps messages about unknown regions
  // readable.
  EXPECT_EQ(region_kind_name(static_cast<RegionKind>(40)), "40");
}

}  // namespace
}  // namespace qe

/*
 * Tests how a scan walks a log image in memory, which frames it accepts and how it reports the
 * place and reason of its stop. Logs are built frame by frame with chosen sequences, then cut,
 * damaged or misnumbered at known offsets. The scan must keep the frames before the fault and say
 * whether a later one still decodes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "wal/wal_scan.h"

namespace qe {
namespace {

// The offsets let a test aim a cut or a flipped bit at an exact part of a frame, and give the
// location a stop must report.
struct Log {
  Bytes bytes;
  std::vector<uint64_t> offsets;  // where each frame starts
};

// A log whose frames carry the given sequences, each with a small payload.
Log make_log(uint64_t base, const std::vector<uint64_t>& sequences) {
  Log log;
  const auto header = encode_wal_file_header(base);
  log.bytes.assign(header.begin(), header.end());
  for (uint64_t seq : sequences) {
    // Taken before encoding, because the encoder appends to the same buffer: the current size is
    // where the next frame starts.
    log.offsets.push_back(log.bytes.size());
    // Lengths vary from 3 to 7 bytes, so frames differ in size: sequence 1 gets 4 bytes, 3 gets 6
    // and 5 gets 3.
    const Bytes payload(static_cast<size_t>(seq % 5 + 3), static_cast<uint8_t>(seq));
    EXPECT_TRUE(encode_wal_frame(payload, seq, 7, log.bytes).ok());
  }
  return log;
}

TEST(WalScan, CleanLogs) {
  const Log header_only = make_log(9, {});
  WalScan scan = scan_wal_frames(header_only.bytes);
  EXPECT_EQ(scan.status.end, WalScanEnd::Clean);
  EXPECT_TRUE(scan.frames.empty());
  EXPECT_EQ(scan.base_sequence, 9u);

  const Log three = make_log(1, {1, 2, 3});
  scan = scan_wal_frames(three.bytes);
  EXPECT_EQ(scan.status.end, WalScanEnd::Clean);
  ASSERT_EQ(scan.frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(scan.frames[i].sequence, i + 1);
    // Comparing addresses shows that payloads are views into the scanned bytes, 14 bytes past the
    // frame start, so the buffer must outlive the scan.
    EXPECT_EQ(scan.frames[i].payload.data(), three.bytes.data() + three.offsets[i] + 14);
  }
  EXPECT_FALSE(scan.status.stop().has_value());
}

// Every way a scan can stop, with what it must report.
TEST(WalScan, EndStateTable) {
  // The accepted count covers the frames before the stop, and the location is the byte offset of
  // the refused one. The framed length is 0 unless the stop is a cut payload or a bad checksum.
  struct Case {
    const char* name;
    Bytes file;
    WalScanEnd end;
    size_t accepted;
    uint64_t location;
    uint64_t framed_length;
    bool later_frame_decodes;
  };
  std::vector<Case> cases;

  {
    const Log log = make_log(1, {1, 2, 3});
    // Ten bytes are less than the 14-byte frame header, so no frame length can be reported.
    Bytes cut(log.bytes.begin(), log.bytes.begin() + log.offsets[2] + 10);
    cases.push_back({"cut header", cut, WalScanEnd::HeaderTruncated, 2, log.offsets[2], 0, false});
  }
  {
    const Log log = make_log(1, {1, 2, 3});
    // The header is whole and 2 of the 6 payload bytes remain. The reported length is that of the
    // full frame, more than the file still holds.
    Bytes cut(log.bytes.begin(), log.bytes.begin() + log.offsets[2] + 16);
    const uint64_t framed = log.bytes.size() - log.offsets[2];
    cases.push_back(
        {"cut payload", cut, WalScanEnd::BodyTruncated, 2, log.offsets[2], framed, false});
  }
  {
    // A damaged frame in the middle: the next frame still decodes, which
    // tells damage apart from a torn tail.
    Log log = make_log(1, {1, 2, 3});
    // Hits the first payload byte and leaves the header intact.
    log.bytes[log.offsets[1] + 14] ^= 0x40;
    const uint64_t framed = log.offsets[2] - log.offsets[1];
    cases.push_back(
        {"checksum middle", log.bytes, WalScanEnd::ChecksumMismatch, 1, log.offsets[1], framed,
         true});
  }
  {
    Log log = make_log(1, {1, 2, 3});
    log.bytes.back() ^= 1;  // the stored checksum of the last frame
    const uint64_t framed = log.bytes.size() - log.offsets[2];
    cases.push_back(
        {"checksum last", log.bytes, WalScanEnd::ChecksumMismatch, 2, log.offsets[2], framed,
         false});
  }
  {
    // The base asks for 5 but the first frame carries 6. It sits at 40, right after the file
    // header, and frame 7 is the later one that decodes.
    const Log log = make_log(5, {6, 7});
    cases.push_back({"first sequence", log.bytes, WalScanEnd::FirstSequenceMismatch, 0, 40, 0,
                     true});
  }
  {
    const Log log = make_log(1, {1, 2, 4, 5});
    cases.push_back({"gap", log.bytes, WalScanEnd::SequenceGap, 2, log.offsets[2], 0, true});
  }
  {
    // A repeated sequence counts as a regression. The refused frame is the last, and it does not
    // count as a later one itself.
    const Log log = make_log(1, {1, 2, 2});
    cases.push_back(
        {"regression", log.bytes, WalScanEnd::SequenceRegression, 2, log.offsets[2], 0, false});
  }
  cases.push_back({"empty file", {}, WalScanEnd::InvalidHeader, 0, 0, 0, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WalScan scan = scan_wal_frames(c.file);
    EXPECT_EQ(scan.status.end, c.end);
    EXPECT_EQ(scan.frames.size(), c.accepted);
    EXPECT_EQ(scan.status.location, c.location);
    EXPECT_EQ(scan.status.framed_length, c.framed_length);
    EXPECT_EQ(scan.status.later_frame_decodes, c.later_frame_decodes);
  }
}

TEST(WalScan, DetailsOfStops) {
  const Log gap = make_log(1, {1, 2, 4});
  WalScan scan = scan_wal_frames(gap.bytes);
  ASSERT_EQ(scan.status.end, WalScanEnd::SequenceGap);
  EXPECT_EQ(scan.status.expected, 3u);
  EXPECT_EQ(scan.status.actual, 4u);
  auto stop = scan.status.stop();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->describe(), "SequenceGap { expected: 3, actual: 4, location: " +
                                  std::to_string(gap.offsets[2]) + " }");

  const Log first = make_log(5, {6});
  scan = scan_wal_frames(first.bytes);
  // For the first frame the expected sequence is the base from the file header.
  EXPECT_EQ(scan.status.expected, 5u);
  EXPECT_EQ(scan.status.actual, 6u);

  const Log log = make_log(1, {1});
  // The 40-byte file header plus 10 bytes of the first frame, which gives the location and the
  // count in the message.
  Bytes cut(log.bytes.begin(), log.bytes.begin() + 50);
  scan = scan_wal_frames(cut);
  ASSERT_EQ(scan.status.end, WalScanEnd::HeaderTruncated);
  EXPECT_EQ(scan.status.stop()->describe(),
            "Record { location: 40, error: WAL header needs 14 bytes, got 10 }");

  // Half of the file header: the scan stops before any frame and reports how many bytes it had.
  const Bytes twenty(log.bytes.begin(), log.bytes.begin() + 20);
  scan = scan_wal_frames(twenty);
  ASSERT_EQ(scan.status.end, WalScanEnd::InvalidHeader);
  ASSERT_TRUE(scan.status.header_error.has_value());
  ASSERT_TRUE(scan.status.header_error->is<WalFileHeaderError::Truncated>());
  EXPECT_EQ(scan.status.header_error->as<WalFileHeaderError::Truncated>()->available, 20u);
}

}  // namespace
}  // namespace qe

/*
 * Checks the packed byte form of posting lists against hand-built golden bytes and by decoding it
 * again. A stream is a 16-byte header, a 32-byte table entry per block, then the doc, tf and
 * position streams, bit-packed from the least significant bit. Encoding takes a list and its block
 * maxima; decoding first reads header and table, then the postings. Further tests patch or cut
 * valid bytes to see which stage refuses them, and compare the cancellable, flat-list and
 * appending encoders with the plain one.
 */
#include "fts/posting_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "lexical_test_bytes.h"

namespace qe {
namespace {

using test::GoldenBytes;

// Derives tf from the number of positions, so lists built here are consistent; tests that need a
// mismatch overwrite tf afterwards.
LexicalPosting posting(uint32_t row, std::vector<uint32_t> positions) {
  LexicalPosting p;
  p.row = row;
  p.tf = static_cast<uint32_t>(positions.size());
  p.positions = std::move(positions);
  return p;
}

// lengths is indexed by row and may be shorter than the rows used, even empty: a row without an
// entry counts as length 1.
Bytes encode(const PostingList& list, std::span<const uint32_t> lengths) {
  return encode_qpst_stream_block64(list, compute_block_maxima_block64(list, lengths));
}

// Decodes in two stages, so a failure tells whether the header and table or the postings were at
// fault. error() is evaluated only when the check fails.
PostingList round_trip(const Bytes& bytes) {
  auto decoded = decode_qpst_stream(bytes);
  EXPECT_TRUE(decoded.ok()) << decoded.error().message();
  auto list = decode_qpst_postings(*decoded);
  EXPECT_TRUE(list.ok()) << list.error().message();
  return std::move(list).value();
}

TEST(PostingStream, OnePostingIsFortyNineBytes) {
  const PostingList list{posting(0, {0})};
  const std::vector<uint32_t> lengths{1};
  // The block() arguments are the last row, the byte offsets into the doc, tf and position
  // streams, the position count, the posting count, the doc, tf and position bit widths, then the
  // greatest tf and the smallest row length.
  const Bytes expected = GoldenBytes()
                             .qpst(2, 64, 1, 1)
                             .block(0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1)
                             .u8({0x01})  // tf stream: one 1-bit value; doc and positions are width 0
                             .bytes();
  EXPECT_EQ(encode(list, lengths), expected);
  // 16 header bytes, 32 for the one table entry and 1 for the tf stream. A stream of width 0 takes
  // no bytes.
  EXPECT_EQ(expected.size(), 49u);
  EXPECT_EQ(round_trip(expected), list);
}

TEST(PostingStream, TwoPostingsGolden) {
  // Rows 2 and 5; positions [3] and [1, 4]; row lengths 4 and 5.
  const PostingList list{posting(2, {3}), posting(5, {1, 4})};
  // Indexed by row: row 2 has length 4 and row 5 has length 5, so the block's smallest length is
  // 4.
  const std::vector<uint32_t> lengths{0, 0, 4, 0, 0, 5};
  // Rows are stored as gaps across the block, while positions restart with each posting: [3] and
  // [1, 4] become 3, 1, +3. The largest stored value in each stream is 3, 2 and 3, so each width
  // is 2.
  const Bytes expected = GoldenBytes()
                             .qpst(2, 64, 2, 1)
                             .block(5, 0, 0, 0, 3, 2, 2, 2, 2, 2, 4)
                             .u8({0x0E})  // rows 2, +3 at width 2: 0b11'10
                             .u8({0x09})  // tfs 1, 2: 0b10'01
                             .u8({0x37})  // positions 3 | 1, +3: 0b11'01'11
                             .bytes();
  EXPECT_EQ(encode(list, lengths), expected);
  EXPECT_EQ(round_trip(expected), list);
}

TEST(PostingStream, SixtyFivePostingsMakeTwoBlocksWithCarriedDelta) {
  PostingList list;
  for (uint32_t r = 0; r < 65; ++r) list.push_back(posting(r, {0}));
  const std::vector<uint32_t> lengths(65, 1);
  // 64 one-bit values fill 8 bytes, so block 1 starts at offset 8 in the doc and tf streams. Its
  // row is stored as the gap from row 63, which keeps the width at 1; decoding it therefore needs
  // the last row of the block before. All positions are 0, so their stream is empty and both
  // offsets stay 0.
  const Bytes expected = GoldenBytes()
                             .qpst(2, 64, 65, 2)
                             .block(63, 0, 0, 0, 64, 64, 1, 1, 0, 1, 1)
                             .block(64, 8, 8, 0, 1, 1, 1, 1, 0, 1, 1)
                             // doc stream: row 0, then 63 deltas of 1; block 1 stores 64 - 63
                             .u8({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})
                             // tf stream: 64 ones, then one
                             .u8({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})
                             .bytes();
  EXPECT_EQ(encode(list, lengths), expected);
  EXPECT_EQ(round_trip(expected), list);
}

// Any block size: the header carries it, the last block holds the rest, the
// reserved bytes go to their blocks and blocks past the maxima get 0 and 0.
TEST(PostingStream, BlockSizeTwoGoldenWithReservedByteAndShortMaxima) {
  const PostingList list{posting(4, {2, 7}), posting(6, {0}), posting(13, {1, 2, 3})};
  const Bytes reserved{0xAB};
  // One entry for two blocks, and the 9 comes from the caller: this encoder copies the maxima into
  // the table and does not work them out.
  const std::vector<BlockMaxima> maxima{{2, 9}};
  // Each block starts on a whole byte in each stream. The first block's three 3-bit positions take
  // 9 bits, hence 2 bytes, so the second block's position offset is 2. Row 13 is stored as 13 - 6
  // = 7.
  const Bytes expected = GoldenBytes()
                             .qpst(2, 2, 3, 2)
                             .block(6, 0, 0, 0, 3, 2, 3, 2, 3, 2, 9, 0xAB)
                             .block(13, 1, 1, 2, 3, 1, 3, 2, 1, 0, 0)
                             .u8({0x14, 0x07})        // rows 4, +2 at width 3 | +7
                             .u8({0x06, 0x03})        // tfs 2, 1 at width 2 | 3
                             .u8({0x2A, 0x00, 0x07})  // positions 2, +5, 0 at width 3 | 1, +1, +1 at width 1
                             .bytes();
  auto bytes = encode_qpst_stream(list, 2, reserved, maxima);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, expected);
  auto decoded = decode_qpst_stream(expected);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->postings_per_block, 2);
  EXPECT_EQ(decoded->blocks[0].reserved, 0xAB);
  EXPECT_EQ(round_trip(expected), list);
}

TEST(PostingStream, EmptyListIsTheHeaderAlone) {
  const Bytes bytes = encode({}, {});
  EXPECT_EQ(bytes, GoldenBytes().qpst(2, 64, 0, 0).bytes());
  auto decoded = decode_qpst_stream(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->blocks.empty());
  EXPECT_TRUE(round_trip(bytes).empty());
}

TEST(PostingStream, RandomListsRoundTripAtSeveralBlockSizes) {
  // A fixed seed gives the same lists on each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    PostingList list;
    uint32_t row = rng() % 50;
    const int n = static_cast<int>(rng() % 300);
    // Left empty on purpose to the end: the maxima are not part of the decoded list, so row
    // lengths cannot affect this comparison.
    std::vector<uint32_t> lengths;
    for (int i = 0; i < n; ++i) {
      std::vector<uint32_t> positions;
      uint32_t at = rng() % 8;
      const int tf = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < tf; ++k) {
        positions.push_back(at);
        // The gap is at least 1, as positions must ascend strictly. Odd rounds draw gaps of up to
        // 100000 to reach wide bit widths, even rounds stay at 5 or less.
        at += 1 + rng() % (round % 2 ? 100000 : 5);
      }
      list.push_back(posting(row, positions));
      row += 1 + rng() % (round % 3 ? 3 : 70000);
    }
    // Still ascending, since the positions drawn above stay far below this value. The last stored
    // gap then needs all 32 bits.
    if (round == 5 && !list.empty()) list.back().positions.back() = UINT32_MAX;  // width 32
    // Every fourth round uses the usual 64; the others take a size from 1 to 100, so lists often
    // end in a partly filled block.
    const uint16_t block = round % 4 == 0 ? 64 : static_cast<uint16_t>(1 + rng() % 100);
    auto bytes = encode_qpst_stream(list, block, {}, compute_block_maxima(list, block, lengths));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(round_trip(*bytes), list) << "round " << round;
  }
}

TEST(PostingStream, VersionsOneAndTwoDecodeAlikeOthersRefused) {
  const PostingList list{posting(3, {1, 2}), posting(9, {0})};
  Bytes bytes = encode(list, {});
  for (uint16_t version : {1, 2}) {
    // The version is the two-byte field at offset 4. Only it changes, so the decoder must read the
    // rest in the same way for both versions.
    store_u16(bytes.data() + 4, version);
    EXPECT_EQ(round_trip(bytes), list);
  }
  // The nearest values on either side of the readable range.
  for (uint16_t version : {0, 3}) {
    store_u16(bytes.data() + 4, version);
    auto r = decode_qpst_stream(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<PostingStreamError::UnsupportedVersion>());
    EXPECT_EQ(r.error().message(), "posting stream version " + std::to_string(version) + " is not readable");
  }
}

TEST(PostingStream, HeaderAndTableRefusals) {
  const PostingList list{posting(3, {1, 2}), posting(9, {0})};
  const Bytes good = encode(list, {});
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    const char* message;
  };
  // Offsets count from the start of the stream. The first table entry begins at 16; within it the
  // posting count is at 20, the doc width at 22 and the position width at 24. With block size 1
  // the message shows 2 and 2: the totals agree, but the block holds more postings than the header
  // allows.
  const Case cases[] = {
      {"magic", 0, 'X', "posting stream magic did not match"},
      {"block size zero", 6, 0, "posting block size was zero"},
      {"doc width 33", 16 + 22, 33, "declared bit width 33 exceeds 32"},
      {"position width 33", 16 + 24, 33, "declared bit width 33 exceeds 32"},
      {"block with no postings", 16 + 20, 0, "header declares 2 postings, blocks describe 0"},
      {"block over the block size", 6, 1, "header declares 2 postings, blocks describe 2"},
      {"posting count", 8, 3, "header declares 3 postings, blocks describe 2"},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    // The block size takes two bytes, so it is written as a whole; the other cases change a single
    // byte.
    if (c.offset == 6 && c.value == 0) {
      store_u16(bytes.data() + 6, 0);
    } else if (c.offset == 6) {
      store_u16(bytes.data() + 6, c.value);
    } else {
      bytes[c.offset] = c.value;
    }
    auto r = decode_qpst_stream(bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(PostingStream, TruncationsSayWhatWasMissing) {
  const PostingList list{posting(3, {1, 2}), posting(9, {0})};
  const Bytes good = encode(list, {});  // 16 + 32 + 1 + 1 + 1
  // Rows 3, +6 take 3 bits each, tfs 2, 1 take 2 bits each and positions 1, +1, 0 take 1 bit each,
  // so each stream fits in one byte.
  ASSERT_EQ(good.size(), 51u);
  auto cut = [&](size_t n) { return decode_qpst_stream(ByteView(good).first(n)); };
  // A cut in the header or table is reported against the total length needed up to that point: 16,
  // then 16 + 32 = 48. The streams are counted from the end of the table instead.
  EXPECT_EQ(cut(10).error().message(), "posting stream truncated: needed 16 bytes, had 10");
  EXPECT_EQ(cut(40).error().message(), "posting stream truncated: needed 48 bytes, had 40");
  // Cut inside the position stream: the three streams need 3 bytes after the table.
  EXPECT_EQ(cut(50).error().message(), "posting stream truncated: needed 3 bytes, had 2");
  Bytes longer = good;
  longer.push_back(0xAA);  // bytes after the position stream are not examined
  EXPECT_EQ(round_trip(longer), list);
}

TEST(PostingStream, BlockAskingForMorePositionsThanItHolds) {
  const PostingList list{posting(3, {1, 2}), posting(9, {0})};
  Bytes bytes = encode(list, {});
  // The tfs still add up to 2 + 1 = 3. Reading the table does not notice the difference; it shows
  // only when the block is decoded, and the numbers in that message are then positions, not bytes.
  store_u32(bytes.data() + 16 + 16, 2);  // position count 3 -> 2
  auto decoded = decode_qpst_stream(bytes);
  ASSERT_TRUE(decoded.ok());
  auto block = decode_qpst_block(*decoded, 0);
  ASSERT_FALSE(block.ok());
  EXPECT_EQ(block.error().message(), "posting stream truncated: needed 3 bytes, had 2");
  // A block index past the end gives an empty list, not an error.
  EXPECT_TRUE(decode_qpst_block(*decoded, 7)->empty());
}

// Position width 0 makes every position 0, so a run of two or more can only
// repeat 0; the block is still decoded whole, and the list check still
// judges the row first, before that repeat is reported.
TEST(PostingStream, ZeroWidthPositionRunsFailInDecodeOrder) {
  // One block of position width 0 holding 6 positions; rows and tfs packed
  // least-significant bit first.
  struct Case {
    const char* name;
    uint16_t postings;
    uint8_t doc_width, tf_width;
    Bytes docs, tfs;
    const char* message;
  };
  // 0x29 is 0b101'001, the tfs 1 and 5 at width 3, which use up the 6 positions. A third tf needs
  // bits 6 to 8 and so a second byte: 0x69 0x00 adds a 1 and asks for 7. Each case also has a run
  // of five zero positions, yet only the last one reports it, which fixes the order of the checks.
  const Case cases[] = {
      // Rows 4, 4 (delta 0); tfs 1, 5.
      {"repeated row", 2, 3, 3, {0x04}, {0x29}, "document ids are not ascending at 4"},
      // Rows 1, 2, 3; tfs 1, 5, 0.
      {"later zero tf", 3, 1, 3, {0x07}, {0x29, 0x00}, "a posting had a zero term frequency"},
      // Rows 1, 2, 3; tfs 1, 5, 1: the third posting's position is missing.
      {"later missing position", 3, 1, 3, {0x07}, {0x69, 0x00}, "posting stream truncated: needed 7 bytes, had 6"},
      // Rows 1, 2; tfs 1, 5.
      {"repeated zero", 2, 1, 3, {0x03}, {0x29}, "positions are not ascending at 0"},
  };
  for (const Case& c : cases) {
    // The last row is given as 3 throughout, though two cases end at rows 4 and 2; the expected
    // messages show that this difference is not what gets reported.
    const Bytes bytes = GoldenBytes()
                            .qpst(2, 64, c.postings, 1)
                            .block(3, 0, 0, 0, 6, c.postings, c.doc_width, c.tf_width, 0, 5, 1)
                            .raw(c.docs)
                            .raw(c.tfs)
                            .bytes();
    // The header and table are consistent in each case, so the refusal has to come from decoding
    // the postings.
    auto decoded = decode_qpst_stream(bytes);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    auto list = decode_qpst_postings(*decoded);
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().message(), c.message) << c.name;
  }
}

TEST(PostingStream, ListValidation) {
  PostingList list{posting(5, {1})};
  // Also checks that the list keeps its one posting, so a refused posting leaves no trace. The
  // empty string returned on unexpected success matches none of the messages.
  auto refuse = [&](LexicalPosting p) {
    auto r = validate_posting_list_input(list, std::move(p));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(list.size(), 1u);
    return r.ok() ? std::string() : r.error().message();
  };
  // An equal row is refused like a smaller one, and the message names the offending row.
  EXPECT_EQ(refuse(posting(5, {2})), "document ids are not ascending at 5");
  EXPECT_EQ(refuse(posting(6, {3, 3})), "positions are not ascending at 3");
  EXPECT_EQ(refuse(posting(6, {})), "a posting had a zero term frequency");
  LexicalPosting zero = posting(6, {1});
  // The posting has one position, so tf 0 is a mismatch too; the zero is reported first.
  zero.tf = 0;
  EXPECT_EQ(refuse(zero), "a posting had a zero term frequency");
  // A tf that is not the number of positions would shift every later
  // posting's positions in a stream.
  LexicalPosting mismatched = posting(6, {1, 2});
  mismatched.tf = 1;
  EXPECT_EQ(refuse(mismatched), "a posting's term frequency 1 differs from its 2 positions");
  EXPECT_TRUE(validate_posting_list_input(list, posting(6, {0, 9})).ok());
}

TEST(PostingStream, BlockMaximaEdges) {
  PostingList list{posting(0, {0}), posting(1, {0, 1, 2}), posting(7, {4})};
  // Block size 0 gives no maxima, where the encoder reports an error for it.
  EXPECT_TRUE(compute_block_maxima(list, 0, {}).empty());
  // Both lengths exceed 16 bits: the smaller, 70000, is stored as 65535. The first block covers
  // rows 0 and 1 with a greatest tf of 3, the second only row 7.
  const std::vector<uint32_t> long_rows{70000, 80000};
  EXPECT_EQ(compute_block_maxima(list, 2, long_rows),
            (std::vector<BlockMaxima>{{3, 65535}, {1, 1}}));  // row 7 has no length: counts as 1
}

TEST(PostingStream, ControlledFormsMatchAndStop) {
  PostingList list;
  for (uint32_t r = 0; r < 500; ++r) list.push_back(posting(r * 3, {r % 5, r % 5 + 2}));
  auto state = create_cancel_state();
  const QueryDeadline deadline = make_undeadlined_context(state);
  const QueryControl control{&deadline, nullptr};
  // One countdown serves all the calls below, before and after the cancel.
  StopCountdown countdown{&control};
  auto maxima = compute_block_maxima_controlled(list, {}, countdown);
  ASSERT_TRUE(maxima.ok());
  auto bytes = encode_qpst_stream_controlled(list, *maxima, countdown);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, encode(list, {}));
  ASSERT_TRUE(decode_qpst_stream_controlled(*bytes, countdown).ok());

  // The deadline was made from this state, so the cancel reaches the countdown that is already in
  // use.
  state->cancel();
  auto stopped = encode_qpst_stream_controlled(list, *maxima, countdown);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), InterruptReason::Cancelled);
  auto decode_stopped = decode_qpst_stream_controlled(*bytes, countdown);
  ASSERT_FALSE(decode_stopped.ok());
  // Decoding can fail for bad bytes as well, so its error carries the interrupt as a field, while
  // the encoder's error is the reason itself.
  EXPECT_EQ(decode_stopped.error().interrupt, InterruptReason::Cancelled);
}

// A list read out flat encodes, plain and controlled, to the bytes and
// maxima of the same list held as postings, and spends the same steps.
TEST(PostingStream, FlatListEncodesAsThePostings) {
  std::mt19937 rng(11);
  // Sizes on both sides of the 64-posting block edge, plus empty, single and several blocks (300
  // is four full ones and 44 more).
  for (const size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{300}}) {
    PostingList list;
    FlatPostingList flat;
    std::vector<uint32_t> lengths;
    uint32_t row = rng() % 9;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint32_t> positions;
      for (uint32_t at = rng() % 4, k = 1 + rng() % 5; k > 0; --k, at += 1 + rng() % 300) positions.push_back(at);
      list.push_back(posting(row, positions));
      flat.push_back(row, static_cast<uint32_t>(positions.size()), positions);
      // Rows ascend, so this only grows the table; rows skipped in between get length 0 and hold
      // no posting.
      lengths.resize(row + 1, 0);
      // Lengths go up to 90000, past the 65535 that a block can store, so the capped value is
      // compared as well.
      lengths[row] = 1 + rng() % 90000;
      row += 1 + rng() % 1000;
    }
    ASSERT_EQ(compute_block_maxima_block64(flat, lengths), compute_block_maxima_block64(list, lengths)) << n;
    const std::vector<BlockMaxima> maxima = compute_block_maxima_block64(list, lengths);
    EXPECT_EQ(encode_qpst_stream_block64(flat, maxima), encode_qpst_stream_block64(list, maxima)) << n;

    const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
    const QueryControl control{&deadline, nullptr};
    // Two countdowns that start alike, so that the steps spent by each form can be compared at the
    // end.
    StopCountdown by_list{&control}, by_flat{&control};
    auto list_maxima = compute_block_maxima_controlled(list, lengths, by_list);
    auto flat_maxima = compute_block_maxima_controlled(flat, lengths, by_flat);
    ASSERT_TRUE(list_maxima.ok() && flat_maxima.ok());
    EXPECT_EQ(*flat_maxima, *list_maxima);
    auto list_bytes = encode_qpst_stream_controlled(list, maxima, by_list);
    auto flat_bytes = encode_qpst_stream_controlled(flat, maxima, by_flat);
    ASSERT_TRUE(list_bytes.ok() && flat_bytes.ok());
    EXPECT_EQ(*flat_bytes, *list_bytes) << n;
    EXPECT_EQ(by_flat.remaining, by_list.remaining) << n;
  }
}

// A stream extended by later postings keeps the full blocks it held and
// gives the bytes of an encode of the whole list; a stream that is not a
// block-64 one, or postings that do not follow it, give none.
TEST(PostingStream, AppendedPostingsGiveTheWholeListsStream) {
  std::mt19937 rng(17);
  struct Case {
    size_t held, more;
  };
  // The pairs cover an empty stream, a last block that is partly filled, exactly filled by the
  // append or already full, and appends of nothing. With 100 held, 64 stay as they are and the
  // other 36 share a block with the first 28 new ones.
  for (const Case c : {Case{0, 0}, Case{0, 5}, Case{1, 1}, Case{63, 1}, Case{64, 0}, Case{64, 1}, Case{65, 63},
                       Case{100, 200}, Case{128, 64}, Case{130, 1}}) {
    PostingList list;
    FlatPostingList more;
    std::vector<uint32_t> lengths;
    uint32_t row = rng() % 5;
    for (size_t i = 0; i < c.held + c.more; ++i) {
      std::vector<uint32_t> positions;
      // Odd postings draw much larger gaps, so added postings can force a wider bit width on a
      // block that the held stream had packed more tightly.
      for (uint32_t at = rng() % 3, k = 1 + rng() % 4; k > 0; --k, at += 1 + rng() % (i % 2 ? 70000 : 9))
        positions.push_back(at);
      list.push_back(posting(row, positions));
      if (i >= c.held) more.push_back(row, static_cast<uint32_t>(positions.size()), positions);
      lengths.resize(row + 1, 0);
      lengths[row] = 1 + rng() % 100000;
      row += 1 + rng() % (i % 3 ? 4 : 5000);
    }
    const PostingList first(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(c.held));
    const Bytes held = encode(first, lengths);
    // The null countdown selects the form that cannot be interrupted. The result has two layers:
    // the outer one for failure, the inner optional for streams that cannot be extended.
    auto appended = append_to_qpst_stream(held, more, lengths, nullptr);
    ASSERT_TRUE(appended.ok() && appended->has_value()) << c.held << " + " << c.more;
    EXPECT_EQ(**appended, encode(list, lengths)) << c.held << " + " << c.more;

    const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
    const QueryControl control{&deadline, nullptr};
    StopCountdown countdown{&control};
    auto controlled = append_to_qpst_stream(held, more, lengths, &countdown);
    ASSERT_TRUE(controlled.ok() && controlled->has_value());
    EXPECT_EQ(**controlled, encode(list, lengths));
  }
  const PostingList two{posting(3, {0}), posting(9, {1, 4})};
  FlatPostingList not_after;
  // Row 9 equals the last held row, so it does not follow it. This is answered with an empty
  // optional, not an error.
  not_after.push_back(9, 1, std::vector<uint32_t>{2});
  auto refused = append_to_qpst_stream(encode(two, {}), not_after, {}, nullptr);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  auto other_block = encode_qpst_stream(two, 1, {}, compute_block_maxima(two, 1, {}));
  ASSERT_TRUE(other_block.ok());
  FlatPostingList after;
  // Row 10 does follow row 9, which leaves the block size of 1 as the only reason for the refusal.
  after.push_back(10, 1, std::vector<uint32_t>{2});
  auto not_block64 = append_to_qpst_stream(*other_block, after, {}, nullptr);
  ASSERT_TRUE(not_block64.ok());
  EXPECT_FALSE(not_block64->has_value());
}

TEST(PostingStream, ZeroBlockSizeEncoderRefused) {
  auto r = encode_qpst_stream({posting(0, {0})}, 0, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<PostingStreamError::ZeroBlockSize>());
}

}  // namespace
}  // namespace qe

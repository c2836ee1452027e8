/*
 * Tests the two steps that make a WAL usable after a crash. check_and_repair_wal_file cuts a torn
 * tail by writing the kept part to a temporary file and renaming it over the log; it returns true
 * if it changed the log, false if it left it alone, and an error when intact frames follow the
 * damage. collect_wal_mutations_after takes retained records in sequence order and yields decoded
 * mutations. It drops incomplete batches and transaction groups, except that a cut group of a
 * committed transaction is an error. The collection tests build their records in memory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/forwarding_file_system.h"
#include "support/recording_file_system.h"
#include "wal/transaction_binding.h"
#include "wal/wal_file_header.h"
#include "wal/wal_image.h"
#include "wal/wal_recovery.h"
#include "wal/wal_scan.h"
#include "wal_test_support.h"

namespace qe {
namespace {

using wal_test::payload_records;
using wal_test::ScratchDir;

Bytes image_of(uint64_t base, const std::vector<WalPayloadRecord>& records) {
  return encode_wal_file_image(base, records).value();
}

void write(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(os_file_system().write_file(path, bytes).ok());
}

Bytes read(const std::string& path) { return os_file_system().read_file(path).value(); }

// ---- tail repair ----

TEST(WalRepair, MissingLogIsNotRepairedAndNothingIsCreated) {
  ScratchDir dir("walr");
  auto repaired = check_and_repair_wal_file(os_file_system(), dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
  ASSERT_TRUE(repaired.ok());
  EXPECT_FALSE(repaired.value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
}

TEST(WalRepair, ATornTailIsCutBackToTheLastWholeFrame) {
  // Four frames of 52 bytes (22 of framing, 30 of payload) after a 40-byte header. kept ends after
  // the third, at 40 + 3 * 52 = 196, so cut 10 leaves a file of 206 bytes.
  const auto records = payload_records(4, 30);
  const Bytes whole = image_of(1, records);
  const Bytes kept = image_of(1, {records.begin(), records.end() - 1});
  struct Case {
    const char* name;
    size_t cut;  // bytes of the last frame left in the file
  };
  for (const Case& c : {Case{"inside the frame header", 10}, Case{"one byte of it", 1},
                        Case{"inside the payload", 20}, Case{"inside the checksum", 51}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("walr");
    write(dir.wal(), Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(kept.size() + c.cut)));
    RecordingFileSystem fs;
    auto repaired = check_and_repair_wal_file(fs, dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
    EXPECT_TRUE(repaired.value());
    EXPECT_EQ(read(dir.wal()), kept);
    // The order protects against a crash in between: the copy is synced before the rename, so the
    // log's name does not come to stand for unwritten data, and the directory sync afterwards
    // makes the rename itself durable. The write is 196 bytes, the kept part only. Reads do not
    // show up in this list.
    EXPECT_EQ(fs.events(), (std::vector<FsEvent>{
                               {FsOp::WriteFile, dir.temp(), {}, {}, kept.size()},
                               {FsOp::SyncFile, dir.temp(), {}, SyncKind::Barrier},
                               {FsOp::Rename, dir.temp(), dir.wal()},
                               {FsOp::SyncDirectory, dir.dir(), {}, SyncKind::Directory},
                           }));
    const WalScan scan = scan_wal_frames(read(dir.wal()));
    EXPECT_EQ(scan.status.end, WalScanEnd::Clean);
    ASSERT_EQ(scan.frames.size(), 3u);
    EXPECT_EQ(scan.frames.back().sequence, 3u);
    // A second open finds nothing to do.
    fs.clear();
    EXPECT_FALSE(check_and_repair_wal_file(fs, dir.dir(), SyncMode::Barrier, SyncMode::Barrier).value());
    EXPECT_TRUE(fs.events().empty());
  }
}

TEST(WalRepair, SyncModeNoneMakesNoSyncCalls) {
  ScratchDir dir("walr");
  // Two frames of 27 bytes, the second short by 3. The repair still happens without the syncs, and
  // the copy keeps the base sequence 7.
  Bytes bytes = image_of(7, payload_records(2, 5));
  bytes.resize(bytes.size() - 3);
  write(dir.wal(), bytes);
  RecordingFileSystem fs;
  EXPECT_TRUE(check_and_repair_wal_file(fs, dir.dir(), SyncMode::None, SyncMode::None).value());
  EXPECT_TRUE(fs.syncs().empty());
  EXPECT_EQ(read(dir.wal()), image_of(7, payload_records(1, 5)));
}

// The bound is on the torn record's framed length: 16 MiB is cut, one byte
// more is left for replay to report.
TEST(WalRepair, TornRecordsAreCutOnlyUpTo16MiB) {
  for (uint64_t framed : {uint64_t{16777216}, uint64_t{16777217}}) {
    SCOPED_TRACE(framed);
    ScratchDir dir("walr");
    std::vector<WalPayloadRecord> records = payload_records(1, 10);
    records.push_back({kWalKindDocument, Bytes(framed - 22, 0x5A)});
    Bytes bytes = image_of(1, records);
    // Tears the frame. In the larger case 16776217 of its bytes are left, below 16 MiB, so a bound
    // on the bytes present instead of the declared length would cut it and fail the test.
    bytes.resize(bytes.size() - 1000);
    write(dir.wal(), bytes);
    auto repaired = check_and_repair_wal_file(os_file_system(), dir.dir(), SyncMode::None, SyncMode::None);
    ASSERT_TRUE(repaired.ok());
    const bool cut = framed == 16777216;
    EXPECT_EQ(repaired.value(), cut);
    EXPECT_EQ(os_file_system().file_len(dir.wal()).value(), cut ? 40u + 32u : bytes.size());
  }
}

TEST(WalRepair, ChecksumFailuresAreNeverRepaired) {
  const Bytes whole = image_of(1, payload_records(3, 30));
  for (size_t frame : {0u, 2u}) {  // a middle frame, and the last frame
    SCOPED_TRACE(frame);
    ScratchDir dir("walr");
    Bytes bytes = whole;
    // Lengths stay true, so the frame is whole and its checksum fails; for the last frame this
    // lands at 40 + 104 + 20 = 164. Even there it is not a torn tail: the bytes are present but
    // wrong, and cutting would hide damage to a record that may have been acknowledged.
    bytes[40 + frame * 52 + 20] ^= 0x01;  // a payload byte
    write(dir.wal(), bytes);
    RecordingFileSystem fs;
    auto repaired = check_and_repair_wal_file(fs, dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
    ASSERT_TRUE(repaired.ok());
    EXPECT_FALSE(repaired.value());
    EXPECT_EQ(read(dir.wal()), bytes);
    EXPECT_TRUE(fs.events().empty());
  }
}

// A length field damaged upward past the end of the file makes a middle frame
// look torn. Intact frames follow it, so cutting there would drop every later
// acknowledged record: the repair refuses and reports the damage.
TEST(WalRepair, ACorruptedMiddleLengthIsRefusedNotCut) {
  const Bytes whole = image_of(1, payload_records(5, 30));
  for (size_t frame : {0u, 1u, 3u}) {
    SCOPED_TRACE(frame);
    ScratchDir dir("walr");
    Bytes bytes = whole;
    // Frame starts are 40, 92 and 196 in a file of 300 bytes. In the last case one intact frame,
    // at 248, is still behind the damage, and that is enough for a refusal.
    const size_t location = 40 + frame * 52;
    store_u32(bytes.data() + location, 0x00100000);  // 1 MiB: inside the repair bound
    write(dir.wal(), bytes);
    // The plain scan gives the same end as for a real torn tail, so the repair has to look past
    // the damage to tell them apart.
    ASSERT_EQ(scan_wal_frames(bytes).status.end, WalScanEnd::BodyTruncated);

    RecordingFileSystem fs;
    auto repaired = check_and_repair_wal_file(fs, dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
    ASSERT_FALSE(repaired.ok());
    EXPECT_EQ(repaired.error().variant(), StoreError::Variant::WalRecovery);
    // The needed size is 1048576 + 22 = 1048598; what it got is the rest of the file from
    // location, 104 bytes for frame 3.
    EXPECT_EQ(repaired.error().message(),
              "WAL recovery stopped at byte " + std::to_string(location) + ": Record { location: " +
                  std::to_string(location) + ", error: WAL payload length 1048576 needs 1048598 framed bytes, got " +
                  std::to_string(bytes.size() - location) + " }");
    EXPECT_EQ(read(dir.wal()), bytes);
    EXPECT_TRUE(fs.events().empty());
  }
}

// Damage to the last frame's length alone is a torn tail in every way that
// can be seen, and is cut as one.
TEST(WalRepair, ADamagedLastLengthWithNothingBehindItIsCut) {
  ScratchDir dir("walr");
  Bytes bytes = image_of(1, payload_records(3, 30));
  // The same damage as in the test above, at 144, but with no frame after it, so the two cases
  // differ only in what follows.
  store_u32(bytes.data() + 40 + 2 * 52, 0x00100000);
  write(dir.wal(), bytes);
  EXPECT_TRUE(check_and_repair_wal_file(os_file_system(), dir.dir(), SyncMode::None, SyncMode::None).value());
  EXPECT_EQ(read(dir.wal()), image_of(1, payload_records(2, 30)));
}

TEST(WalRepair, OtherDamageIsLeftAlone) {
  const Bytes whole = image_of(1, payload_records(3, 30));
  Bytes regression = whole;
  // The sequence lies at offset 4 of the frame, after the u32 length; the third frame's 3 becomes
  // 1.
  store_u64(regression.data() + 40 + 2 * 52 + 4, 1);  // sequence repeats (checksum then fails)
  Bytes bad_header = whole;
  bad_header[0] = 'X';
  for (const Bytes& bytes : {whole, regression, bad_header, Bytes{}}) {
    ScratchDir dir("walr");
    write(dir.wal(), bytes);
    EXPECT_FALSE(check_and_repair_wal_file(os_file_system(), dir.dir(), SyncMode::None, SyncMode::None).value());
    EXPECT_EQ(read(dir.wal()), bytes);
  }
}

// A new log's first append cut short inside the header: nothing was
// acknowledged, and the log is cut to empty so that the store opens again.
// Bytes that are not the start of a new log's header are damage.
TEST(WalRepair, APartOfANewLogsHeaderIsCutToEmpty) {
  const auto header = encode_wal_file_header(1);
  // 39 is one byte short of a whole header; with all 40 the log would be valid and hold no
  // records.
  for (size_t cut : {size_t{1}, size_t{20}, size_t{39}}) {
    SCOPED_TRACE(cut);
    ScratchDir dir("walr");
    write(dir.wal(), Bytes(header.begin(), header.begin() + static_cast<ptrdiff_t>(cut)));
    auto repaired = check_and_repair_wal_file(os_file_system(), dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
    EXPECT_TRUE(repaired.value());
    EXPECT_EQ(read(dir.wal()), Bytes{});
    EXPECT_FALSE(std::filesystem::exists(dir.temp()));
  }
  Bytes foreign(header.begin(), header.begin() + 20);
  // Twenty bytes is a length that was cut above; one flipped bit makes them no prefix of the
  // header for base 1, and the file is left as it is.
  foreign[3] ^= 1;
  ScratchDir dir("walr");
  write(dir.wal(), foreign);
  EXPECT_FALSE(check_and_repair_wal_file(os_file_system(), dir.dir(), SyncMode::None, SyncMode::None).value());
  EXPECT_EQ(read(dir.wal()), foreign);
}

TEST(WalRepair, IoFailuresNameTheFile) {
  Bytes bytes = image_of(1, payload_records(2, 30));
  bytes.resize(bytes.size() - 5);
  struct Case {
    FsOp op;
    bool temp;  // the error names the temporary file, else wal.qe or the directory
  };
  // Write and sync act on the temporary file and name it; a failed rename names the log it was to
  // replace.
  for (const Case& c : {Case{FsOp::WriteFile, true}, Case{FsOp::SyncFile, true}, Case{FsOp::Rename, false}}) {
    ScratchDir dir("walr");
    write(dir.wal(), bytes);
    RecordingFileSystem fs;
    fs.fail_next(c.op);
    auto repaired = check_and_repair_wal_file(fs, dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
    ASSERT_FALSE(repaired.ok());
    EXPECT_EQ(repaired.error().variant(), StoreError::Variant::Io);
    EXPECT_EQ(repaired.error().as<StoreError::Io>()->path, c.temp ? dir.temp() : dir.wal());
    EXPECT_EQ(repaired.error().message(),
              "store I/O " + repaired.error().as<StoreError::Io>()->path + ": " + IoError::from_errno(EIO).message());
    EXPECT_EQ(read(dir.wal()), bytes);  // the log is untouched before the rename
  }
}

// Writes the first half of a file, then fails with `errnum`: a disk that
// ran full in the middle of the copy.
class HalfWritingFileSystem final : public ForwardingFileSystem {
 public:
  explicit HalfWritingFileSystem(int errnum) : errnum_(errnum) {}
  std::vector<std::pair<std::string, uint64_t>> truncations;
  Result<void, IoError> write_file(std::string_view p, ByteView b) override {
    (void)in.write_file(p, b.first(b.size() / 2));
    return Err(IoError::from_errno(errnum_));
  }
  Result<void, IoError> truncate_file(std::string_view p, uint64_t l) override {
    truncations.emplace_back(std::string(p), l);
    return in.truncate_file(p, l);
  }

 private:
  int errnum_;
};

TEST(WalRepair, ACopyThatFailsRemovesItsTemporaryAndForLackOfRoomCutsInPlace) {
  const auto records = payload_records(3, 30);
  const Bytes kept = image_of(1, {records.begin(), records.end() - 1});
  Bytes torn = image_of(1, records);
  torn.resize(torn.size() - 5);
  // A full disk and too many open files stop the copy but say nothing against the log, so the
  // repair cuts it in place, which needs no second copy. EIO is treated as a real fault: the error
  // is returned and the torn log stays.
  for (const int errnum : {ENOSPC, EMFILE, EIO}) {
    SCOPED_TRACE(os_error_text(errnum));
    ScratchDir dir("walr");
    write(dir.wal(), torn);
    HalfWritingFileSystem fs(errnum);
    auto repaired = check_and_repair_wal_file(fs, dir.dir(), SyncMode::Barrier, SyncMode::Barrier);
    // Half of the copy was written in each case, and a leftover would take up room on a disk that
    // may be full.
    EXPECT_FALSE(std::filesystem::exists(dir.temp()));
    if (errnum == EIO) {
      ASSERT_FALSE(repaired.ok());
      EXPECT_EQ(repaired.error().as<StoreError::Io>()->path, dir.temp());
      EXPECT_EQ(read(dir.wal()), torn);
      EXPECT_TRUE(fs.truncations.empty());
    } else {
      ASSERT_TRUE(repaired.ok()) << repaired.error().message();
      EXPECT_TRUE(repaired.value());
      EXPECT_EQ(read(dir.wal()), kept);
      // One call, on the log itself, to 40 + 2 * 52 = 144 bytes.
      EXPECT_EQ(fs.truncations, (std::vector<std::pair<std::string, uint64_t>>{{dir.wal(), kept.size()}}));
    }
  }
}

// ---- collection ----

RetainedWalRecord retained(uint64_t seq, uint16_t kind, const Bytes& payload) {
  Bytes frame;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(encode_wal_frame(payload, seq, kind, frame).ok());
  // Taken before the move: the braces below evaluate left to right, so frame.size() inside them
  // would be read after the frame was moved from.
  const uint64_t size = frame.size();
  return RetainedWalRecord{std::make_shared<const Bytes>(std::move(frame)), seq, 0, size, kind};
}

// The id byte also goes into the revision and second coordinate, so a mix-up of documents shows
// when whole records are compared.
DocumentRecord doc(uint8_t id) {
  DocumentRecord d;
  d.id[0] = id;
  d.revision = id;
  d.vector = {1.0f, static_cast<float>(id)};
  return d;
}

Bytes doc_payload(uint8_t id) { return encode_wal_document_payload(doc(id)).value(); }

// Batch member i of n for document `id`.
Bytes member_payload(uint32_t index, uint32_t count, uint8_t id) {
  Bytes out;
  append_u32(out, index);
  append_u32(out, count);
  append_bytes(out, doc_payload(id));
  return out;
}

std::vector<uint64_t> sequences(const std::vector<SequencedWalMutation>& out) {
  std::vector<uint64_t> s;
  for (const auto& m : out) s.push_back(m.seq);
  return s;
}

Result<std::vector<SequencedWalMutation>, StoreError> collect(const std::vector<RetainedWalRecord>& records,
                                                              uint64_t after = 0,
                                                              const CommittedTransactions& committed = {}) {
  return collect_wal_mutations_after(records, after, committed);
}

TEST(WalCollect, CompleteBatchesApplyTogetherAndInterruptedOnesAreDropped) {
  // Members 0, 1, 2 of 3.
  auto out = collect({retained(1, 8, member_payload(0, 3, 1)), retained(2, 8, member_payload(1, 3, 2)),
                      retained(3, 8, member_payload(2, 3, 3))});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(sequences(out.value()), (std::vector<uint64_t>{1, 2, 3}));
  for (const auto& m : out.value()) EXPECT_EQ(m.kind, 8);
  EXPECT_EQ(std::get<WalBatchMember>(out.value()[1].mutation).document, doc(2));

  // Members 0 and 1 of 3, then a plain document: only the document.
  out = collect({retained(1, 8, member_payload(0, 3, 1)), retained(2, 8, member_payload(1, 3, 2)),
                 retained(3, 7, doc_payload(9))});
  ASSERT_TRUE(out.ok());
  // A record of another kind ends the open batch; its two members vanish without an error.
  ASSERT_EQ(sequences(out.value()), (std::vector<uint64_t>{3}));
  EXPECT_EQ(std::get<WalUpsert>(out.value()[0].mutation).document, doc(9));

  // A batch cut off by the end of the log is dropped; a new member 0 restarts.
  out = collect({retained(1, 8, member_payload(0, 2, 1)), retained(2, 8, member_payload(0, 2, 2)),
                 retained(3, 8, member_payload(1, 2, 3)), retained(4, 8, member_payload(0, 2, 4))});
  ASSERT_TRUE(out.ok());
  // Sequence 1 is given up when 2 starts again at member 0; 2 and 3 complete a batch; 4 is cut by
  // the end.
  EXPECT_EQ(sequences(out.value()), (std::vector<uint64_t>{2, 3}));
}

TEST(WalCollect, AMemberThatContinuesNothingFails) {
  // In turn: no member 0 before it, a count that differs from the open batch (3 against 2), and a
  // skipped index (0, then 2). Unlike a batch cut short, these are errors and not dropped.
  const std::vector<std::vector<RetainedWalRecord>> cases = {
      {retained(5, 8, member_payload(1, 3, 1))},
      {retained(4, 8, member_payload(0, 2, 1)), retained(5, 8, member_payload(1, 3, 1))},
      {retained(4, 8, member_payload(0, 3, 1)), retained(5, 8, member_payload(2, 3, 1))},
  };
  for (const auto& records : cases) {
    auto out = collect(records);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().variant(), StoreError::Variant::WalMutation);
    const WalBatchMember m =
        std::get<WalBatchMember>(decode_wal_mutation_payload(8, decode_retained_wal_record(records.back())
                                                                    .value()
                                                                    .payload)
                                     .value());
    EXPECT_EQ(out.error().message(), "WAL sequence 5 operation 8 payload: WAL batch member " +
                                         std::to_string(m.index) + " of " + std::to_string(m.count) +
                                         " continues no earlier member");
  }
}

TEST(WalCollect, RecordsAtOrBelowTheStartAreSkippedUndecoded) {
  RetainedWalRecord broken = retained(2, 7, doc_payload(2));
  broken.end = 1000;  // would fail if it were decoded
  // With after = 2 the first wanted sequence is 3. Skipping goes by the record's own sequence
  // field, without opening the frame.
  auto out = collect({retained(1, 7, doc_payload(1)), broken, retained(3, 2, encode_wal_delete_payload({DocId{}}).value())}, 2);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(sequences(out.value()), (std::vector<uint64_t>{3}));
  EXPECT_EQ(out.value()[0].kind, 2);
  EXPECT_TRUE(std::holds_alternative<WalDelete>(out.value()[0].mutation));
}

TEST(WalCollect, RecordAndPayloadFailuresNameTheSequence) {
  RetainedWalRecord out_of_range = retained(3, 7, doc_payload(1));
  const uint64_t size = out_of_range.bytes->size();
  out_of_range.end = size + 1;
  RetainedWalRecord damaged = retained(4, 7, doc_payload(1));
  // The buffer is shared and const, so the damage goes into a copy that replaces it; byte 20 lies
  // in the payload and upsets the checksum.
  Bytes copy = *damaged.bytes;
  copy[20] ^= 0xFF;
  damaged.bytes = std::make_shared<const Bytes>(copy);
  // Version 1, flags 0, count 0, written by hand because encode_wal_delete_payload refuses an
  // empty list. Its frame is intact, so the message speaks of the payload and not of the retained
  // record.
  Bytes empty_delete = {1, 0, 0, 0, 0, 0, 0, 0};

  auto out = collect({out_of_range});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().variant(), StoreError::Variant::WalRecord);
  EXPECT_EQ(out.error().message(), "WAL sequence 3 retained record: visible WAL encoded range 0.." +
                                       std::to_string(size + 1) + " exceeds " + std::to_string(size) + " bytes");
  out = collect({damaged});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().variant(), StoreError::Variant::WalRecord);
  EXPECT_EQ(out.error().message().rfind("WAL sequence 4 retained record: visible WAL record: WAL checksum expected 0x", 0), 0u)
      << out.error().message();
  out = collect({retained(6, 2, empty_delete)});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "WAL sequence 6 operation 2 payload: WAL delete document list is empty");
  out = collect({retained(7, 12, doc_payload(1))});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "WAL sequence 7 operation 12 payload: WAL mutation operation 12 is unknown");
}

TransactionBinding binding(uint64_t first, uint64_t last, unsigned __int128 id = 77) {
  TransactionBinding b;
  b.transaction_id = id;
  b.participant_identity = 5;
  b.first_prepared_sequence = first;
  b.last_prepared_sequence = last;
  b.staged_manifest_digest = 0x1234;
  b.staged_manifest_generation = 3;
  return b;
}

RetainedWalRecord bound(uint64_t seq, const TransactionBinding& b, uint32_t index, uint8_t id) {
  // The count follows from the span, so 10 to 11 gives 2, while seq is passed separately and can
  // be out of place: a member belongs at first + index.
  const uint32_t count = static_cast<uint32_t>(b.last_prepared_sequence - b.first_prepared_sequence + 1);
  return retained(seq, 9, encode_bound_wal_record(b, index, count, 7, doc_payload(id)).value());
}

TEST(WalCollect, TransactionGroupsApplyOnlyWhenCommittedAndComplete) {
  const TransactionBinding b = binding(10, 11);
  // Plain records at 9 and 12 enclose the group, so the test sees that skipping the group leaves
  // its neighbours in place.
  const std::vector<RetainedWalRecord> group = {retained(9, 7, doc_payload(1)), bound(10, b, 0, 2),
                                                bound(11, b, 1, 3), retained(12, 7, doc_payload(4))};
  const std::string invalid = "invalid transaction binding";

  // The committed map goes from transaction id to binding. The id alone is not enough: the whole
  // binding has to match, as the first failure below shows.
  auto out = collect(group, 0, {{77, b}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(sequences(out.value()), (std::vector<uint64_t>{9, 10, 11, 12}));
  EXPECT_EQ(out.value()[1].kind, 7);  // the inner kind
  EXPECT_EQ(std::get<WalUpsert>(out.value()[2].mutation).document, doc(3));

  // Not committed: validated, then skipped.
  out = collect(group);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(sequences(out.value()), (std::vector<uint64_t>{9, 12}));

  struct Failure {
    const char* name;
    std::vector<RetainedWalRecord> records;
    CommittedTransactions committed;
    std::string message;
  };
  TransactionBinding other = b;
  other.staged_manifest_digest = 0x9999;
  TransactionBinding invalid_committed = b;
  invalid_committed.participant_identity = 0;
  // The sequence in a message is the record where the fault shows: 11 when a plain record cuts the
  // group of 10 and 11, but 10, the last member seen, when the log ends. Wrong place: member 0 of
  // a group starting at 10 is found at 12. Restarted: 11 is member 0 of another span under the
  // same id while member 1 was due. Rows with an empty map fail too, so uncommitted groups are
  // checked before they are skipped.
  const Failure failures[] = {
      {"committed with another binding", group, {{77, other}}, "WAL sequence 10 operation 9 payload: " + invalid},
      {"committed binding invalid", group, {{77, invalid_committed}}, "WAL sequence 10 operation 9 payload: " + invalid},
      {"committed group cut by a plain record",
       {bound(10, b, 0, 2), retained(11, 7, doc_payload(3))}, {{77, b}},
       "WAL sequence 11 operation 7 payload: " + invalid},
      {"committed group cut by the end of the log", {bound(10, b, 0, 2)}, {{77, b}},
       "WAL sequence 10 operation 9 payload: " + invalid},
      {"a member at the wrong sequence", {bound(12, b, 0, 2)}, {}, "WAL sequence 12 operation 9 payload: " + invalid},
      {"a member continuing nothing", {bound(11, b, 1, 2)}, {}, "WAL sequence 11 operation 9 payload: " + invalid},
      {"members with different bindings",
       {bound(10, b, 0, 2), bound(11, [&] { auto c = b; c.staged_manifest_generation = 4; return c; }(), 1, 3)},
       {}, "WAL sequence 11 operation 9 payload: " + invalid},
      {"a committed group restarted", {bound(10, b, 0, 2), bound(11, binding(11, 12), 0, 3)}, {{77, b}},
       "WAL sequence 11 operation 9 payload: " + invalid},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto failed = collect(f.records, 0, f.committed);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().variant(), StoreError::Variant::WalMutation);
    EXPECT_EQ(failed.error().message(), f.message);
  }

  // An uncommitted group cut off (by a plain record or the end) is dropped.
  out = collect({bound(10, b, 0, 2), retained(11, 7, doc_payload(3)), bound(12, binding(12, 13, 8), 0, 4)});
  // The group at 10 loses its second member to the plain record, and the one at 12, under id 8, to
  // the end of the log. Among the failures above the same cuts are errors because id 77 was
  // committed there.
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(sequences(out.value()), (std::vector<uint64_t>{11}));
}

TEST(WalCollect, ABindingSpanningTooManySequencesIsInvalid) {
  // The count last - first + 1 is 2^32 here and 4294967295 below. Records hold it in 32 bits, so
  // the larger span cannot be numbered.
  TransactionBinding b = binding(1, 1 + 4294967295ull);
  EXPECT_FALSE(is_valid_transaction_binding(b));
  b.last_prepared_sequence = 1 + 4294967294ull;
  EXPECT_TRUE(is_valid_transaction_binding(b));
}

}  // namespace
}  // namespace qe

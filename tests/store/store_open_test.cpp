/*
 * Opens real stores in temporary directories and checks what open_store accepts, refuses, writes
 * and syncs. Most tests prepare a state on disk, open it with chosen options, and compare the
 * status, the message and the files left behind. Opens go through a shared recording file system,
 * while manifests are read and planted through the plain one, so that this does not mix with the
 * recorded events. Many tests open the same path several times and depend on the earlier store
 * being destroyed first, since its locks live as long as it does or until it is closed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "manifest/manifest_file.h"
#include "store/store.h"
#include "store_error_status.h"
#include "support/recording_file_system.h"
#include "wal/wal_file_header.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

std::string hex16(uint64_t v) {
  // Sixteen digits and the terminating zero; the value is zero-padded, so 255 becomes
  // 00000000000000ff, the form used in the epoch messages.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

ColumnDefinition column(std::string name, uint32_t id, ColumnType type, bool nullable) {
  return ColumnDefinition{std::move(name), id, type, nullable};
}

// The columns must form a valid schema, because the value is taken even after the expectation has
// recorded a failure.
Schema schema_of(std::vector<ColumnDefinition> columns) {
  auto s = validate_column_definitions(std::move(columns));
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

class StoreOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-store-open-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The store directory itself is not created here, so a first writable open has to make it, and
    // tests that plant files create it themselves.
    path_ = root_ + "/store";
    // One recorder serves all opens of a test, so its events pile up until clear() is called.
    fs_ = std::make_shared<RecordingFileSystem>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Default options already ask for write access; read_only() differs only in the access mode.
  OpenOptions writable() const { return OpenOptions{}; }
  OpenOptions read_only() const {
    OpenOptions o;
    o.access_mode = AccessMode::ReadOnly;
    return o;
  }
  // An empty path stands for path_, which lets most tests leave it out.
  Result<std::unique_ptr<Store>, StoreError> open(OpenOptions options, std::string path = {}) {
    return open_store(path.empty() ? path_ : path, std::move(options), fs_, create_system_clock());
  }
  // Returns null after recording a failure, since a helper that returns a value cannot use ASSERT;
  // a test can then stop with ASSERT_TRUE on the pointer.
  std::unique_ptr<Store> open_ok(OpenOptions options) {
    auto opened = open(std::move(options));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  // Goes through the same mapping from store errors to QE_ status codes that the library provides,
  // so the tests pin that mapping as well.
  static uint32_t status_of(const Result<std::unique_ptr<Store>, StoreError>& r) {
    return r.ok() ? QE_OK : map_store_error_to_status(r.error()).status();
  }
  Manifest read_manifest() {
    auto m = read_manifest_file(os_file_system(), path_ + "/manifest.qe", UINT64_MAX);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : Manifest{};
  }

  std::string root_;
  std::string path_;
  std::shared_ptr<RecordingFileSystem> fs_;
};

TEST_F(StoreOpenTest, DurabilityModeTwoIsRefusedBeforeTheDirectoryIsTouched) {
  OpenOptions o = writable();
  o.durability_mode = 2;
  // Two missing levels are used so that even a partly created path would show up as "a".
  auto r = open(o, root_ + "/a/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "attached durability mode is not yet supported");
  EXPECT_EQ(status_of(r), QE_ERR_UNSUPPORTED);
  EXPECT_TRUE(fs_->events().empty());
  EXPECT_FALSE(fs::exists(root_ + "/a"));
}

TEST_F(StoreOpenTest, SyncModeTableThroughEveryWriteOfTheOpen) {
  struct Case {
    uint8_t durability, tier;
    // Durability 0 ignores the tier, so tier 2 still syncs nothing. With durability 1 the tier
    // decides: 0 gives no sync, 1 a barrier, 2 a full sync.
    std::optional<SyncKind> file_sync;  // none: no sync call at all
  } cases[] = {{0, 0, {}}, {0, 2, {}}, {1, 0, {}}, {1, 1, SyncKind::Barrier}, {1, 2, SyncKind::Full}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "durability " << int(c.durability) << " tier " << int(c.tier));
    // Each case gets its own directory, s0 to s4, because the first half of the check needs a
    // store that does not exist yet.
    const std::string path = root_ + "/s" + std::to_string(n++);
    fs_->clear();
    OpenOptions o = writable();
    o.durability_mode = c.durability;
    o.commit_tier = c.tier;
    o.requested_schema = schema_of({column("a", 1, ColumnType::U64, true)});
    {
      // The inner scope destroys the store before the reopen below, which could not get the writer
      // lock otherwise.
      auto store = open(o, path);  // a new store with a schema writes its first manifest
      ASSERT_TRUE(store.ok()) << store.error().message();
      EXPECT_EQ(store.value()->file_sync, c.file_sync ? (*c.file_sync == SyncKind::Full ? SyncMode::Full
                                                                                         : SyncMode::Barrier)
                                                      : SyncMode::None);
    }
    auto syncs = fs_->syncs();
    if (!c.file_sync) {
      EXPECT_TRUE(syncs.empty());
    } else {
      // The new directory's name first, in its parent; then the manifest.
      ASSERT_GE(syncs.size(), 2u);
      // The entry of a new directory lives in its parent, so without this sync a crash could lose
      // the whole store directory.
      EXPECT_EQ(syncs[0], (SyncCall{SyncKind::Directory, root_}));
      // The file's contents are synced under the temporary name before the directory is synced;
      // the other order could leave a durable name with incomplete contents.
      EXPECT_EQ(syncs[1], (SyncCall{*c.file_sync, path + "/.manifest.qe.tmp"}));
      // Only the last sync is pinned here, so further ones may come in between; as it differs from
      // the second, there must be at least three in all.
      EXPECT_EQ(syncs.back(), (SyncCall{SyncKind::Directory, path}));
    }
    // Reopening the existing store syncs the directory after replay exactly
    // when the mode syncs at all.
    fs_->clear();
    // Without a requested schema the reopen has no reason to write a manifest, so a single
    // directory sync is all that may be recorded.
    o.requested_schema.reset();
    ASSERT_TRUE(open(o, path).ok());
    syncs = fs_->syncs();
    if (!c.file_sync)
      EXPECT_TRUE(syncs.empty());
    else
      EXPECT_EQ(syncs, (std::vector<SyncCall>{{SyncKind::Directory, path}}));
  }
}

TEST_F(StoreOpenTest, DirectoryChecks) {
  // Missing: read-only fails with Io, writable creates it with its parents.
  auto missing = open(read_only(), root_ + "/x/y");
  // Nothing may be created by the failed read-only open; the writable open of the same path then
  // starts from a missing directory.
  EXPECT_EQ(status_of(missing), QE_ERR_IO);
  EXPECT_EQ(missing.error().variant(), StoreError::Variant::Io);
  ASSERT_TRUE(open(writable(), root_ + "/x/y").ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y"));

  // A regular file: a read-only open looks at it and says so; a writable
  // open fails first in creating the directory, with the I/O error.
  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";
  auto looked_at = open(read_only(), file);
  EXPECT_EQ(status_of(looked_at), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(looked_at.error().message(), "store path is not a directory: " + file);
  auto created = open(writable(), file);
  EXPECT_EQ(status_of(created), QE_ERR_IO);
  EXPECT_EQ(created.error().variant(), StoreError::Variant::Io);
  // Only the prefix is compared, because the rest of the message is the system's error text.
  EXPECT_EQ(created.error().message().rfind("store I/O " + file + ": ", 0), 0u) << created.error().message();

  // A path on a read-only file system.
  EXPECT_EQ(status_of(open(writable(), "/proc/qe-store-open-test/store")), QE_ERR_IO);

  // A directory holding native graph files.
  fs::create_directory(root_ + "/graph");
  std::ofstream(root_ + "/graph/graph-wal-1.qe") << "";
  auto graph = open(writable(), root_ + "/graph");
  EXPECT_EQ(status_of(graph), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(graph.error().variant(), StoreError::Variant::NativeGraphDirectory);
  // The refusal has to come before locking, or the open would leave a lock file in a directory
  // that belongs to another format.
  EXPECT_FALSE(fs::exists(root_ + "/graph/writer.lock"));
}

TEST_F(StoreOpenTest, OneWriterPerDirectoryAndSharedReaders) {
  auto first = open_ok(writable());
  ASSERT_TRUE(first);
  auto second = open(writable());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(status_of(second), QE_ERR_STORE_BUSY);
  EXPECT_EQ(second.error().message(), "store already has a writer: " + path_ + "/writer.lock");
  // The refused second open must not disturb the first store's hold or state.
  EXPECT_TRUE(first->check_open().ok());

  // Readers share ".qe-readers.lock" with the writer.
  auto reader = open_ok(read_only());
  // The writer also holds the readers lock in shared mode, so one writer and one reader make 2.
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 2u);
  EXPECT_EQ(reader->writer_lock, nullptr);
  EXPECT_EQ(reader->wal_writer, nullptr);

  // Closing releases both locks while the object still exists; later calls see Closed, and a
  // second close succeeds without effect.
  ASSERT_TRUE(first->close_store().ok());
  EXPECT_EQ(first->check_open().error().variant(), StoreError::Variant::Closed);
  EXPECT_TRUE(first->close_store().ok());
  // The one remaining holder is the reader, which does not keep a new writer out.
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 1u);
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Writer), 0u);
  EXPECT_TRUE(open(writable()).ok());
  reader.reset();
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 0u);
}

TEST_F(StoreOpenTest, FailedOpenHoldsNoLock) {
  ASSERT_TRUE(open(writable()).ok());
  // Fails at the epoch decision, after both locks were taken.
  OpenOptions o = writable();
  o.declared_epoch = make_fixed_epoch_identity("m", 4, 0);
  // The open is read-only on purpose: this store has no manifest yet, so a writable open could
  // adopt the declaration and succeed.
  OpenOptions ro = read_only();
  ro.declared_epoch = o.declared_epoch;
  EXPECT_EQ(status_of(open(ro)), QE_ERR_EPOCH_UNSTAMPED);
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 0u);
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Writer), 0u);
  EXPECT_TRUE(open(writable()).ok());
}

TEST_F(StoreOpenTest, EpochDecisionTable) {
  const DeclaredEpoch declared = make_fixed_epoch_identity("model.a", 8, 1);
  // Differs from the first declaration in the model name alone, which is enough to change the
  // embedding half of the identity.
  const DeclaredEpoch other = make_fixed_epoch_identity("model.b", 8, 1);
  const EpochIdentity id = epoch_identity_of_declaration(declared);

  // A new read-only store cannot adopt a declaration.
  fs::create_directory(path_);
  OpenOptions ro = read_only();
  ro.declared_epoch = declared;
  EXPECT_EQ(status_of(open(ro)), QE_ERR_EPOCH_UNSTAMPED);

  // A new writable store without declaration and schema writes no manifest.
  ASSERT_TRUE(open(writable()).ok());
  EXPECT_FALSE(fs::exists(path_ + "/manifest.qe"));

  // With a declaration it writes a manifest of generation 0 stamped with it.
  OpenOptions w = writable();
  w.declared_epoch = declared;
  {
    auto store = open_ok(w);
    ASSERT_TRUE(store);
    EXPECT_EQ(read_stamped_epoch_identity(*store), id);
  }
  Manifest m = read_manifest();
  EXPECT_EQ(m.generation, 0u);
  // The stamp appears twice in the manifest: as the published alias and as the identity of its
  // single epoch.
  EXPECT_EQ(m.published_alias, id);
  ASSERT_EQ(m.epochs.size(), 1u);
  EXPECT_EQ(m.epochs[0].identity, id);

  // The same declaration opens; none is refused; another is a mismatch
  // reported before any lock file is touched.
  EXPECT_TRUE(open(w).ok());
  // Leaving out the declaration on a stamped store has its own status, separate from declaring the
  // wrong one.
  EXPECT_EQ(status_of(open(writable())), QE_ERR_EPOCH_UNDECLARED);
  OpenOptions wrong = writable();
  wrong.declared_epoch = other;
  // Earlier writable opens left this file behind; removing it makes its absence after the refusal
  // prove that locking was not reached.
  fs::remove(path_ + "/writer.lock");
  auto mismatch = open(wrong);
  EXPECT_EQ(status_of(mismatch), QE_ERR_EPOCH_MISMATCH);
  EXPECT_EQ(mismatch.error().message(),
            "embedding epoch differs: expected " + hex16(id.embedding) + ", declared " +
                hex16(epoch_identity_of_declaration(other).embedding));
  EXPECT_FALSE(fs::exists(path_ + "/writer.lock"));

  // Inspection adopts the stored epoch.
  auto inspect = open(make_inspection_open_options());
  ASSERT_TRUE(inspect.ok()) << inspect.error().message();
  EXPECT_EQ(read_stamped_epoch_identity(*inspect.value()), id);

  // The tokenizer half: the declaration matches, the analyzer does not.
  OpenOptions tokenizer = w;
  tokenizer.tokenizer = builtin_tokenizer_config(1);
  auto half = open(tokenizer);
  // The embedding half agrees, so the error must name the tokenizer half, with the fingerprint of
  // the configured analyzer as the declared value.
  EXPECT_EQ(status_of(half), QE_ERR_EPOCH_MISMATCH);
  EXPECT_EQ(half.error().message(),
            "tokenizer epoch differs: expected " + hex16(id.tokenizer) + ", declared " +
                hex16(compute_tokenizer_fingerprint(builtin_tokenizer_config(1))));
}

TEST_F(StoreOpenTest, DeclarationOnAnUnstampedExistingStore) {
  OpenOptions w = writable();
  // Requesting a schema without a declaration makes the open write a manifest that carries no
  // epoch. From then on a declaration is refused, unlike in a store that has no manifest.
  w.requested_schema = schema_of({column("a", 1, ColumnType::U64, true)});
  ASSERT_TRUE(open(w).ok());
  ASSERT_TRUE(fs::exists(path_ + "/manifest.qe"));
  for (bool read_only_open : {false, true}) {
    OpenOptions o = read_only_open ? read_only() : writable();
    o.declared_epoch = make_fixed_epoch_identity("m", 4, 0);
    auto r = open(o);
    EXPECT_EQ(status_of(r), QE_ERR_EPOCH_UNSTAMPED);
    EXPECT_EQ(r.error().message(), "store manifest predates epoch identity and cannot adopt a declaration");
  }
  auto inspect = open(make_inspection_open_options());
  ASSERT_TRUE(inspect.ok());
  // Inspection opens the store without a declaration and reports the missing stamp as nullopt, not
  // as an error.
  EXPECT_EQ(read_stamped_epoch_identity(*inspect.value()), std::nullopt);
}

TEST_F(StoreOpenTest, SchemaReconciliation) {
  const Schema stored = schema_of({column("a", 1, ColumnType::U64, false)});
  OpenOptions w = writable();
  w.requested_schema = stored;
  ASSERT_TRUE(open(w).ok());
  EXPECT_EQ(read_manifest().generation, 0u);

  // The same schema changes nothing.
  {
    // Reopening with an identical schema must not rewrite the manifest, which the unchanged
    // generation 0 confirms.
    auto store = open_ok(w);
    EXPECT_FALSE(store->schema_changed_at_open);
    EXPECT_EQ(store->schema, stored);
  }
  EXPECT_EQ(read_manifest().generation, 0u);

  // An added nullable column: read-only refuses, writable persists it.
  const Schema added = schema_of({column("a", 1, ColumnType::U64, false), column("b", 2, ColumnType::RawString, true)});
  OpenOptions ro = read_only();
  ro.requested_schema = added;
  auto refused = open(ro);
  // The message names only the added column 'b', since 'a' is the same in both schemas.
  EXPECT_EQ(status_of(refused), QE_ERR_SCHEMA_MISMATCH);
  EXPECT_EQ(refused.error().message(),
            "declared store schema adds attributes that a read-only open cannot persist: 'b' (id 2)");
  w.requested_schema = added;
  {
    auto store = open_ok(w);
    EXPECT_TRUE(store->schema_changed_at_open);
    EXPECT_EQ(store->schema, added);
    // The open itself publishes the new schema, moving the generation from 0 to 1 before any write
    // to the store.
    EXPECT_EQ(store->generation_at_open, 1u);
  }
  Manifest m = read_manifest();
  EXPECT_EQ(m.generation, 1u);
  EXPECT_EQ(m.schema, added);

  // A stored column with another type is refused for every kind of open.
  const Schema changed = schema_of({column("a", 1, ColumnType::I64, false), column("b", 2, ColumnType::RawString, true)});
  for (bool read_only_open : {false, true}) {
    OpenOptions o = read_only_open ? read_only() : writable();
    o.requested_schema = changed;
    auto r = open(o);
    EXPECT_EQ(status_of(r), QE_ERR_SCHEMA_MISMATCH);
    EXPECT_EQ(r.error().message(),
              "declared store schema does not match the persisted schema: attribute 'a' (id 1, U64, not nullable) "
              "is declared as 'a' (id 1, I64, not nullable); persisted attributes cannot change");
  }
}

TEST_F(StoreOpenTest, TornLogTailIsRepairedOnlyByAWriter) {
  ASSERT_TRUE(open(writable()).ok());
  const auto header = encode_wal_file_header(1);
  {
    // Opening for output truncates the file, so the log holds exactly one valid header and the
    // three stray bytes.
    std::ofstream wal(path_ + "/wal.qe", std::ios::binary);
    wal.write(reinterpret_cast<const char*>(header.data()), header.size());
    wal.write("\x01\x02\x03", 3);  // a frame header cut short
  }
  auto ro = open(read_only());
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().variant(), StoreError::Variant::WalRecovery);
  EXPECT_EQ(status_of(ro), QE_ERR_CORRUPT);
  // The size is unchanged, which shows that the failed read-only open reported the torn tail
  // without cutting it off.
  EXPECT_EQ(fs::file_size(path_ + "/wal.qe"), header.size() + 3);

  auto store = open_ok(writable());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->log_repaired_at_open);
  // The repair drops only the incomplete frame and keeps the header, so the file shrinks by
  // exactly three bytes.
  EXPECT_EQ(fs::file_size(path_ + "/wal.qe"), header.size());
  store.reset();
  // The open that failed before now succeeds, because the repair was made in the file and not just
  // in the writer's memory.
  EXPECT_TRUE(open(read_only()).ok());
}

TEST_F(StoreOpenTest, NonWritersNeverCarryOutAPendingPurge) {
  ASSERT_TRUE(open(writable()).ok());
  std::ofstream(path_ + "/purge.qe") << "intent";
  for (OpenOptions o : {read_only(), make_inspection_open_options()}) {
    auto r = open(o);
    EXPECT_EQ(status_of(r), QE_ERR_ACCESS_MODE);
    // The refusal must also give back any readers lock, or a later exclusive holder would find the
    // store in use.
    EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 0u);
  }
  EXPECT_TRUE(fs::exists(path_ + "/purge.qe"));
}

TEST_F(StoreOpenTest, ZeroByteLogBesideTheManifest) {
  Manifest m;
  fs::create_directory(path_);
  // The default manifest claims nothing absorbed from the log, so a log of zero bytes is
  // consistent with it and both kinds of open succeed.
  ASSERT_TRUE(write_manifest_file(os_file_system(), path_, m, SyncMode::None, SyncMode::None).ok());
  std::ofstream(path_ + "/wal.qe") << "";
  EXPECT_TRUE(open(read_only()).ok());
  EXPECT_TRUE(open(writable()).ok());

  // A manifest that absorbed more than the log holds.
  m.absorbed_seq = 5;
  ASSERT_TRUE(write_manifest_file(os_file_system(), path_, m, SyncMode::None, SyncMode::None).ok());
  // An empty log ends at sequence 0, so a manifest that has absorbed up to 5 points at records the
  // log does not hold, and the open reports corruption.
  auto r = open(read_only());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(status_of(r), QE_ERR_CORRUPT);
  EXPECT_NE(r.error().message().find("manifest log sequence 5 is ahead of durable WAL end 0"), std::string::npos)
      << r.error().message();
}

TEST_F(StoreOpenTest, AcceptedTransactionWithoutManifestIsRefused) {
  fs::create_directory(path_);
  // A directory without a manifest can normally be opened, but this marker says one was accepted,
  // so its absence must be an error and not count as a new store.
  std::ofstream(path_ + "/.qe-accepted-0001") << "";
  auto r = open(read_only());
  EXPECT_EQ(status_of(r), QE_ERR_IO);
  EXPECT_EQ(r.error().message(), "store I/O " + path_ + "/manifest.qe: missing locally accepted manifest");
}

}  // namespace
}  // namespace qe

// Admitting a purge on a real store: targets and unmatched ids, the intent
// it writes, the free-space rule and the refusals before anything is written.
#include "store/purge_admission.h"

#include <gtest/gtest.h>

#include <vector>

#include "store/deletes.h"
#include "store/purge_intent.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

using tier_testing::make_doc;

DocId id_of(uint64_t n) { return doc_id_from_halves(0, n); }

// Each test gets a freshly opened store in store_. A fatal failure in SetUp keeps the test body
// from running, so the bodies can use store_ without checking it again.
class PurgeAdmissionTest : public tier_testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }
  // Calls the admission step directly and passes the free space in as a number, so a test can
  // stand exactly on the limit without filling a disk. The default is large enough that the space
  // rule never decides the other tests.
  Result<PurgeAdmission, PurgeError> admit(std::vector<DocId> ids, uint64_t available = UINT64_MAX) {
    return admit_purge_under_locks(*store_, ids, available, *store_->file_system);
  }
  void remove(uint64_t n) {
    const std::vector<DocId> ids{id_of(n)};
    ASSERT_TRUE(delete_documents(*store_, ids, {}).ok());
  }
};

TEST_F(PurgeAdmissionTest, TargetsAreDistinctStoredIdsDeadOrAliveAndTheIntentNamesThem) {
  seal_documents(1, 3);              // sealed 1, 2, 3
  write({make_doc(4, vector_of(4), 4), make_doc(5, vector_of(5), 5)});  // active 4, 5
  remove(3);                         // sealed row 3 now dead
  remove(5);                         // active row 5 now deleted
  // Read just before the admission, because the expected token is hashed from this generation and
  // the targets.
  const uint64_t generation = store_->active_slot().value().generation;

  // Eight entries name five distinct ids: 3, 4 and 5 are stored, 98 and 99 are not. Both result
  // lists must come back ascending and without repeats, although the request starts with 5 and
  // names 3 three times.
  auto admitted = admit({id_of(5), id_of(3), id_of(99), id_of(3), id_of(3), id_of(98), id_of(99), id_of(4)});
  ASSERT_TRUE(admitted.ok()) << admitted.error().message();
  const std::vector<DocId> targets{id_of(3), id_of(4), id_of(5)};
  EXPECT_EQ(admitted.value().unmatched, (std::vector<DocId>{id_of(98), id_of(99)}));
  EXPECT_EQ(admitted.value().generation, generation);
  EXPECT_EQ(admitted.value().token, compute_purge_token(generation, targets));
  EXPECT_FALSE(admitted.value().nothing_to_purge);

  auto intent = read_purge_intent(os_file_system(), path_);
  ASSERT_TRUE(intent.ok()) << intent.error().message();
  EXPECT_EQ(intent.value().digest, admitted.value().token);
  EXPECT_EQ(intent.value().ids, targets);

  // Whatever is asked next, one purge is pending.
  auto second = admit({id_of(99)});
  // Id 99 matches nothing, which alone would be admitted with nothing to purge. The refusal shows
  // that a pending intent is decided first.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), PurgeError::Kind::AlreadyPending);
  EXPECT_EQ(second.error().message(), "a physical purge is already pending");
}

TEST_F(PurgeAdmissionTest, NothingMatchedWritesNothingAndTheTokenFollowsTheGeneration) {
  write({make_doc(1, vector_of(1), 1)});
  const uint64_t generation = store_->active_slot().value().generation;
  auto first = admit({id_of(7), id_of(8), id_of(7)});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first.value().nothing_to_purge);
  EXPECT_EQ(first.value().unmatched.size(), 2u);
  // With no targets the token hashes the generation alone, so the later request for id 9 gets the
  // same token as this one for 7 and 8.
  EXPECT_EQ(first.value().token, compute_purge_token(generation, {}));
  EXPECT_FALSE(exists("purge.qe"));
  auto second = admit({id_of(9)});
  ASSERT_TRUE(second.ok()) << "nothing is pending";
  EXPECT_EQ(second.value().token, first.value().token);
}

TEST_F(PurgeAdmissionTest, EachSegmentWithATargetNeedsMoreThanSixFifthsOfItsSize) {
  seal_documents(1, 2);
  seal_documents(3, 2);
  // Stand-in sizes: the rule reads the sizes the snapshot's segments record.
  segments()[0]->meta.file_size = 10;
  segments()[1]->meta.file_size = 1000;
  // 1000 * 6 / 5 is 1200, and the space must exceed that, so exactly 1200 is refused.
  auto refused = admit({id_of(1), id_of(3)}, 1200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), PurgeError::Kind::TemporaryBudget);
  EXPECT_EQ(refused.error().message(), "purge segment of 1000 bytes needs more than 1200 temporary bytes, only 1200 available");
  EXPECT_FALSE(exists("purge.qe"));
  // A segment without a target is not looked at; 1,201 bytes admit the rest.
  EXPECT_TRUE(admit({id_of(1)}, 13).ok());
  // The admission above left its intent behind, and the next calls would be refused as already
  // pending rather than judged by size.
  ASSERT_TRUE(remove_purge_intent(os_file_system(), path_, SyncMode::None).ok());
  EXPECT_FALSE(admit({id_of(1)}, 12).ok());
  // Each segment is measured on its own: 1201 exceeds both 12 and 1200, though it is below their
  // sum of 1212.
  EXPECT_TRUE(admit({id_of(1), id_of(3)}, 1201).ok());
}

TEST_F(PurgeAdmissionTest, AnOpenFrozenViewIsRefusedBeforeTheIntentIsLookedAt) {
  write({make_doc(1, vector_of(1), 1)});
  ASSERT_TRUE(admit({id_of(1)}).ok());
  // Raising the counter by hand stands in for an open snapshot. The intent from the first
  // admission is also pending, so the message tells which check runs first.
  store_->open_view_counter->fetch_add(1);
  auto refused = admit({id_of(1)});
  store_->open_view_counter->fetch_sub(1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "close open snapshots before physical removal");
}

TEST_F(PurgeAdmissionTest, AReadOnlyStoreIsRefused) {
  write({make_doc(1, vector_of(1), 1)});
  (void)store_->close_store();
  store_ = open(nullptr, true, AccessMode::ReadOnly);
  ASSERT_NE(store_, nullptr);
  auto refused = admit({id_of(1)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "store handle is read-only");
}

}  // namespace
}  // namespace qe

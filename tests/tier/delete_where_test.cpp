// Delete by filter on a real store: what a failure while its purge is being
// admitted leaves behind.
#include "tier/delete_where.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segment/query_caches.h"
#include "store/active_segment_append.h"
#include "support/fault_file_system.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

using tier_testing::StoreFixture;
namespace stdfs = std::filesystem;

class DeleteWhereTest : public StoreFixture {
 protected:
  // Every sync is issued, the store directory's included.
  void SetUp() override {
    StoreFixture::SetUp();
    durability_mode_ = 1;
    commit_tier_ = 2;
  }
  bool live(uint64_t n) {
    const DocId id = doc_id_from_halves(0, n);
    auto slot = store_->active_slot();
    if (auto row = find_active_row(*slot.value().segment, id))
      return !is_active_row_deleted(*slot.value().segment, *row);
    for (auto& segment : segments()) {
      auto rows = find_live_rows_by_document_ids(*segment, id);
      EXPECT_TRUE(rows.ok());
      if (!rows.value().empty()) return true;
    }
    return false;
  }
};

// The admission writes "purge.qe" before anything is deleted. Whichever of its
// steps fails, the call deletes nothing and leaves no intent, so the next
// writable open has no purge to carry out and every document stays.
TEST_F(DeleteWhereTest, AFailedAdmissionLeavesNoIntentAndNothingDeleted) {
  struct Case {
    const char* op;
    const char* path_suffix;
  };
  const std::vector<Case> cases = {
      {"write", "/.purge.qe.tmp"}, {"rename", "/purge.qe"}, {"sync-directory", "/store"},  // after the intent's rename
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " " << c.path_suffix);
    store_.reset();
    stdfs::remove_all(path_);
    auto fs = std::make_shared<FaultFileSystem>();
    store_ = open(fs);
    ASSERT_NE(store_, nullptr);
    seal_documents(1, 4);
    write({tier_testing::make_doc(5, vector_of(5), 5), tier_testing::make_doc(6, vector_of(6), 6)});

    bool fired = false;
    fs->fault = [&](std::string_view op, std::string_view path) {
      if (fired || op != c.op || !path.ends_with(c.path_suffix)) return false;
      return fired = true;
    };
    // ts 2 and 5: one sealed and one unsealed document.
    const FilterExpr filter = FilterExpr::any_of({FilterExpr::eq(kTimestampColumnId, TypedValue(int64_t{2})),
                                                  FilterExpr::eq(kTimestampColumnId, TypedValue(int64_t{5}))});
    auto failed = delete_matching_documents(*store_, filter);
    fs->fault = nullptr;
    ASSERT_TRUE(fired);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), DeleteWhereError::Kind::Purge);
    EXPECT_FALSE(exists("purge.qe"));
    for (uint64_t n = 1; n <= 6; ++n) EXPECT_TRUE(live(n)) << n;

    reopen();
    ASSERT_NE(store_, nullptr);
    for (uint64_t n = 1; n <= 6; ++n) EXPECT_TRUE(live(n)) << n;
    // The store is usable: the same call now deletes both.
    auto deleted = delete_matching_documents(*store_, filter);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    EXPECT_EQ(deleted.value().deleted.size(), 2u);
    EXPECT_FALSE(live(2));
    EXPECT_FALSE(live(5));
  }
}

}  // namespace
}  // namespace qe

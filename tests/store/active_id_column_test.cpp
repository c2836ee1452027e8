#include "store/active_id_column.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "store/write_document.h"

namespace qe {
namespace {

std::vector<DocId> random_ids(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<DocId> ids(n);
  for (DocId& id : ids) id = doc_id_from_halves(rng(), rng());
  return ids;
}

ActiveIdColumn column_of(const std::vector<DocId>& ids) {
  ActiveIdColumn column;
  column.use_accountant(MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget));
  for (const DocId& id : ids) EXPECT_TRUE(column.append(id).ok());
  return column;
}

void expect_rows(const ActiveIdColumn& column, const std::vector<DocId>& ids, uint64_t first_row) {
  for (uint64_t i = 0; i < ids.size(); ++i) {
    const auto row = column.find(ids[i]);
    ASSERT_TRUE(row.has_value()) << "id " << i;
    EXPECT_EQ(*row, first_row + i);
  }
}

void expect_absent(const ActiveIdColumn& column, const std::vector<DocId>& ids) {
  for (uint64_t i = 0; i < ids.size(); ++i) EXPECT_FALSE(column.find(ids[i]).has_value()) << "id " << i;
}

// Ids over several chunks, with a full last chunk and a partial one: each
// is found at its row and ids never appended are not found.
TEST(ActiveIdColumn, FindsEveryRowAcrossChunksAndNoOtherId) {
  const std::vector<DocId> ids = random_ids(2 * ActiveIdColumn::kChunkRows + 37, 1);
  const ActiveIdColumn column = column_of(ids);
  expect_rows(column, ids, 0);
  expect_absent(column, random_ids(20000, 2));
  // Ids that differ from stored ones in one byte only.
  std::vector<DocId> near = ids;
  for (DocId& id : near) id[15] ^= 1;
  expect_absent(column, near);
}

// Two versions appending behind the same shared chunk write into its one
// table: each finds its own rows and not the other's.
TEST(ActiveIdColumn, VersionsSharingAChunkFindOnlyTheirOwnRows) {
  const std::vector<DocId> base = random_ids(ActiveIdColumn::kChunkRows + 10, 3);
  const ActiveIdColumn original = column_of(base);
  ActiveIdColumn first = original, second = original;
  const std::vector<DocId> mine = random_ids(500, 4), theirs = random_ids(700, 5);
  for (const DocId& id : mine) ASSERT_TRUE(first.append(id).ok());
  for (const DocId& id : theirs) ASSERT_TRUE(second.append(id).ok());

  expect_rows(original, base, 0);
  expect_absent(original, mine);
  expect_absent(original, theirs);
  expect_rows(first, base, 0);
  expect_rows(first, mine, base.size());
  expect_absent(first, theirs);
  expect_rows(second, base, 0);
  expect_rows(second, theirs, base.size());
  expect_absent(second, mine);
}

}  // namespace
}  // namespace qe

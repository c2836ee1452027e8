// The id buffers of the by-id exports (qe_delete, qe_purge, qe_get): the
// checks in their order, each export's own empty-batch error, and the word
// order of the copied ids.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "id_word_pairs.h"
#include "record_checks.h"
#include "store/write_document.h"

namespace qe {
namespace {

// Every case runs through both the check and the copy, which must refuse with the same status and
// text.
TEST(IdWordPairs, ChecksComeInOrderAndTheEmptyBatchIsTheCallersError) {
  alignas(8) static const uint64_t words[4] = {1, 2, 3, 4};
  // The array is aligned to 8 bytes, so 4 bytes further on is never a valid address for a 64-bit
  // word.
  const auto* misaligned = reinterpret_cast<const uint8_t*>(words) + 4;
  const FfiError empty("delete batch is empty", QE_ERR_EMPTY_BATCH);
  struct Case {
    const char* name;
    const void* pointer;
    // Counts ids, not words. An id takes 16 bytes, so 2^60 ids need 2^64 bytes, which overflows,
    // and 2^59 need 2^63, which fits 64 unsigned bits but is still refused.
    uint64_t count;
    uint32_t status;
    std::string message;
  } cases[] = {
      // Size faults are reported before the pointer is looked at.
      {"count overflows", nullptr, uint64_t{1} << 60, QE_ERR_INVALID_ARGUMENT, "element count overflows address space"},
      {"count over a slice", nullptr, uint64_t{1} << 59, QE_ERR_INVALID_ARGUMENT, kOversizeInputMessage},
      {"empty", nullptr, 0, QE_ERR_EMPTY_BATCH, "delete batch is empty"},
      {"null", nullptr, 1, QE_ERR_INVALID_ARGUMENT, "nonempty input buffer pointer is null"},
      {"misaligned", misaligned, 1, QE_ERR_INVALID_ARGUMENT, "input buffer pointer is misaligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_id_word_pairs(c.pointer, c.count, empty);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().status(), c.status);
    EXPECT_EQ(checked.error().text(), c.message);
    auto copied = copy_id_word_pairs(c.pointer, c.count, empty);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().status(), c.status);
    EXPECT_EQ(copied.error().text(), c.message);
  }
}

TEST(IdWordPairs, EachIdIsItsHighWordThenItsLowWord) {
  // The halves of the first id differ, so swapped words would be noticed; the second has a zero
  // high word.
  alignas(8) static const uint64_t words[4] = {0x0A, 0x0B, 0, 7};
  auto copied = copy_id_word_pairs(words, 2, FfiError("unused", QE_ERR_EMPTY_BATCH));
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  ASSERT_EQ(copied.value().size(), 2u);
  EXPECT_EQ(copied.value()[0], doc_id_from_halves(0x0A, 0x0B));
  EXPECT_EQ(copied.value()[1], doc_id_from_halves(0, 7));
  // The check alone accepts the same buffer, and the error meant for empty batches stays unused.
  EXPECT_TRUE(check_id_word_pairs(words, 2, FfiError("unused", QE_ERR_EMPTY_BATCH)).ok());
}

}  // namespace
}  // namespace qe

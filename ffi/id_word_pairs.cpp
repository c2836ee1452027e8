#include "id_word_pairs.h"

#include "record_checks.h"
#include "store/write_document.h"

namespace qe {
namespace {

// Two words per id: a count above these overflows the address space, or the
// largest slice memory can hold, once multiplied by the id's 16 bytes.
constexpr uint64_t kMaxIdCountForAddressSpace = (uint64_t{1} << 60) - 1;
constexpr uint64_t kMaxIdCountForSlice = (uint64_t{1} << 59) - 1;

// The id at `index` of a buffer that passed check_id_word_pairs.
DocId id_word_pair_at(const void* words, uint64_t index) {
  const auto* pair = static_cast<const uint64_t*>(words) + 2 * index;
  return doc_id_from_halves(pair[0], pair[1]);
}

}  // namespace

FfiOutcome check_id_word_pairs(const void* words, uint64_t count, const FfiError& when_empty) {
  if (count > kMaxIdCountForAddressSpace) return invalid_argument("element count overflows address space");
  if (count > kMaxIdCountForSlice) return invalid_argument(kOversizeInputMessage);
  if (count == 0) return Err(when_empty);
  if (words == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (reinterpret_cast<uintptr_t>(words) % 8 != 0) return invalid_argument("input buffer pointer is misaligned");
  return Ok{};
}


FfiResult<std::vector<DocId>> copy_id_word_pairs(const void* words, uint64_t count, const FfiError& when_empty) {
  QE_TRY_VOID(check_id_word_pairs(words, count, when_empty));
  std::vector<DocId> ids;
  ids.reserve(count);
  for (uint64_t i = 0; i < count; ++i) ids.push_back(id_word_pair_at(words, i));
  return ids;
}

}  // namespace qe

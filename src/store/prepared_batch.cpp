#include "store/prepared_batch.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "sys/helper_threads.h"

namespace qe {
namespace {

// A chunk is a few tens of microseconds of work: long enough that handing
// it over costs little, short enough that the writer seldom waits for the
// one it needs. A helper is asked for per 32 documents, up to three, which
// keep ahead of a writer merging rows: with fewer, a call of a hundred
// documents left the writer preparing a third of them itself.
constexpr uint64_t kDocumentsPerChunk = 16;
constexpr uint64_t kDocumentsPerHelper = 32;
constexpr uint64_t kMaxHelpers = HelperThreads::kMaxThreads;  // every helper the process has

uint64_t helper_count(uint64_t documents) {
  const uint64_t wanted = std::min(kMaxHelpers, documents / kDocumentsPerHelper);
  if (wanted == 0) return 0;
  return std::min(wanted, usable_processors() - 1);
}

}  // namespace

PreparedBatch::PreparedBatch(std::span<const WriteDocument> documents, uint64_t dims, const Tokenizer& tokenizer)
    : documents_(documents), tokenizer_(tokenizer) {
  const uint64_t n = documents.size();
  const uint64_t helpers = helper_count(n);
  if (helpers == 0) {
    // No helper to spare: the codes are encoded up front, back to back,
    // and each text is analysed where its row is indexed, which keeps the
    // working memory of each warm.
    codes_ = encode_bit4_batch(documents, dims);
    return;
  }
  codes_ = Bit4BatchCodes::with_room(documents, dims);
  texts_.resize((n + kDocumentsPerChunk - 1) / kDocumentsPerChunk);
  slots_.assign(n, -1);
  runner_ = std::make_unique<ChunksAhead>(n, kDocumentsPerChunk, helpers,
                                          [this](uint64_t first, uint64_t last) { prepare(first, last); });
}

PreparedBatch::~PreparedBatch() = default;

void PreparedBatch::prepare(uint64_t first, uint64_t last) {
  // Running out of memory leaves the rest of the chunk to the append, which
  // then fails the same way it would have without helpers.
  try {
    codes_.encode_range(documents_, first, last);
  } catch (const std::bad_alloc&) {
  }
  GroupedFieldTexts& texts = texts_[first / kDocumentsPerChunk];
  try {
    for (uint64_t i = first; i < last; ++i) {
      const std::optional<Bytes>& text = documents_[i].record.text;
      if (!text) continue;
      texts.add_text(tokenizer_, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
      slots_[i] = static_cast<int32_t>(texts.size() - 1);
    }
  } catch (const std::bad_alloc&) {
  }
}

void PreparedBatch::wait_for(uint64_t i) {
  if (runner_) runner_->wait_for(i);
}

std::optional<GroupedFieldText> PreparedBatch::text(uint64_t i) const {
  if (i >= slots_.size() || slots_[i] < 0) return std::nullopt;
  return texts_[i / kDocumentsPerChunk].text(static_cast<size_t>(slots_[i]));
}

}  // namespace qe

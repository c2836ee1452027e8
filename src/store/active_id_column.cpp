/*
 * Finds a document id by linear probing in one hash table per 4096-row chunk, and appends ids to
 * chunks that older versions may still be reading. An append asks ensure_room for space: it
 * accepts the last chunk as it stands, or has make_chunk build a private or larger one, which goes
 * into a chunk list that own_table has first made this version's own. Two marks decide what may be
 * written in place, the owner stamp and a chunk's claimed row count. What a version sees depends
 * on rows_ alone.
 */
#include "store/active_id_column.h"

#include <algorithm>
#include <cstring>

#include "sys/bytes.h"

namespace qe {
namespace {

// Both ends of the result are used, the low bits for the slot and the high bits for the tag, so
// the shifts fold high bits back down around the multiplication.
uint64_t id_hash(const DocId& id) {
  const uint64_t a = load_u64(id.data());
  const uint64_t b = load_u64(id.data() + 8);
  uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

uint64_t slot_count(uint64_t capacity_rows) {
  // At most half the slots are filled, so a probe always meets a free slot and ends. 4 rows get 8
  // slots, 5 rows get 16 and a full chunk gets 8192.
  uint64_t slots = 8;
  while (slots < capacity_rows * 2) slots *= 2;
  return slots;
}

// A slot holds the chunk-local row + 1 in its low bits and, above them, the
// top bits of the id's hash: a probe for an id the chunk lacks (every new
// document probes every chunk) then seldom reads an id to compare, which
// would be one more cache miss per probe. The slot's place comes from the
// hash's low bits, so the tag's bits are independent of it.
constexpr unsigned kSlotRowBits = 13;
// The last local row, 4095, is stored as 4096 and needs the 13th bit; with fewer bits it would
// spill into the tag.
static_assert(ActiveIdColumn::kChunkRows < (uint64_t{1} << kSlotRowBits));
constexpr uint32_t kSlotRowMask = (uint32_t{1} << kSlotRowBits) - 1;

// Keeps the top 19 bits. A tag of 0 does no harm, since the row part of a filled slot is at least
// 1 and the slot never reads as free.
uint32_t slot_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> (64 - (32 - kSlotRowBits))); }

uint32_t load_slot(const uint32_t* slots, uint64_t i) {
  return std::atomic_ref<const uint32_t>(slots[i]).load(std::memory_order_relaxed);
}

void insert_slot(uint32_t* slots, uint64_t mask, const DocId& id, uint64_t local) {
  const uint64_t hash = id_hash(id);
  uint64_t i = hash & mask;
  while (load_slot(slots, i) != 0) i = (i + 1) & mask;
  const uint32_t slot = slot_tag(hash) << kSlotRowBits | static_cast<uint32_t>(local + 1);
  std::atomic_ref<uint32_t>(slots[i]).store(slot, std::memory_order_relaxed);
}

}  // namespace

// With 5000 rows, chunk 0 has 4096, chunk 1 has 904 and chunk 2 has 0; the early return keeps the
// subtraction from wrapping.
uint64_t ActiveIdColumn::used_rows(uint64_t k) const {
  if (rows_ <= k * kChunkRows) return 0;
  return std::min(kChunkRows, rows_ - k * kChunkRows);
}

std::optional<uint64_t> ActiveIdColumn::find(const DocId& id) const {
  const uint64_t hash = id_hash(id);
  const uint32_t tag = slot_tag(hash);
  for (uint64_t k = 0; k * kChunkRows < rows_; ++k) {
    const Chunk& chunk = *table_->chunks[k];
    const uint64_t used = used_rows(k);
    // Masking works only because the table's size is a power of two, and it must be the same size
    // insert_slot used.
    const uint64_t mask = chunk.slots.capacity() - 1;
    const uint32_t* slots = chunk.slots.data();
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = load_slot(slots, i);
      // Filled slots are not cleared again, so the first free one proves that this chunk lacks the
      // id.
      if (slot == 0) break;
      if (slot >> kSlotRowBits != tag) continue;
      const uint64_t local = (slot & kSlotRowMask) - 1;
      // An equal tag is only a hint, and the row may belong to a newer version; in either case the
      // probe goes on, as the right slot may lie further along.
      if (local < used && std::memcmp(chunk.ids.data()[local].data(), id.data(), kDocIdSize) == 0)
        return k * kChunkRows + local;
    }
  }
  return std::nullopt;
}

uint64_t ActiveIdColumn::reserved_bytes() const {
  uint64_t total = 0;
  if (table_)
    for (const auto& chunk : table_->chunks)
      if (chunk) total += chunk->ids.reserved_bytes() + chunk->slots.reserved_bytes();
  return total;
}

// Copies only the list of chunk pointers; the chunks themselves stay shared until ensure_room
// replaces one.
ActiveIdColumn::Table& ActiveIdColumn::own_table() {
  if (!table_) {
    table_ = std::make_shared<Table>();
    table_->owner = identity_.value();
  } else if (table_->owner != identity_.value()) {
    auto copy = std::make_shared<Table>();
    copy->chunks = table_->chunks;
    copy->owner = identity_.value();
    table_ = std::move(copy);
  }
  return *table_;
}

Result<std::shared_ptr<ActiveIdColumn::Chunk>, StoreError> ActiveIdColumn::make_chunk(uint64_t capacity_rows,
                                                                                    const Chunk* from,
                                                                                    uint64_t rows) {
  // Without an accountant even the first chunk is refused, so use_accountant has to come before
  // the first append.
  if (!accountant_) return Err(active_column_full(rows_ + 1, kDocIdSize));
  const uint64_t slots = slot_count(capacity_rows);
  QE_TRY(auto ids, AccountedVec<DocId>::create(accountant_, capacity_rows, MemoryComponent::ActiveSegment));
  QE_TRY(auto table, AccountedVec<uint32_t>::create(accountant_, slots, MemoryComponent::ActiveSegment));
  auto chunk = std::make_shared<Chunk>();
  chunk->ids = std::move(ids);
  chunk->slots = std::move(table);
  chunk->owner = identity_.value();
  chunk->capacity_rows = capacity_rows;
  // Zero means free to both insert_slot and find, so the table is cleared before any row goes in.
  // The old table can't be copied, because a new size changes the slot of each id.
  std::memset(chunk->slots.data(), 0, slots * sizeof(uint32_t));
  if (rows > 0) std::memcpy(static_cast<void*>(chunk->ids.data()), from->ids.data(), rows * kDocIdSize);
  for (uint64_t r = 0; r < rows; ++r) insert_slot(chunk->slots.data(), slots - 1, chunk->ids.data()[r], r);
  chunk->claimed.store(rows, std::memory_order_relaxed);
  return chunk;
}

Result<void, StoreError> ActiveIdColumn::ensure_room(uint64_t k, uint64_t need, bool grow) {
  const uint64_t used = used_rows(k);
  if (table_ && k < table_->chunks.size() && table_->chunks[k]) {
    const Chunk& chunk = *table_->chunks[k];
    const bool mine = chunk.owner == identity_.value();
    // Another version's chunk may be extended only if nobody has written behind the rows this
    // version sees.
    const bool free_tail = chunk.claimed.load(std::memory_order_relaxed) == used;
    if ((mine || free_tail) && chunk.capacity_rows >= need) return Ok{};
    uint64_t capacity = chunk.capacity_rows;  // doubles as the chunk grows
    // A chunk of 4 rows that needs a fifth grows to 8, and one of 3000 stops at 4096. If only the
    // right to append is missing, the capacity stays as it was.
    if (capacity < need) capacity = std::min(kChunkRows, std::max(need, capacity * 2));
    // The new chunk is made before the list is touched, so a refused allocation leaves this
    // version unchanged.
    QE_TRY(auto made, make_chunk(capacity, &chunk, used));
    own_table().chunks[k] = std::move(made);
    return Ok{};
  }
  const uint64_t capacity = grow ? std::min(kChunkRows, std::max<uint64_t>(need, 4)) : need;
  QE_TRY(auto made, make_chunk(capacity, nullptr, 0));
  Table& table = own_table();
  if (table.chunks.size() <= k) table.chunks.resize(k + 1);
  table.chunks[k] = std::move(made);
  return Ok{};
}

Result<void, StoreError> ActiveIdColumn::reserve(uint64_t extra) {
  uint64_t target = 0;
  if (__builtin_add_overflow(rows_, extra, &target)) return Err(StoreError::active_row_overflow());
  if (extra == 0) return Ok{};
  // From 4000 rows, 5000 more give a target of 9000: chunks 0 and 1 are asked for 4096 rows and
  // chunk 2 for 808.
  for (uint64_t k = rows_ / kChunkRows; k * kChunkRows < target; ++k)
    QE_TRY_VOID(ensure_room(k, std::min(kChunkRows, target - k * kChunkRows), false));
  return Ok{};
}

Result<void, StoreError> ActiveIdColumn::append(const DocId& id) {
  const uint64_t k = rows_ / kChunkRows;
  const uint64_t local = rows_ % kChunkRows;
  QE_TRY_VOID(ensure_room(k, local + 1, true));
  Chunk& chunk = *table_->chunks[k];
  // A slot past this version's rows may hold a row a dropped copy wrote;
  // such a chunk is never free to append to, so it was copied above.
  std::memcpy(chunk.ids.data()[local].data(), id.data(), kDocIdSize);
  insert_slot(chunk.slots.data(), chunk.slots.capacity() - 1, id, local);
  // Raising the claim makes any other version that shares the chunk and ends earlier copy it
  // before its own next append.
  if (chunk.claimed.load(std::memory_order_relaxed) < local + 1)
    chunk.claimed.store(local + 1, std::memory_order_relaxed);
  ++rows_;
  return Ok{};
}

}  // namespace qe

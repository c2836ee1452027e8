#include "fts/lexical_key_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "sys/bytes.h"
#include "sys/checksum.h"
#include "sys/prefetch.h"

namespace qe {

namespace key_table_detail {

// A term too long to sit in its entry, its bytes after this header; shared
// by the copies of an entry in the nodes of several table copies.
struct LongTerm {
  std::atomic<uint32_t> refs{1};
  uint64_t size = 0;
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

constexpr size_t kInlineBytes = 13;
constexpr uint8_t kLongTerm = 0xFF;
constexpr size_t kLongTermAt = 5;  // where a LongTerm pointer sits in `bytes`

// One key and its number: plain bytes, copied with memcpy (a long term's
// count is the only thing a copy must add to).
struct Entry {
  uint64_t hash;
  uint64_t number;
  uint16_t field;
  uint8_t size;               // the term's size when it sits in `bytes`, else kLongTerm
  char bytes[kInlineBytes];   // the term, or a LongTerm pointer at kLongTermAt
};
static_assert(sizeof(Entry) == 32);

// The header of a node's block: the child references lie before it (child
// i at this - 1 - i), the entries after it, both in slot order.
struct Node {
  std::atomic<uint32_t> refs{1};
  uint32_t child_capacity = 0;
  uint32_t entry_capacity = 0;
  uint32_t unused = 0;
};
static_assert(sizeof(Node) == 16 && sizeof(NodeRef) == 16);

}  // namespace key_table_detail

namespace {

using key_table_detail::Entry;
using key_table_detail::kInlineBytes;
using key_table_detail::kLongTerm;
using key_table_detail::kLongTermAt;
using key_table_detail::LongTerm;
using key_table_detail::Node;
using key_table_detail::NodeRef;

constexpr unsigned kBitsPerLevel = 5;
// Thirteen levels use up the 64 hash bits; below them, a bucket of keys
// with equal hashes.
constexpr unsigned kBucketDepth = 13;
constexpr uint32_t kSlots = 32;

uint32_t slot_bit(uint64_t hash, unsigned depth) {
  return uint32_t{1} << ((hash >> (kBitsPerLevel * depth)) & 31);
}

// Set bits of x, without a library call on targets lacking the instruction.
uint32_t count_bits(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

// The position of `bit`'s element among the elements of `slots`.
uint32_t index_of(uint32_t slots, uint32_t bit) { return count_bits(slots & (bit - 1)); }

Entry* entries(Node* node) { return reinterpret_cast<Entry*>(node + 1); }
const Entry* entries(const Node* node) { return reinterpret_cast<const Entry*>(node + 1); }
NodeRef* child(Node* node, uint32_t i) { return reinterpret_cast<NodeRef*>(node) - 1 - i; }
const NodeRef* child(const Node* node, uint32_t i) { return reinterpret_cast<const NodeRef*>(node) - 1 - i; }

uint32_t entry_count(const NodeRef& ref, unsigned depth) {
  return depth == kBucketDepth ? ref.entry_slots : count_bits(ref.entry_slots);
}
uint32_t child_count(const NodeRef& ref) { return count_bits(ref.child_slots); }

const LongTerm* long_term(const Entry& e) {
  const LongTerm* term;
  std::memcpy(&term, e.bytes + kLongTermAt, sizeof(term));
  return term;
}
LongTerm* long_term(Entry& e) {
  LongTerm* term;
  std::memcpy(&term, e.bytes + kLongTermAt, sizeof(term));
  return term;
}

std::string_view term_of(const Entry& e) {
  if (e.size != kLongTerm) return {e.bytes, e.size};
  const LongTerm* term = long_term(e);
  return {term->bytes(), term->size};
}

bool matches(const Entry& e, uint64_t hash, std::string_view term, uint16_t field) {
  if (e.hash != hash || e.field != field) return false;
  if (e.size != kLongTerm) return e.size == term.size() && std::memcmp(e.bytes, term.data(), term.size()) == 0;
  const LongTerm* held = long_term(e);
  return held->size == term.size() && std::memcmp(held->bytes(), term.data(), term.size()) == 0;
}

Entry make_entry(uint64_t hash, std::string_view term, uint16_t field, uint64_t number) {
  Entry e{};
  e.hash = hash;
  e.number = number;
  e.field = field;
  if (term.size() <= kInlineBytes) {
    e.size = static_cast<uint8_t>(term.size());
    if (!term.empty()) std::memcpy(e.bytes, term.data(), term.size());
    return e;
  }
  void* block = ::operator new(sizeof(LongTerm) + term.size());
  LongTerm* held = new (block) LongTerm;
  held->size = term.size();
  std::memcpy(held->bytes(), term.data(), term.size());
  e.size = kLongTerm;
  std::memcpy(e.bytes + kLongTermAt, &held, sizeof(held));
  return e;
}

void share_entry(Entry& e) {
  if (e.size == kLongTerm) long_term(e)->refs.fetch_add(1, std::memory_order_relaxed);
}

void drop_entry(Entry& e) {
  if (e.size != kLongTerm) return;
  LongTerm* held = long_term(e);
  if (held->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  held->~LongTerm();
  ::operator delete(held);
}

Node* allocate_node(uint32_t child_capacity, uint32_t entry_capacity) {
  char* block = static_cast<char*>(
      ::operator new(sizeof(NodeRef) * child_capacity + sizeof(Node) + sizeof(Entry) * entry_capacity));
  Node* node = new (block + sizeof(NodeRef) * child_capacity) Node;
  node->child_capacity = child_capacity;
  node->entry_capacity = entry_capacity;
  return node;
}

// Frees the block alone: whatever its slots hold is the caller's.
void free_node(Node* node) {
  char* block = reinterpret_cast<char*>(node) - sizeof(NodeRef) * node->child_capacity;
  node->~Node();
  ::operator delete(block);
}

void release(const NodeRef& ref, unsigned depth);

// Drops what a node no one else holds refers to, then the node.
void destroy(const NodeRef& ref, unsigned depth) {
  Node* node = ref.node;
  const uint32_t children = child_count(ref);
  // The children's counts are asked for side by side before any is
  // dropped (each drop waits for its line).
  for (uint32_t i = 0; i < children; ++i) prefetch_write(child(node, i)->node);
  for (uint32_t i = 0; i < children; ++i) release(*child(node, i), depth + 1);
  const uint32_t held = entry_count(ref, depth);
  for (uint32_t i = 0; i < held; ++i) drop_entry(entries(node)[i]);
  free_node(node);
}

void release(const NodeRef& ref, unsigned depth) {
  if (ref.node == nullptr) return;
  // A node held only here needs no locked decrement.
  if (ref.node->refs.load(std::memory_order_acquire) != 1 &&
      ref.node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  destroy(ref, depth);
}

// A copy of the node, sharing its children and long terms, with room for
// one more child and one more entry than it holds (the change that made
// the copy usually adds one).
Node* copy_node(const NodeRef& ref, unsigned depth) {
  const Node* from = ref.node;
  const uint32_t children = child_count(ref), held = entry_count(ref, depth);
  const uint32_t child_room = std::min(children + 1, kSlots);
  const uint32_t entry_room = depth == kBucketDepth ? held + 1 : std::min(held + 1, kSlots);
  Node* node = allocate_node(depth == kBucketDepth ? 0 : child_room, entry_room);
  if (children) {
    std::memcpy(static_cast<void*>(child(node, children - 1)), child(from, children - 1), sizeof(NodeRef) * children);
    for (uint32_t i = 0; i < children; ++i) prefetch_write(child(node, i)->node);
    for (uint32_t i = 0; i < children; ++i) child(node, i)->node->refs.fetch_add(1, std::memory_order_relaxed);
  }
  if (held) {
    std::memcpy(static_cast<void*>(entries(node)), entries(from), sizeof(Entry) * held);
    for (uint32_t i = 0; i < held; ++i) share_entry(entries(node)[i]);
  }
  return node;
}

// The node `ref` names, made this copy's own first when another holds it.
Node* own(NodeRef& ref, unsigned depth) {
  if (ref.node->refs.load(std::memory_order_acquire) == 1) return ref.node;
  Node* copy = copy_node(ref, depth);
  release(ref, depth);
  ref.node = copy;
  return copy;
}

// Room in an owned node for `children` children and `held` entries; a
// larger block takes the slots over as they are.
Node* make_room(NodeRef& ref, unsigned depth, uint32_t children, uint32_t held) {
  Node* node = ref.node;
  if (children <= node->child_capacity && held <= node->entry_capacity) return node;
  const uint32_t limit = depth == kBucketDepth ? UINT32_MAX : kSlots;
  auto grown = [&](uint32_t capacity, uint32_t need) {
    return capacity >= need ? capacity : std::max(need, std::min(2 * capacity, limit));
  };
  Node* bigger = allocate_node(grown(node->child_capacity, children), grown(node->entry_capacity, held));
  const uint32_t have_children = child_count(ref), have_entries = entry_count(ref, depth);
  if (have_children)
    std::memcpy(static_cast<void*>(child(bigger, have_children - 1)), child(node, have_children - 1),
                sizeof(NodeRef) * have_children);
  if (have_entries) std::memcpy(static_cast<void*>(entries(bigger)), entries(node), sizeof(Entry) * have_entries);
  free_node(node);
  ref.node = bigger;
  return bigger;
}

// Places `e` at entry position `at` of an owned node holding `held`
// entries (the caller updates the masks).
void insert_entry(NodeRef& ref, unsigned depth, uint32_t at, uint32_t held, const Entry& e) {
  Node* node = make_room(ref, depth, child_count(ref), held + 1);
  Entry* list = entries(node);
  std::memmove(static_cast<void*>(list + at + 1), list + at, sizeof(Entry) * (held - at));
  list[at] = e;
}

void remove_entry(Node* node, uint32_t at, uint32_t held) {
  Entry* list = entries(node);
  std::memmove(static_cast<void*>(list + at), list + at + 1, sizeof(Entry) * (held - at - 1));
}

void insert_child(NodeRef& ref, unsigned depth, uint32_t at, const NodeRef& added) {
  const uint32_t children = child_count(ref);
  Node* node = make_room(ref, depth, children + 1, entry_count(ref, depth));
  if (children > at)
    std::memmove(static_cast<void*>(child(node, children)), child(node, children - 1),
                 sizeof(NodeRef) * (children - at));
  *child(node, at) = added;
}

void remove_child(Node* node, uint32_t at, uint32_t children) {
  if (children - 1 > at)
    std::memmove(static_cast<void*>(child(node, children - 2)), child(node, children - 1),
                 sizeof(NodeRef) * (children - 1 - at));
}

NodeRef pair_node(unsigned depth, const Entry& a, const Entry& b) {
  if (depth == kBucketDepth) {
    Node* node = allocate_node(0, 2);
    entries(node)[0] = a;
    entries(node)[1] = b;
    return {node, 2, 0};
  }
  const uint32_t bit_a = slot_bit(a.hash, depth), bit_b = slot_bit(b.hash, depth);
  if (bit_a == bit_b) {
    Node* node = allocate_node(1, 1);
    *child(node, 0) = pair_node(depth + 1, a, b);
    return {node, 0, bit_a};
  }
  Node* node = allocate_node(0, 2);
  entries(node)[0] = bit_a < bit_b ? a : b;
  entries(node)[1] = bit_a < bit_b ? b : a;
  return {node, bit_a | bit_b, 0};
}

struct KeyArgs {
  uint64_t hash;
  std::string_view term;
  uint16_t field;
};

// True when the key was new.
bool insert_at(NodeRef& ref, unsigned depth, const KeyArgs& key, uint64_t number) {
  Node* node = own(ref, depth);
  if (depth == kBucketDepth) {
    for (uint32_t i = 0; i < ref.entry_slots; ++i) {
      if (matches(entries(node)[i], key.hash, key.term, key.field)) {
        entries(node)[i].number = number;
        return false;
      }
    }
    insert_entry(ref, depth, ref.entry_slots, ref.entry_slots, make_entry(key.hash, key.term, key.field, number));
    ++ref.entry_slots;
    return true;
  }
  const uint32_t bit = slot_bit(key.hash, depth);
  if (ref.child_slots & bit) return insert_at(*child(node, index_of(ref.child_slots, bit)), depth + 1, key, number);
  const uint32_t at = index_of(ref.entry_slots, bit);
  const uint32_t held = count_bits(ref.entry_slots);
  if (!(ref.entry_slots & bit)) {
    insert_entry(ref, depth, at, held, make_entry(key.hash, key.term, key.field, number));
    ref.entry_slots |= bit;
    return true;
  }
  Entry& present = entries(node)[at];
  if (matches(present, key.hash, key.term, key.field)) {
    present.number = number;
    return false;
  }
  // Two keys in one slot: both move down into a new child.
  const NodeRef pair = pair_node(depth + 1, present, make_entry(key.hash, key.term, key.field, number));
  remove_entry(node, at, held);
  ref.entry_slots &= ~bit;
  insert_child(ref, depth, index_of(ref.child_slots, bit), pair);
  ref.child_slots |= bit;
  return true;
}

bool erase_at(NodeRef& ref, unsigned depth, const KeyArgs& key) {
  Node* node = own(ref, depth);
  if (depth == kBucketDepth) {
    for (uint32_t i = 0; i < ref.entry_slots; ++i) {
      if (matches(entries(node)[i], key.hash, key.term, key.field)) {
        drop_entry(entries(node)[i]);
        remove_entry(node, i, ref.entry_slots);
        --ref.entry_slots;
        return true;
      }
    }
    return false;
  }
  const uint32_t bit = slot_bit(key.hash, depth);
  if (ref.entry_slots & bit) {
    const uint32_t at = index_of(ref.entry_slots, bit);
    if (!matches(entries(node)[at], key.hash, key.term, key.field)) return false;
    drop_entry(entries(node)[at]);
    remove_entry(node, at, count_bits(ref.entry_slots));
    ref.entry_slots &= ~bit;
    return true;
  }
  if (!(ref.child_slots & bit)) return false;
  const uint32_t at = index_of(ref.child_slots, bit);
  NodeRef& below = *child(node, at);
  if (!erase_at(below, depth + 1, key)) return false;
  // A child left with one entry and no children gives its entry back to
  // this slot; an emptied child goes. The child is this copy's own now.
  const uint32_t left = entry_count(below, depth + 1);
  if (below.child_slots != 0 || left > 1) return true;
  const NodeRef gone = below;
  remove_child(node, at, child_count(ref));
  ref.child_slots &= ~bit;
  if (left == 1) {
    insert_entry(ref, depth, index_of(ref.entry_slots, bit), count_bits(ref.entry_slots), entries(gone.node)[0]);
    ref.entry_slots |= bit;
  }
  free_node(gone.node);
  return true;
}

void visit(const NodeRef& ref, unsigned depth, LexicalKey& key, void (*f)(void*, const LexicalKey&, uint64_t),
           void* context) {
  const Node* node = ref.node;
  const uint32_t held = entry_count(ref, depth);
  for (uint32_t i = 0; i < held; ++i) {
    const Entry& e = entries(node)[i];
    key.term.assign(term_of(e));
    key.field = e.field;
    f(context, key, e.number);
  }
  const uint32_t children = child_count(ref);
  for (uint32_t i = 0; i < children; ++i) visit(*child(node, i), depth + 1, key, f, context);
}

}  // namespace

uint64_t hash_lexical_key(std::string_view term, uint16_t field) {
  // u64 length, the bytes, u16 field: hashed from one buffer for short
  // terms, which are nearly all of them.
  uint8_t small[64];
  const size_t n = 8 + term.size() + 2;
  std::vector<uint8_t> large;
  uint8_t* buffer = small;
  if (n > sizeof(small)) {
    large.resize(n);
    buffer = large.data();
  }
  store_u64(buffer, term.size());
  if (!term.empty()) std::memcpy(buffer + 8, term.data(), term.size());
  store_u16(buffer + 8 + term.size(), field);
  return xxh3_64(buffer, n);
}

LexicalKeyTable::LexicalKeyTable(const LexicalKeyTable& other)
    : hash_(other.hash_), root_(other.root_), size_(other.size_) {
  if (root_.node) root_.node->refs.fetch_add(1, std::memory_order_relaxed);
}

LexicalKeyTable::LexicalKeyTable(LexicalKeyTable&& other) noexcept
    : hash_(other.hash_), root_(other.root_), size_(other.size_) {
  other.root_ = {};
  other.size_ = 0;
}

LexicalKeyTable& LexicalKeyTable::operator=(const LexicalKeyTable& other) {
  if (this == &other) return *this;
  if (other.root_.node) other.root_.node->refs.fetch_add(1, std::memory_order_relaxed);
  release(root_, 0);
  hash_ = other.hash_;
  root_ = other.root_;
  size_ = other.size_;
  return *this;
}

LexicalKeyTable& LexicalKeyTable::operator=(LexicalKeyTable&& other) noexcept {
  if (this == &other) return *this;
  release(root_, 0);
  hash_ = other.hash_;
  root_ = other.root_;
  size_ = other.size_;
  other.root_ = {};
  other.size_ = 0;
  return *this;
}

LexicalKeyTable::~LexicalKeyTable() { release(root_, 0); }

void LexicalKeyTable::find_many(std::span<const LexicalKeyProbe> probes,
                                std::span<std::optional<uint64_t>> out) const {
  constexpr size_t kBatch = 16;
  enum class Kind : uint8_t { Entry, Child, Bucket };
  for (size_t from = 0; from < probes.size(); from += kBatch) {
    const size_t n = std::min(kBatch, probes.size() - from);
    uint64_t hash[kBatch];
    NodeRef at[kBatch];
    unsigned depth[kBatch];
    const void* slot[kBatch];
    Kind kind[kBatch];
    size_t active[kBatch];
    size_t live = 0;
    // Finds the probe's slot in the node `at` names and asks the cache for
    // it; false when the slot is empty (the key is absent).
    auto aim = [&](size_t k) {
      const NodeRef& ref = at[k];
      if (depth[k] == kBucketDepth) {
        kind[k] = Kind::Bucket;
        slot[k] = entries(ref.node);
        prefetch_read_range(slot[k], sizeof(Entry) * std::min<uint32_t>(ref.entry_slots, 4));
        return true;
      }
      const uint32_t bit = slot_bit(hash[k], depth[k]);
      if (ref.entry_slots & bit) {
        kind[k] = Kind::Entry;
        slot[k] = entries(ref.node) + index_of(ref.entry_slots, bit);
        prefetch_read_range(slot[k], sizeof(Entry));
        return true;
      }
      if (ref.child_slots & bit) {
        kind[k] = Kind::Child;
        slot[k] = child(ref.node, index_of(ref.child_slots, bit));
        prefetch_read(slot[k]);
        return true;
      }
      return false;
    };
    for (size_t k = 0; k < n; ++k) {
      out[from + k] = std::nullopt;
      if (!root_.node) continue;
      hash[k] = hash_(probes[from + k].term, probes[from + k].field);
      at[k] = root_;
      depth[k] = 0;
      if (aim(k)) active[live++] = k;
    }
    // Each round reads the slots the round before asked for: an entry
    // settles its probe, a child reference gives the next slot to ask for.
    while (live > 0) {
      size_t still = 0;
      for (size_t a = 0; a < live; ++a) {
        const size_t k = active[a];
        const LexicalKeyProbe& probe = probes[from + k];
        switch (kind[k]) {
          case Kind::Entry: {
            const Entry& e = *static_cast<const Entry*>(slot[k]);
            if (matches(e, hash[k], probe.term, probe.field)) out[from + k] = e.number;
            break;
          }
          case Kind::Bucket: {
            const Entry* list = static_cast<const Entry*>(slot[k]);
            for (uint32_t i = 0; i < at[k].entry_slots; ++i) {
              if (matches(list[i], hash[k], probe.term, probe.field)) out[from + k] = list[i].number;
            }
            break;
          }
          case Kind::Child:
            at[k] = *static_cast<const NodeRef*>(slot[k]);
            ++depth[k];
            if (aim(k)) active[still++] = k;
            break;
        }
      }
      live = still;
    }
  }
}

std::optional<uint64_t> LexicalKeyTable::find(std::string_view term, uint16_t field) const {
  const LexicalKeyProbe probe{term, field};
  std::optional<uint64_t> found;
  find_many({&probe, 1}, {&found, 1});
  return found;
}

void LexicalKeyTable::insert(std::string_view term, uint16_t field, uint64_t number) {
  if (!root_.node) root_ = {allocate_node(kSlots, 4), 0, 0};
  if (insert_at(root_, 0, KeyArgs{hash_(term, field), term, field}, number)) ++size_;
}

bool LexicalKeyTable::erase(std::string_view term, uint16_t field) {
  // Looked up first so that a missing key copies no node.
  if (!find(term, field)) return false;
  if (!erase_at(root_, 0, KeyArgs{hash_(term, field), term, field})) return false;
  --size_;
  if (root_.entry_slots == 0 && root_.child_slots == 0) {
    release(root_, 0);
    root_ = {};
  }
  return true;
}

void LexicalKeyTable::visit_all(void (*f)(void*, const LexicalKey&, uint64_t), void* context) const {
  if (!root_.node) return;
  LexicalKey key;
  visit(root_, 0, key, f, context);
}

}  // namespace qe

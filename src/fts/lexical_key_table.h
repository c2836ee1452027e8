// LexicalKeyTable: the lexical map's key table, (term bytes, field id) to
// list number, shared between a map and its copies.
//
// It is a hash trie: each level takes five bits of the key's 64-bit hash and
// a node holds, per slot, either one entry or a child node; keys whose whole
// hash is equal share a bucket at the bottom and are told apart by comparing
// term bytes and field id. A copy shares the root; a change first copies
// the nodes on its path that another copy still holds (a handful of small
// nodes), so a writer's working copy pays for the keys it adds or removes,
// never for the size of the vocabulary, and the installed table never
// changes.
//
// Nodes held only by this copy are changed in place, which is safe because
// no one else can reach them.
//
// Layout, for lookups that miss the cache once per level: a node is one
// block, its entries after a small header and its child references before
// it. A child reference carries the child's slot masks, so the parent's
// slot alone tells where the next slot lies; an entry carries its hash,
// field and (short) term bytes, so the slot alone settles a lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qe {

namespace key_table_detail {
struct Node;
// A reference to a node with the node's slot masks (at the bucket depth,
// entry_slots counts the bucket's entries instead).
struct NodeRef {
  Node* node = nullptr;
  uint32_t entry_slots = 0;
  uint32_t child_slots = 0;
};
}  // namespace key_table_detail

// A table key: term bytes and field id.
struct LexicalKey {
  std::string term;
  uint16_t field = 0;
  bool operator==(const LexicalKey&) const = default;
};

// XXH3-64 over (u64 term length, term bytes, u16 field), little-endian.
[[nodiscard]] uint64_t hash_lexical_key(std::string_view term, uint16_t field);

// One key to look up with find_many.
struct LexicalKeyProbe {
  std::string_view term;
  uint16_t field = 0;
};

class LexicalKeyTable {
 public:
  using HashFunction = uint64_t (*)(std::string_view term, uint16_t field);

  LexicalKeyTable() = default;
  // A table hashing with `hash` (tests use weak hashes to force collisions).
  explicit LexicalKeyTable(HashFunction hash) : hash_(hash) {}
  LexicalKeyTable(const LexicalKeyTable& other);
  LexicalKeyTable(LexicalKeyTable&& other) noexcept;
  LexicalKeyTable& operator=(const LexicalKeyTable& other);
  LexicalKeyTable& operator=(LexicalKeyTable&& other) noexcept;
  ~LexicalKeyTable();

  uint64_t size() const { return size_; }

  std::optional<uint64_t> find(std::string_view term, uint16_t field) const;
  // find for every probe, out[i] for probes[i] (out as long as probes).
  // The lookups descend the trie side by side, a level at a time, asking
  // the cache for the next level of all of them before reading any, so a
  // large table's misses overlap.
  void find_many(std::span<const LexicalKeyProbe> probes, std::span<std::optional<uint64_t>> out) const;
  // Enters the key with `number`, or gives an existing key that number.
  void insert(std::string_view term, uint16_t field, uint64_t number);
  // Removes the key; false when it was absent.
  bool erase(std::string_view term, uint16_t field);

  // Calls f(key, number) for every entry, in no particular order; `key`
  // is rebuilt for each entry, so f copies what it keeps.
  template <class F>
  void for_each(F&& f) const {
    visit_all([](void* context, const LexicalKey& key, uint64_t number) { (*static_cast<F*>(context))(key, number); },
              &f);
  }

 private:
  void visit_all(void (*f)(void*, const LexicalKey&, uint64_t), void* context) const;

  HashFunction hash_ = hash_lexical_key;
  key_table_detail::NodeRef root_;
  uint64_t size_ = 0;
};

}  // namespace qe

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
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qe {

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

  // Calls f(key, number) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    if (root_) visit(*root_, f);
  }

 private:
  struct Entry {
    uint64_t hash = 0;
    LexicalKey key;
    uint64_t number = 0;
  };
  struct Node {
    uint32_t entry_slots = 0;  // slots holding an entry
    uint32_t child_slots = 0;  // slots holding a child node
    std::vector<Entry> entries;  // in slot order (a bucket at the bottom: any order)
    std::vector<std::shared_ptr<Node>> children;  // in slot order
  };

  template <class F>
  static void visit(const Node& node, F& f) {
    for (const Entry& e : node.entries) f(e.key, e.number);
    for (const auto& child : node.children) visit(*child, f);
  }

  static Node& own(std::shared_ptr<Node>& node);
  static bool insert_at(Node& node, unsigned depth, Entry&& entry);
  static bool erase_at(Node& node, unsigned depth, uint64_t hash, std::string_view term, uint16_t field);
  static std::shared_ptr<Node> pair_node(unsigned depth, Entry&& a, Entry&& b);

  HashFunction hash_ = hash_lexical_key;
  std::shared_ptr<Node> root_;
  uint64_t size_ = 0;
};

}  // namespace qe

#include "fts/lexical_key_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sys/bytes.h"
#include "sys/checksum.h"
#include "sys/prefetch.h"

namespace qe {

namespace {

constexpr unsigned kBitsPerLevel = 5;
// Thirteen levels use up the 64 hash bits; below them, a bucket of keys
// with equal hashes.
constexpr unsigned kBucketDepth = 13;

uint32_t slot_bit(uint64_t hash, unsigned depth) {
  return uint32_t{1} << ((hash >> (kBitsPerLevel * depth)) & 31);
}

// The position of `bit`'s element among the elements of `slots`.
size_t index_of(uint32_t slots, uint32_t bit) { return static_cast<size_t>(std::popcount(slots & (bit - 1))); }

bool same_key(const LexicalKey& key, std::string_view term, uint16_t field) {
  return key.field == field && key.term == term;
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

LexicalKeyTable::Node& LexicalKeyTable::own(std::shared_ptr<Node>& node) {
  if (node.use_count() > 1) node = std::make_shared<Node>(*node);
  return *node;
}

void LexicalKeyTable::find_many(std::span<const LexicalKeyProbe> probes,
                                std::span<std::optional<uint64_t>> out) const {
  constexpr size_t kBatch = 16;
  for (size_t from = 0; from < probes.size(); from += kBatch) {
    const size_t n = std::min(kBatch, probes.size() - from);
    uint64_t hash[kBatch];
    const Node* node[kBatch];
    const Entry* entry[kBatch];
    unsigned depth[kBatch];
    size_t active[kBatch];
    size_t live = 0;
    for (size_t k = 0; k < n; ++k) {
      out[from + k] = std::nullopt;
      if (!root_) continue;
      hash[k] = hash_(probes[from + k].term, probes[from + k].field);
      node[k] = root_.get();
      depth[k] = 0;
      active[live++] = k;
    }
    while (live > 0) {
      // Each node is in cache (or on its way): find the slot, ask for it.
      for (size_t a = 0; a < live; ++a) {
        const size_t k = active[a];
        entry[k] = nullptr;
        const Node& at = *node[k];
        if (depth[k] == kBucketDepth) continue;
        const uint32_t bit = slot_bit(hash[k], depth[k]);
        if (at.entry_slots & bit) {
          entry[k] = &at.entries[index_of(at.entry_slots, bit)];
          prefetch_read_range(entry[k], sizeof(Entry));
        } else if (at.child_slots & bit) {
          prefetch_read(&at.children[index_of(at.child_slots, bit)]);
        }
      }
      // Each slot is in cache: settle the probe, or step to the child and
      // ask for it.
      size_t still = 0;
      for (size_t a = 0; a < live; ++a) {
        const size_t k = active[a];
        const LexicalKeyProbe& probe = probes[from + k];
        const Node& at = *node[k];
        if (depth[k] == kBucketDepth) {
          for (const Entry& e : at.entries) {
            if (same_key(e.key, probe.term, probe.field)) out[from + k] = e.number;
          }
          continue;
        }
        if (entry[k] != nullptr) {
          if (entry[k]->hash == hash[k] && same_key(entry[k]->key, probe.term, probe.field))
            out[from + k] = entry[k]->number;
          continue;
        }
        const uint32_t bit = slot_bit(hash[k], depth[k]);
        if (!(at.child_slots & bit)) continue;
        node[k] = at.children[index_of(at.child_slots, bit)].get();
        ++depth[k];
        prefetch_read_range(node[k], sizeof(Node));
        active[still++] = k;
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

std::shared_ptr<LexicalKeyTable::Node> LexicalKeyTable::pair_node(unsigned depth, Entry&& a, Entry&& b) {
  auto node = std::make_shared<Node>();
  if (depth == kBucketDepth) {
    node->entries.push_back(std::move(a));
    node->entries.push_back(std::move(b));
    return node;
  }
  const uint32_t bit_a = slot_bit(a.hash, depth), bit_b = slot_bit(b.hash, depth);
  if (bit_a == bit_b) {
    node->child_slots = bit_a;
    node->children.push_back(pair_node(depth + 1, std::move(a), std::move(b)));
    return node;
  }
  node->entry_slots = bit_a | bit_b;
  if (bit_a < bit_b) {
    node->entries.push_back(std::move(a));
    node->entries.push_back(std::move(b));
  } else {
    node->entries.push_back(std::move(b));
    node->entries.push_back(std::move(a));
  }
  return node;
}

bool LexicalKeyTable::insert_at(Node& node, unsigned depth, Entry&& entry) {
  if (depth == kBucketDepth) {
    for (Entry& e : node.entries) {
      if (e.key == entry.key) {
        e.number = entry.number;
        return false;
      }
    }
    node.entries.push_back(std::move(entry));
    return true;
  }
  const uint32_t bit = slot_bit(entry.hash, depth);
  if (node.child_slots & bit) {
    return insert_at(own(node.children[index_of(node.child_slots, bit)]), depth + 1, std::move(entry));
  }
  const size_t at = index_of(node.entry_slots, bit);
  if (!(node.entry_slots & bit)) {
    node.entries.insert(node.entries.begin() + static_cast<ptrdiff_t>(at), std::move(entry));
    node.entry_slots |= bit;
    return true;
  }
  Entry& present = node.entries[at];
  if (present.hash == entry.hash && present.key == entry.key) {
    present.number = entry.number;
    return false;
  }
  // Two keys in one slot: both move down into a new child.
  Entry moved = std::move(present);
  node.entries.erase(node.entries.begin() + static_cast<ptrdiff_t>(at));
  node.entry_slots &= ~bit;
  node.child_slots |= bit;
  node.children.insert(node.children.begin() + static_cast<ptrdiff_t>(index_of(node.child_slots, bit)),
                       pair_node(depth + 1, std::move(moved), std::move(entry)));
  return true;
}

bool LexicalKeyTable::erase_at(Node& node, unsigned depth, uint64_t hash, std::string_view term, uint16_t field) {
  if (depth == kBucketDepth) {
    for (size_t i = 0; i < node.entries.size(); ++i) {
      if (same_key(node.entries[i].key, term, field)) {
        node.entries.erase(node.entries.begin() + static_cast<ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }
  const uint32_t bit = slot_bit(hash, depth);
  if (node.entry_slots & bit) {
    const size_t at = index_of(node.entry_slots, bit);
    if (node.entries[at].hash != hash || !same_key(node.entries[at].key, term, field)) return false;
    node.entries.erase(node.entries.begin() + static_cast<ptrdiff_t>(at));
    node.entry_slots &= ~bit;
    return true;
  }
  if (!(node.child_slots & bit)) return false;
  const size_t at = index_of(node.child_slots, bit);
  Node& child = own(node.children[at]);
  if (!erase_at(child, depth + 1, hash, term, field)) return false;
  // A child left with one entry and no children gives its entry back to
  // this slot; an emptied child goes.
  if (child.children.empty() && child.entries.size() <= 1) {
    std::optional<Entry> last;
    if (!child.entries.empty()) last = std::move(child.entries.front());
    node.children.erase(node.children.begin() + static_cast<ptrdiff_t>(at));
    node.child_slots &= ~bit;
    if (last) {
      node.entries.insert(node.entries.begin() + static_cast<ptrdiff_t>(index_of(node.entry_slots, bit)),
                          std::move(*last));
      node.entry_slots |= bit;
    }
  }
  return true;
}

void LexicalKeyTable::insert(std::string_view term, uint16_t field, uint64_t number) {
  if (!root_) root_ = std::make_shared<Node>();
  Entry entry{hash_(term, field), LexicalKey{std::string(term), field}, number};
  if (insert_at(own(root_), 0, std::move(entry))) ++size_;
}

bool LexicalKeyTable::erase(std::string_view term, uint16_t field) {
  // Looked up first so that a missing key copies no node.
  if (!find(term, field)) return false;
  const uint64_t hash = hash_(term, field);
  Node& root = own(root_);
  if (!erase_at(root, 0, hash, term, field)) return false;
  --size_;
  if (root.entries.empty() && root.children.empty()) root_.reset();
  return true;
}

}  // namespace qe

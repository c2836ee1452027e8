// Cascade rules of a namespace root: rule (parent, child, attribute) deletes
// every document of `child` whose Id128 column `attribute` holds the id of a
// deleted `parent` document. The root's ".qe-cascades" holds the rule set
// as one namespace record whose payload is "QECASCADE1" LF, then one line
// "parent TAB child TAB attribute LF" per rule in set order. The rules never
// form a cycle: a rule that would close one is refused.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr std::string_view kCascadeRulesFileName = ".qe-cascades";
inline constexpr std::string_view kCascadeRulesTempFileName = ".qe-cascades.tmp";
inline constexpr std::string_view kCascadeRulesVersion = "QECASCADE1";

struct CascadeRule {
  std::string parent;
  std::string child;
  uint32_t attribute = 0;  // column id in the child's schema

  // Set order: parent bytes, child bytes, then the attribute as a number.
  friend bool operator<(const CascadeRule& a, const CascadeRule& b) {
    return std::tie(a.parent, a.child, a.attribute) < std::tie(b.parent, b.child, b.attribute);
  }
  friend bool operator==(const CascadeRule&, const CascadeRule&) = default;
};

using CascadeRuleSet = std::set<CascadeRule>;

// The whole framed file.
[[nodiscard]] Bytes encode_cascade_rules(const CascadeRuleSet& rules);
// Accepts only a canonical, cycle-free rule file; `path` names it in errors.
[[nodiscard]] Result<CascadeRuleSet, StoreError> decode_cascade_rules(std::string_view path, ByteView bytes);
// The root's rule set; a missing file is the empty set.
[[nodiscard]] Result<CascadeRuleSet, StoreError> read_cascade_rules(std::string_view root);

// Refuses with CascadeCycle when adding `rule` would close a cycle; the
// path printed starts at the new rule's parent ("C -> A -> B -> C").
[[nodiscard]] Result<void, StoreError> check_cascade_cycle(const CascadeRuleSet& rules, const CascadeRule& rule);

}  // namespace qe

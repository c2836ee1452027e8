/*
 * Converts cascade rules to and from one canonical text inside a namespace record, and guards them
 * against cycles. Decoding adds the lines one by one, testing each against the rules before it,
 * then encodes the result again and compares it with the input, so a rule set has a single
 * accepted byte form. The same cycle check serves rules being newly declared.
 */
#include "namespace/cascade_rules.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "sys/utf8_check.h"

namespace qe {
namespace {

std::string join_path(const std::string& root, std::string_view name) {
  if (!root.empty() && root.back() == '/') return root + std::string(name);
  return root + "/" + std::string(name);
}

// A u32 in decimal; a leading '+' is read (the canonical check refuses it
// afterwards, with the message of a noncanonical file).
bool parse_attribute(std::string_view text, uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The value is at most UINT32_MAX before each step, so the 64-bit product cannot overflow. For
    // 4294967296 the last step gives 429496729 * 10 + 6, one above the limit, and is refused.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

Bytes encode_cascade_rules(const CascadeRuleSet& rules) {
  std::string text(kCascadeRulesVersion);
  text.push_back('\n');
  // Set order makes the bytes depend on the rules alone, not on the order they were added. Names
  // go in unescaped, so they must contain no tab or line feed.
  for (const CascadeRule& rule : rules) {
    text += rule.parent;
    text.push_back('\t');
    text += rule.child;
    text.push_back('\t');
    text += std::to_string(rule.attribute);
    text.push_back('\n');
  }
  return encode_namespace_record(Bytes(text.begin(), text.end()));
}

Result<CascadeRuleSet, StoreError> decode_cascade_rules(std::string_view path, ByteView bytes) {
  auto fail = [&](std::string text) { return Err(make_namespace_io_error_with_message(path, std::move(text))); };
  QE_TRY(Bytes payload, decode_namespace_record(path, bytes));
  if (!is_valid_utf8(payload)) return fail("cascade UTF-8");
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const size_t header = kCascadeRulesVersion.size() + 1;
  // The length test comes first and keeps the index of the line feed within the text.
  if (text.size() <= kCascadeRulesVersion.size() || text.substr(0, kCascadeRulesVersion.size()) != kCascadeRulesVersion ||
      text[kCascadeRulesVersion.size()] != '\n')
    return fail("cascade version");

  CascadeRuleSet rules;
  size_t start = header;
  while (start < text.size()) {
    // A last line without a line feed is still parsed; the canonical comparison refuses it later.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    size_t field_start = 0;
    while (true) {
      const size_t tab = line.find('\t', field_start);
      // Empty fields are kept, so "a", tab, tab, "5" gives three fields and the empty name is left
      // to the name check.
      fields.push_back(line.substr(field_start, tab == std::string_view::npos ? std::string_view::npos : tab - field_start));
      if (tab == std::string_view::npos) break;
      field_start = tab + 1;
    }
    // An empty line still yields one empty field, so it needs this test ahead of the field counts.
    if (line.empty()) return fail("cascade parent");
    if (fields.size() < 2) return fail("cascade child");
    if (fields.size() < 3) return fail("cascade attribute");
    uint32_t attribute = 0;
    if (!parse_attribute(fields[2], attribute)) return fail("cascade attribute");
    if (fields.size() > 3 || !is_valid_namespace_name(fields[0]) || !is_valid_namespace_name(fields[1]))
      return fail("invalid cascade rule");
    CascadeRule rule{std::string(fields[0]), std::string(fields[1]), attribute};
    // Testing against the earlier lines is enough, because whichever line completes a cycle is the
    // one refused.
    QE_TRY_VOID(check_cascade_cycle(rules, rule));
    if (!rules.insert(std::move(rule)).second) return fail("duplicate cascade rule");
  }

  const Bytes canonical = encode_cascade_rules(rules);
  // Compares the whole framed input, length included. This is where "+5", "007" and lines out of
  // set order are refused.
  if (!std::equal(canonical.begin(), canonical.end(), bytes.begin(), bytes.end()))
    return fail("noncanonical cascade record");
  return rules;
}

Result<CascadeRuleSet, StoreError> read_cascade_rules(std::string_view root) {
  const std::string path = join_path(std::string(root), kCascadeRulesFileName);
  QE_TRY(std::optional<Bytes> bytes, read_namespace_record_if_present(path));
  if (!bytes) return CascadeRuleSet{};
  return decode_cascade_rules(path, *bytes);
}

Result<void, StoreError> check_cascade_cycle(const CascadeRuleSet& rules, const CascadeRule& rule) {
  if (rule.parent == rule.child) return Err(StoreError::cascade_cycle({rule.parent, rule.parent}));
  // Breadth-first from the new child over the existing rules: reaching the
  // new parent means the new edge closes a cycle, and the path found is the
  // shortest one, printed from the parent.
  std::deque<std::pair<std::string, std::vector<std::string>>> queue;
  // Each entry carries its path from the new parent. With rules A to B and B to C, adding C to A
  // starts at A with [C, A], goes on to B with [C, A, B], and reaches C with [C, A, B, C], which
  // is reported.
  queue.emplace_back(rule.child, std::vector<std::string>{rule.parent, rule.child});
  std::set<std::string> visited;
  while (!queue.empty()) {
    auto [name, path] = std::move(queue.front());
    queue.pop_front();
    if (name == rule.parent) return Err(StoreError::cascade_cycle(std::move(path)));
    // Expands a name once even if several paths lead to it, which bounds the search.
    if (!visited.insert(name).second) continue;
    // An empty child and attribute 0 form the lowest key for this parent, so the walk starts at
    // its first rule and ends when the parent changes.
    for (auto it = rules.lower_bound(CascadeRule{name, "", 0}); it != rules.end() && it->parent == name; ++it) {
      std::vector<std::string> next = path;
      next.push_back(it->child);
      queue.emplace_back(it->child, std::move(next));
    }
  }
  return Ok{};
}

}  // namespace qe

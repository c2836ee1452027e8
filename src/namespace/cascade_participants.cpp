/*
 * Checks and stores cascade rules against the opened participants, and expands a batch's delete
 * ids along those rules. The expansion first closes the set of namespaces the rules reach, then
 * scans each affected child store once for its references, and from there works in memory until no
 * set grows. The requests are rewritten at the very end, so an earlier failure leaves them
 * untouched.
 */
#include "namespace/cascade_participants.h"

#include <algorithm>
#include <set>
#include <utility>

#include "namespace/namespace_record.h"
#include "query/document_scan.h"
#include "query/stored_document.h"
#include "segment/file_system.h"

namespace qe {
namespace {

constexpr uint64_t kCascadeScanPageSize = 1024;

std::string join_path(std::string_view root, std::string_view name) {
  std::string path(root);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

StoreError root_error(std::string_view root, std::string text) {
  return make_namespace_io_error_with_message(root, std::move(text));
}

StoreError missing_participant(std::string_view root, std::string_view name) {
  return root_error(root, "missing cascade participant " + std::string(name));
}

// Ids ordered as unsigned 128-bit numbers read little-endian.
struct LittleEndianIdLess {
  // Byte 15 is the most significant, so the comparison runs from the back. The number 2 (first
  // byte 2) sorts before 256 (second byte 1), which a comparison from the front would reverse.
  bool operator()(const DocId& a, const DocId& b) const {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
  }
};
using IdSet = std::set<DocId, LittleEndianIdLess>;

// One value of a child's reference column naming a parent document.
struct CascadeReference {
  // Both names are borrowed: the parent's from a rule in the rule set, the child's from a key of
  // the participants map. Those containers must outlive the references.
  const std::string* parent = nullptr;
  DocId referenced{};
  const std::string* child = nullptr;
  DocId child_document{};
};

// Every reference the relevant rules find in one child store: the store's
// live documents in storage order, attributes only, one page of 1,024 at a
// time.
Result<void, StoreError> collect_child_references(std::string_view root, Store& store, const std::string& child,
                                                  const std::vector<const CascadeRule*>& rules,
                                                  std::vector<CascadeReference>& out) {
  ScanRequest request;
  request.order = ScanOrder{};
  request.limit = kCascadeScanPageSize;
  request.include = kIncludeAttributes;
  request.deadline = make_undeadlined_context(create_cancel_state());
  while (true) {
    auto page = scan_documents(store, request);
    if (!page.ok()) return Err(root_error(root, page.error().message()));
    for (const StoredDocument& document : page.value().documents) {
      if (!document.attributes) continue;
      for (const AttributeValue& value : *document.attributes) {
        // Runs through the whole rule list without stopping at a match, because several parents
        // may share a column. With rules (A, C, 5) and (B, C, 5), one value in column 5 of C gives
        // two references.
        for (const CascadeRule* rule : rules) {
          if (rule->attribute != value.column_id) continue;
          const auto* id = std::get_if<Id128>(&value.value);
          // The column was validated as Id128, so a value of another type ends the cascade with an
          // error instead of being passed over, which could leave a dependent document undeleted.
          if (id == nullptr) return Err(root_error(root, "cascade reference is not id128"));
          out.push_back(CascadeReference{&rule->parent, *id, &child, document.doc_id});
        }
      }
    }
    // No cursor means the last page was read; otherwise the same request continues from the new
    // cursor.
    if (!page.value().next_cursor) return Ok{};
    request.cursor = page.value().next_cursor;
  }
}

}  // namespace

Result<void, StoreError> validate_cascade_rules(std::string_view root, const OpenedParticipants& participants,
                                                const CascadeRule& rule) {
  // The parent is looked up first, so it is the one named when both ends are absent.
  if (participants.count(rule.parent) == 0) return Err(missing_participant(root, rule.parent));
  auto child = participants.find(rule.child);
  if (child == participants.end()) return Err(missing_participant(root, rule.child));
  const ColumnDefinition* column = find_column_definition_by_id(child->second->schema, rule.attribute);
  if (column == nullptr || column->column_type != ColumnType::Id128)
    return Err(root_error(root, "cascade attribute must be a declared id128 column"));
  return Ok{};
}

Result<void, StoreError> declare_cascade_rules(std::string_view root, const OpenedParticipants& participants,
                                               const CascadeRule& rule) {
  QE_TRY_VOID(validate_cascade_rules(root, participants, rule));
  QE_TRY(CascadeRuleSet rules, read_cascade_rules(root));
  // Runs before anything is written, so a refused rule leaves the rule file as it was.
  QE_TRY_VOID(check_cascade_cycle(rules, rule));
  if (rules.count(rule) != 0) return Ok{};
  rules.insert(rule);
  const Bytes record = encode_cascade_rules(rules);
  // Comes before the temporary file is created, so a set that has grown too large leaves the
  // present rules in force.
  if (record.size() > kNamespaceRecordMaxBytes) return Err(root_error(root, "cascade record too large"));

  StoreFileSystem& fs = os_file_system();
  const std::string temporary = join_path(root, kCascadeRulesTempFileName);
  QE_TRY_VOID(write_file_and_sync(fs, temporary, record));
  auto renamed = fs.rename(temporary, join_path(root, kCascadeRulesFileName));
  if (!renamed.ok()) return Err(make_namespace_io_error(root, renamed.error()));
  // Makes the rename itself durable. A failure here is reported although the new rule file already
  // stands under its final name.
  return sync_namespace_directory(fs, root);
}

Result<void, StoreError> execute_cascade_deletes(std::string_view root, const OpenedParticipants& participants,
                                                 std::vector<BatchParticipant>& requests) {
  QE_TRY(CascadeRuleSet rules, read_cascade_rules(root));

  // Every namespace the rules reach from the participants must take part.
  std::set<std::string> reachable;
  for (const auto& [name, store] : participants) reachable.insert(name);
  // One pass may not be enough, since rules are visited in set order. From A with rules A to C, B
  // to D and C to B, the first pass adds C and B, the second adds D, and the third adds nothing
  // and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const CascadeRule& rule : rules)
      if (reachable.count(rule.parent) != 0 && reachable.insert(rule.child).second) grew = true;
  }
  for (const std::string& name : reachable)
    if (participants.count(name) == 0) return Err(missing_participant(root, name));

  std::vector<const CascadeRule*> relevant;
  for (const CascadeRule& rule : rules) {
    // A rule with an unreachable parent cannot fire. For the others both ends are now known to be
    // participants, so the validation below can fail only on the column.
    if (reachable.count(rule.parent) == 0) continue;
    QE_TRY_VOID(validate_cascade_rules(root, participants, rule));
    relevant.push_back(&rule);
  }

  // Each request gets an entry even when it deletes nothing, and repeated ids collapse. Explicit
  // ids are the seed; delete_filter is not read here.
  std::map<std::string, IdSet> deletions;
  for (const BatchParticipant& request : requests)
    deletions[request.name].insert(request.delete_ids.begin(), request.delete_ids.end());

  std::vector<CascadeReference> references;
  for (const auto& [name, store] : participants) {
    std::vector<const CascadeRule*> child_rules;
    // Gathers the rules for one child so that its store is scanned once, however many rules name
    // it.
    for (const CascadeRule* rule : relevant)
      if (rule->child == name) child_rules.push_back(rule);
    if (child_rules.empty()) continue;
    QE_TRY_VOID(collect_child_references(root, *store, name, child_rules, references));
  }

  // Sets only grow, so whole passes until one adds nothing follow chains of
  // rules to any depth.
  for (bool grew = true; grew;) {
    grew = false;
    // With rules A to C and C to B, references are listed by child name, B before C. If b1 names
    // c1, c1 names a1 and a1 is deleted, the first pass skips b1 and adds c1, the second adds b1,
    // and the third adds nothing.
    for (const CascadeReference& reference : references) {
      auto parent = deletions.find(*reference.parent);
      if (parent == deletions.end() || parent->second.count(reference.referenced) == 0) continue;
      auto child = deletions.find(*reference.child);
      // Sets exist for namespaces that have a request, so a child reached by the cascade needs one
      // too, even with an empty delete list.
      if (child == deletions.end()) return Err(root_error(root, "missing child ID set"));
      if (child->second.insert(reference.child_document).second) grew = true;
    }
  }

  for (BatchParticipant& request : requests) {
    auto set = deletions.find(request.name);
    if (set == deletions.end()) return Err(root_error(root, "missing cascade ID set"));
    // The set's order makes the ids ascending and free of duplicates.
    request.delete_ids.assign(set->second.begin(), set->second.end());
  }
  return Ok{};
}

}  // namespace qe

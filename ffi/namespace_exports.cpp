// The namespace exports that take no handle: qe_namespace_batch,
// qe_namespace_delete_cascade, qe_namespace_declare_cascade and
// qe_namespace_list. Their messages are the process-wide last error.
#include <string>
#include <vector>

#include "export_envelope.h"
#include "namespace/namespace_listing.h"
#include "namespace/namespace_transaction.h"
#include "namespace_batch_requests.h"
#include "namespace_list_result.h"
#include "qe.h"
#include "record_checks.h"
#include "store_error_status.h"

namespace qe {
namespace {

constexpr uint32_t kCascadeRulePrefix = 20;
constexpr uint32_t kNamespaceListRequestPrefix = 24;
constexpr uint32_t kNamespaceListResultPrefix = 24;

// The rule record is 4-byte aligned; only its first 20 bytes are read.
FfiOutcome check_cascade_rule_record(const qe_cascade_rule* rule) {
  // Null and alignment are settled before the head check receives the pointer. An address ending
  // in 4 passes here, though the 8-byte test used for the participant array would refuse it.
  if (rule == nullptr) return invalid_argument("request pointer is null");
  if (reinterpret_cast<uintptr_t>(rule) % 4 != 0) return invalid_argument("request pointer is misaligned");
  return check_record_head(rule, kCascadeRulePrefix);
}

// Writes one entry per value and has no capacity to check against, so the caller's array must hold
// as many entries as the core returns.
void copy_generations(const std::vector<uint64_t>& values, uint64_t* generations) {
  for (size_t i = 0; i < values.size(); ++i) generations[i] = values[i];
}

}  // namespace
}  // namespace qe

using namespace qe;

// Decodes the whole batch before the core runs, so a malformed participant stops the export with
// no cascade begun. Generations are copied out only after the core reports success.
extern "C" QE_API qe_status qe_namespace_delete_cascade(const qe_namespace_batch_request* request) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DecodedNamespaceBatch decoded, decode_namespace_batch_request(request, NamespaceBatchMode::DeleteCascade));
    auto generations = run_namespace_delete_cascade(decoded.root, std::move(decoded.participants));
    if (!generations.ok()) return Err(map_store_error_to_status(generations.error()));
    copy_generations(generations.value(), decoded.generations);
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_namespace_declare_cascade(const qe_namespace_batch_request* request,
                                                        const qe_cascade_rule* rule) {
  return run_global_export([&]() -> FfiOutcome {
    // The rule is checked ahead of the batch, so when both are malformed the caller hears about
    // the rule.
    QE_TRY_VOID(check_cascade_rule_record(rule));
    QE_TRY(DecodedNamespaceBatch decoded, decode_namespace_batch_request(request, NamespaceBatchMode::DeclareCascade));
    // The indexes refer to positions in the decoded batch, so they can be tested only after
    // decoding. With three participants, 2 is the last valid index and 3 is refused.
    if (rule->parent_index >= decoded.participants.size()) return invalid_argument("parent index out of bounds");
    if (rule->child_index >= decoded.participants.size()) return invalid_argument("child index out of bounds");
    // The names are copied here because the next call moves the participants away; building the
    // rule after that move would read from a moved-from vector.
    CascadeRule declared{decoded.participants[rule->parent_index].name, decoded.participants[rule->child_index].name,
                         rule->attribute_id};
    auto done = run_namespace_cascade_declaration(decoded.root, std::move(decoded.participants), std::move(declared));
    if (!done.ok()) return Err(map_store_error_to_status(done.error()));
    // This export hands back success alone and writes nothing to the generations array, although
    // the shared decoder still requires a valid one.
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_namespace_list(const qe_namespace_list_request* request,
                                              qe_namespace_list_result* result) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kNamespaceListRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kNamespaceListResultPrefix));
    QE_TRY(std::string root, decode_namespace_root(request->root, request->root_length));
    // The root decoder lets an empty path through, so the refusal has to be made here, before the
    // listing runs.
    if (root.empty()) return invalid_argument("namespace root must not be empty");
    auto names = list_namespace_names(root);
    // Listing failures have their own error type and mapping, unlike the other exports here, which
    // map a store error.
    if (!names.ok()) return Err(namespace_listing_status(names.error()));
    return fill_namespace_list_result(names.value(), result);
  });
}

// Runs the batch with no cascade. Plain mode makes the decoder demand at least two participants.
extern "C" QE_API qe_status qe_namespace_batch(const qe_namespace_batch_request* request) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DecodedNamespaceBatch decoded, decode_namespace_batch_request(request, NamespaceBatchMode::Plain));
    auto generations = run_namespace_transaction(decoded.root, std::move(decoded.participants), PlainTransaction{});
    if (!generations.ok()) return Err(map_store_error_to_status(generations.error()));
    // The move above took only the participants; the generations pointer in the decoded batch is
    // still valid here.
    copy_generations(generations.value(), decoded.generations);
    return Ok{};
  });
}

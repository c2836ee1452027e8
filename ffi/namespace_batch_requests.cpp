/*
 * Turns the raw batch records of the C interface into owned values that the namespace core can
 * work on. The request decoder checks the record, root, count and array pointers first, then walks
 * the participants in order, and the first fault ends the whole decode, so a caller gets a
 * complete batch or an error. Each participant's schema is decoded early because its documents,
 * delete filter and open options all depend on it. Names and delete ids are copied out of caller
 * memory, but the generations pointer still refers to the caller's array, which must outlive the
 * export's use of it.
 */
#include "namespace_batch_requests.h"

#include <new>
#include <utility>

#include "filter_record.h"
#include "fts/tokenizer_config.h"
#include "id_word_pairs.h"
#include "query/delete_where_selection.h"
#include "open_requests.h"
#include "record_checks.h"
#include "store/store_epoch.h"
#include "write_requests.h"

namespace qe {
namespace {

constexpr uint32_t kNamespaceSchemaPrefix = 48;

bool misaligned(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer) % 8 != 0; }

// The fixed options of a participant's store open: read-write, durability 0,
// commit tier 1, 250 ms close timeout, unlimited budgets, the declaration's
// schema, epoch and tokenizer.
OpenOptions participant_open_options(DecodedNamespaceSchema schema, TokenizerConfig tokenizer) {
  // Each setter below consumes the options and hands them back, so its return value has to be
  // kept; the moved-from object must not be used in its place.
  OpenOptions options;
  options.access_mode = AccessMode::ReadWrite;
  options.durability_mode = 0;
  options.commit_tier = 1;
  options.close_timeout = close_timeout_from_milliseconds(250);
  options = set_open_requested_schema(std::move(options), std::move(schema.requested_schema));
  options = set_open_epoch_declaration(std::move(options), std::move(schema.declaration));
  return set_open_tokenizer_identity(std::move(options), std::move(tokenizer));
}

// The steps build on each other: the schema is needed by the tokenizer check, the documents and
// the filter, and it is moved away at the very end.
FfiResult<BatchParticipant> decode_participant(const qe_namespace_participant& record) {
  QE_TRY_VOID(check_record_head(&record, kNamespaceParticipantPrefix));
  if (record.reserved != 0) return invalid_argument("participant reserved must be zero");

  // Zero length with a null pointer passes both tests, which leaves the verdict on an empty name
  // to validate_namespace_name.
  if (record.name_length > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (record.name_length != 0 && record.name == nullptr)
    return invalid_argument("nonempty input buffer pointer is null");
  QE_TRY_VOID(validate_namespace_name(record.name, record.name_length));

  QE_TRY_VOID(check_request_record(record.schema, kNamespaceSchemaPrefix));
  QE_TRY(DecodedNamespaceSchema schema, decode_namespace_schema(record.schema));

  // Profiles 0, 1 and 2 are accepted; the range test has to precede the lookup of the built-in
  // configuration.
  if (record.tokenizer_profile > 2) return invalid_argument("tokenizer_profile discriminant is out of range");
  TokenizerConfig tokenizer = builtin_tokenizer_config(record.tokenizer_profile);
  const uint64_t fingerprint = compute_tokenizer_fingerprint(tokenizer);
  // A caller that supplies an epoch also declares a tokenizer identity, which must equal the
  // fingerprint of the chosen profile. Without an epoch there is nothing to compare, and the
  // fingerprint is simply filled in below.
  if (record.schema->epoch != nullptr && schema.declaration.tokenizer_identity != fingerprint)
    return invalid_argument("namespace and epoch tokenizers disagree");
  schema.declaration.tokenizer_identity = fingerprint;

  const qe_upsert_conditional_request& upsert = record.upsert;
  QE_TRY_VOID(check_record_head(&upsert, kConditionalRequestPrefix));
  QE_TRY_VOID(check_record_head(&upsert.upsert, kWriteRequestPrefix));
  // Conditions are decoded against the document count even when that count is zero, so this check
  // also runs for a participant that only deletes.
  QE_TRY(std::vector<RevisionCondition> conditions,
         decode_revision_conditions(upsert.conditions, upsert.condition_count, upsert.upsert.document_count));

  BatchParticipant participant;
  participant.name.assign(record.name, record.name_length);
  if (upsert.upsert.document_count != 0) {
    const bool record_only = record.schema->has_vector_space == 0;
    QE_TRY(participant.documents, decode_upsert_documents(upsert.upsert, record_only, schema.requested_schema));
    // Conditions pair with documents by position, so both decoders must keep the request order.
    for (size_t i = 0; i < participant.documents.size(); ++i) participant.documents[i].condition = conditions[i];
  }

  if (record.delete_count != 0) {
    // The count is nonzero, so the empty-batch refusal never applies.
    try {
      // The copy reserves room for the caller's full count up front, so a huge count can throw.
      // The catch turns that into a status instead of letting the exception travel on.
      QE_TRY(participant.delete_ids,
             copy_id_word_pairs(record.delete_ids, record.delete_count,
                                FfiError("namespace delete ids are empty", QE_ERR_INVALID_ARGUMENT)));
    } catch (const std::bad_alloc&) {
      return ffi_err("namespace delete id allocation failed", QE_ERR_OUT_OF_MEMORY);
    }
  }

  QE_TRY(std::optional<FilterExpr> filter,
         decode_filter_record(record.delete_filter, schema.requested_schema.columns()));
  // The filter was decoded against this schema's columns, and the staged delete needs the schema
  // too, so both must come before the next statement moves the schema into the options.
  if (filter) participant.delete_filter = make_staged_predicate_delete(std::move(*filter), schema.requested_schema);
  participant.options = participant_open_options(std::move(schema), std::move(tokenizer));
  return participant;
}

}  // namespace

FfiResult<std::string> decode_namespace_root(const char* root, uint64_t length) {
  return copy_path_input(root, length);
}

FfiResult<std::vector<BatchParticipant>> decode_namespace_participants(const qe_namespace_participant* participants,
                                                                       uint64_t count) {
  std::vector<BatchParticipant> decoded;
  // The request decoder has already capped its count at 128 before this reservation; another
  // caller has to bound the count itself.
  decoded.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    QE_TRY(BatchParticipant participant, decode_participant(participants[i]));
    decoded.push_back(std::move(participant));
  }
  return decoded;
}

FfiResult<DecodedNamespaceBatch> decode_namespace_batch_request(const qe_namespace_batch_request* request,
                                                                NamespaceBatchMode mode) {
  QE_TRY_VOID(check_request_record(request, kNamespaceBatchRequestPrefix));
  QE_TRY(std::string root, decode_namespace_root(request->root, request->root_length));
  // A count of 1 is therefore refused for a plain batch but accepted for either cascade mode,
  // while 129 is refused for all three.
  const uint64_t minimum = mode == NamespaceBatchMode::Plain ? 2 : 1;
  if (root.empty() || request->participant_count > kMaxNamespaceParticipants || request->participant_count < minimum)
    return invalid_argument("root and a valid namespace participant count are required");
  if (request->participants == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (misaligned(request->participants)) return invalid_argument("input buffer pointer is misaligned");
  // The pointer can be tested only for null and alignment. Its capacity cannot be seen from here,
  // so providing enough room is the caller's duty.
  if (request->generations == nullptr || misaligned(request->generations))
    return invalid_argument("generations must be an aligned output array");
  DecodedNamespaceBatch decoded;
  decoded.root = std::move(root);
  decoded.generations = request->generations;
  QE_TRY(decoded.participants, decode_namespace_participants(request->participants, request->participant_count));
  return decoded;
}

}  // namespace qe

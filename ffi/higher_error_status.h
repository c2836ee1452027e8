// Conversions of the higher components' errors into the (message, status)
// pair of the C frame, a purge failure met at open into a StoreError, and
// query failures into the lexical engine's LexicalStatus.
//
// The message is always the outer error's own text; a variant that wraps a
// StoreError or a QueryError takes its status from that error's conversion
// (the format-version search included).
#pragma once

#include "ffi_error.h"
#include "fts/lexical_search_error.h"
#include "fts/lexical_status.h"
#include "fts/query_error_lexical_status.h"
#include "fts/text_analysis_error.h"
#include "query/hybrid_query_error.h"
#include "scan/query_error.h"
#include "query/result_materialization_error.h"
#include "query/vector_plan_error.h"
#include "segment/column_errors.h"
#include "store/ingest_error.h"
#include "store/store_path_error.h"
#include "epoch/epoch_switch_error.h"
#include "sys/store_error.h"
#include "store/purge_error.h"

namespace qe {

// StoreError PurgeRecovery whose detail is the purge error's message.
[[nodiscard]] StoreError convert_purge_error_to_store_error(const PurgeError& error);

[[nodiscard]] FfiError map_ingest_error_to_status(const IngestError& error);
[[nodiscard]] FfiError map_purge_error_to_status(const PurgeError& error);
[[nodiscard]] FfiError map_epoch_switch_error_to_status(const EpochSwitchError& error);
[[nodiscard]] FfiError map_query_error_to_status(const QueryError& error);
[[nodiscard]] FfiError map_hybrid_query_error_to_status(const HybridQueryError& error);
[[nodiscard]] FfiError map_result_materialization_error_to_status(const ResultMaterializationError& error);
[[nodiscard]] FfiError map_lexical_search_error_to_status(const LexicalSearchError& error);
[[nodiscard]] FfiError map_vector_plan_error_to_status(const VectorPlanError& error);
[[nodiscard]] FfiError map_text_analysis_error_to_status(const TextAnalysisError& error);
[[nodiscard]] FfiError map_column_declaration_error_to_status(const ColumnDeclarationError& error);
[[nodiscard]] FfiError map_store_path_error_to_status(const StorePathError& error);

// The status of a hybrid leg failure of the given category.
[[nodiscard]] uint32_t lexical_failure_category_status(LexicalFailureCategory category);

}  // namespace qe

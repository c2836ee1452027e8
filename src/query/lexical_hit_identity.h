// The document id and revision behind a ranked lexical hit: read from the
// pinned active segment, or from a sealed segment's document-versions region.
#pragma once

#include "fts/bm25.h"
#include "fts/lexical_search_error.h"
#include "query/lexical_query_view.h"
#include "segment/document_versions_region.h"
#include "sys/result.h"

namespace qe {

[[nodiscard]] Result<DocumentVersion, LexicalSearchError> lexical_hit_identity(const LexicalIndexView& view,
                                                                               const ReadView& pinned,
                                                                               const LexicalHit& hit);

}  // namespace qe

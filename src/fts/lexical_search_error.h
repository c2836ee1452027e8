// LexicalSearchError: the error of text queries, snippets and lexical
// warming. Wrapped errors print their own messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scan/query_error.h"
#include "sys/segment_id.h"
#include "sys/error.h"

namespace qe {

class LexicalSearchError final : public Error {
 public:
  enum class Kind : uint8_t {
    Query,              // query
    Filter,             // source: the lexical filter error
    SegmentNoIdentity,  // segment
    RowNoSourceText,    // segment, row
    NoSnippetSpan,      // lexical_source, row
    StructuredQuery,    // source: a structured, phrase, prefix or phonetic query error
    SnippetRequest,     // snippet
    TextAnalysis,       // source: the TextAnalysisError
  };
  enum class SnippetProblem : uint8_t { WindowLength, FieldNotStored };

  Kind kind = Kind::Filter;
  std::optional<QueryError> query;
  std::shared_ptr<const Error> source;
  SegmentId segment{};
  uint64_t row = 0;
  uint64_t lexical_source = 0;
  SnippetProblem snippet = SnippetProblem::WindowLength;

  static LexicalSearchError from_query(QueryError error);
  static LexicalSearchError wrap(Kind kind, std::shared_ptr<const Error> source);
  static LexicalSearchError segment_no_identity(SegmentId segment);
  static LexicalSearchError row_no_source_text(SegmentId segment, uint64_t row);
  static LexicalSearchError no_snippet_span(uint64_t lexical_source, uint64_t row);
  static LexicalSearchError snippet_request(SnippetProblem problem);

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe

/*
 * Builds lexical search errors and turns them into text. Each factory starts from make() with a
 * kind and fills just the members that kind needs; message() then chooses by kind, either
 * formatting those members or printing the error that cause() finds.
 */
#include "fts/lexical_search_error.h"

#include "sys/template_text.h"

namespace qe {
namespace {
LexicalSearchError make(LexicalSearchError::Kind kind) {
  LexicalSearchError e;
  e.kind = kind;
  return e;
}
}  // namespace

LexicalSearchError LexicalSearchError::from_query(QueryError error) {
  auto e = make(Kind::Query);
  e.query = std::move(error);
  return e;
}
// The source is reachable through cause() for the kinds Filter, StructuredQuery and TextAnalysis;
// under another kind it would be stored but not reported.
LexicalSearchError LexicalSearchError::wrap(Kind kind, std::shared_ptr<const Error> source) {
  auto e = make(kind);
  e.source = std::move(source);
  return e;
}
LexicalSearchError LexicalSearchError::segment_no_identity(SegmentId segment) {
  auto e = make(Kind::SegmentNoIdentity);
  e.segment = segment;
  return e;
}
LexicalSearchError LexicalSearchError::row_no_source_text(SegmentId segment, uint64_t row) {
  auto e = make(Kind::RowNoSourceText);
  e.segment = segment;
  e.row = row;
  return e;
}
LexicalSearchError LexicalSearchError::no_snippet_span(uint64_t lexical_source, uint64_t row) {
  auto e = make(Kind::NoSnippetSpan);
  e.lexical_source = lexical_source;
  e.row = row;
  return e;
}
LexicalSearchError LexicalSearchError::snippet_request(SnippetProblem problem) {
  auto e = make(Kind::SnippetRequest);
  e.snippet = problem;
  return e;
}

std::string LexicalSearchError::message() const {
  switch (kind) {
    case Kind::SegmentNoIdentity:
      return fill_template("sealed lexical segment {} has no document identity", segment.hex());
    case Kind::RowNoSourceText:
      return fill_template("sealed lexical segment {} row {} has no stored source text",
                           segment.hex(), row);
    case Kind::NoSnippetSpan:
      return fill_template("lexical source {} row {} has no snippet match span", lexical_source, row);
    case Kind::SnippetRequest:
      return snippet == SnippetProblem::WindowLength
                 ? "snippet window length must be positive"
                 : "field is not stored, so it has no match offsets";
    default:
      break;
  }
  // Query and the three wrapping kinds arrive here and print the inner error's text; the fixed
  // text covers an error whose inner one is absent.
  const Error* inner = cause();
  return inner != nullptr ? inner->message() : std::string("lexical search error");
}

// The returned pointer is borrowed: it points into this error or at the source it shares, so it
// must not be kept after this error is gone.
const Error* LexicalSearchError::cause() const {
  if (kind == Kind::Query) return query ? &*query : nullptr;
  if (kind == Kind::Filter || kind == Kind::StructuredQuery || kind == Kind::TextAnalysis)
    return source.get();
  return nullptr;
}

}  // namespace qe

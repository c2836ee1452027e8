// LexicalSearchError: the error of text queries, snippets and lexical
// warming. Wrapped errors print their own messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "scan/query_error.h"
#include "sys/segment_id.h"
#include "sys/error.h"
#include "sys/template_text.h"

namespace qe {

// The alternatives of LexicalSearchError, one struct per failure, each holding just the data its
// own message() prints. A new failure needs a struct with a message(), an entry in Value and, like
// the others, a factory in the class below.
struct LexicalSearchErrorVariants {
  struct Query : HoldsError<QueryError> {
    std::string message() const { return error.message(); }
  };
  // A wrapped error, printed as its own message.
  struct Wrapped : WrapsError<> {
    // An absent source is allowed and gives the fixed text instead of a null dereference.
    std::string message() const { return source ? inner() : std::string("lexical search error"); }
  };
  // This and the next two add nothing to Wrapped; being distinct types is what lets the variant
  // tell which stage failed.
  struct Filter : Wrapped {};           // the lexical filter error
  struct StructuredQuery : Wrapped {};  // a structured, phrase, prefix or phonetic query error
  struct TextAnalysis : Wrapped {};     // the TextAnalysisError
  struct SegmentNoIdentity {
    SegmentId segment{};
    std::string message() const {
      return fill_template("sealed lexical segment {} has no document identity", segment.hex());
    }
  };
  struct RowNoSourceText {
    SegmentId segment{};
    uint64_t row = 0;
    std::string message() const {
      return fill_template("sealed lexical segment {} row {} has no stored source text", segment.hex(), row);
    }
  };
  struct NoSnippetSpan {
    uint64_t lexical_source = 0, row = 0;
    std::string message() const {
      return fill_template("lexical source {} row {} has no snippet match span", lexical_source, row);
    }
  };
  // WindowLength is also the default of SnippetRequest, so a request error built without a problem
  // reports the window length.
  enum class SnippetProblem : uint8_t { WindowLength, FieldNotStored };
  struct SnippetRequest {
    SnippetProblem snippet = SnippetProblem::WindowLength;
    std::string message() const {
      return snippet == SnippetProblem::WindowLength ? "snippet window length must be positive"
                                                     : "field is not stored, so it has no match offsets";
    }
  };
  using Value = std::variant<Filter, Query, SegmentNoIdentity, RowNoSourceText, NoSnippetSpan, StructuredQuery,
                             SnippetRequest, TextAnalysis>;
};

// The factories return a bare alternative, which the inherited constructors convert into the
// error.
class LexicalSearchError final : public ErrorVariant<LexicalSearchErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static LexicalSearchError from_query(QueryError error) { return Query{std::move(error)}; }
  // The nested braces initialize the chain of bases: Filter, then Wrapped, then WrapsError, whose
  // member takes the source. StructuredQuery and TextAnalysis below need the same depth.
  static LexicalSearchError filter(std::shared_ptr<const Error> source) { return Filter{{{std::move(source)}}}; }
  static LexicalSearchError structured_query(std::shared_ptr<const Error> source) {
    return StructuredQuery{{{std::move(source)}}};
  }
  static LexicalSearchError text_analysis(std::shared_ptr<const Error> source) {
    return TextAnalysis{{{std::move(source)}}};
  }
  static LexicalSearchError segment_no_identity(SegmentId segment) { return SegmentNoIdentity{segment}; }
  static LexicalSearchError row_no_source_text(SegmentId segment, uint64_t row) {
    return RowNoSourceText{segment, row};
  }
  static LexicalSearchError no_snippet_span(uint64_t lexical_source, uint64_t row) {
    return NoSnippetSpan{lexical_source, row};
  }
  static LexicalSearchError snippet_request(SnippetProblem problem) { return SnippetRequest{problem}; }
};

}  // namespace qe

#include "fts/lexical_index_error.h"

#include <utility>

#include "sys/template_text.h"

namespace qe {

const char* corpus_statistics_reason_text(CorpusStatisticsReason reason) {
  switch (reason) {
    case CorpusStatisticsReason::InvalidK1: return "bm25 k1 must be a finite value at or above zero";
    case CorpusStatisticsReason::InvalidB: return "bm25 b must be a finite value in 0.0..=1.0";
    case CorpusStatisticsReason::NoDocuments: return "corpus statistics require at least one document";
    case CorpusStatisticsReason::NoAnalyzedTokens: return "corpus statistics require at least one analyzed token";
  }
  return "corpus statistics unavailable";
}

LexicalIndexError::LexicalIndexError(PostingStreamError rejected) : postings(std::move(rejected)) {}

namespace {
LexicalIndexError with_kind(LexicalIndexError e, LexicalIndexError::Kind kind) {
  e.kind = kind;
  return e;
}
}  // namespace

LexicalIndexError LexicalIndexError::weighted_cursor_slot_absent(uint64_t slot) {
  LexicalIndexError e;
  e.slot = slot;
  return with_kind(std::move(e), Kind::WeightedCursorSlotAbsent);
}
LexicalIndexError LexicalIndexError::live_document_frequency_cache_failed(std::string text) {
  LexicalIndexError e;
  e.text = std::move(text);
  return with_kind(std::move(e), Kind::LiveDocumentFrequencyCacheFailed);
}
LexicalIndexError LexicalIndexError::corpus_statistics(CorpusStatisticsReason reason) {
  LexicalIndexError e;
  e.reason = reason;
  return with_kind(std::move(e), Kind::CorpusStatistics);
}
LexicalIndexError LexicalIndexError::row_order(uint32_t row) {
  LexicalIndexError e;
  e.row = row;
  return with_kind(std::move(e), Kind::RowOrder);
}
LexicalIndexError LexicalIndexError::live_row_outside_segment(uint32_t row, uint64_t segment_ordinal, uint32_t rows) {
  LexicalIndexError e;
  e.row = row;
  e.segment_ordinal = segment_ordinal;
  e.rows = rows;
  return with_kind(std::move(e), Kind::LiveRowOutsideSegment);
}
LexicalIndexError LexicalIndexError::live_row_without_length(uint32_t row, uint64_t segment_ordinal) {
  LexicalIndexError e;
  e.row = row;
  e.segment_ordinal = segment_ordinal;
  return with_kind(std::move(e), Kind::LiveRowWithoutLength);
}
LexicalIndexError LexicalIndexError::replaced_row_outside_segment(uint32_t row, uint32_t rows) {
  LexicalIndexError e;
  e.row = row;
  e.rows = rows;
  return with_kind(std::move(e), Kind::ReplacedRowOutsideSegment);
}
LexicalIndexError LexicalIndexError::replaced_row_without_posting(uint32_t row) {
  LexicalIndexError e;
  e.row = row;
  return with_kind(std::move(e), Kind::ReplacedRowWithoutPosting);
}
LexicalIndexError LexicalIndexError::row_count_exhausted(uint32_t rows) {
  LexicalIndexError e;
  e.rows = rows;
  return with_kind(std::move(e), Kind::RowCountExhausted);
}

std::string LexicalIndexError::message() const {
  switch (kind) {
    case Kind::PostingsRejected: return "postings rejected: " + postings.message();
    case Kind::WeightedCursorSlotAbsent: return fill_template("weighted cursor slot {} is absent", slot);
    case Kind::LiveDocumentFrequencyCacheFailed: return "live document frequency cache failed: " + text;
    case Kind::CorpusStatistics:
      return std::string("corpus statistics unavailable: ") + corpus_statistics_reason_text(reason);
    case Kind::RowOrder: return fill_template("documents must arrive in row order; got {}", row);
    case Kind::LiveRowOutsideSegment:
      return fill_template("live lexical row {} is outside segment {} row count {}", row, segment_ordinal, rows);
    case Kind::LiveRowWithoutLength:
      return fill_template("live lexical row {} has no length counter in segment {}", row, segment_ordinal);
    case Kind::ReplacedRowOutsideSegment:
      return fill_template("replaced lexical row {} is outside the segment's {} rows", row, rows);
    case Kind::ReplacedRowWithoutPosting:
      return fill_template("replaced lexical row {} has no posting for a term of its previous document", row);
    case Kind::RowCountExhausted: return fill_template("lexical map already holds {} rows", rows);
  }
  return "lexical index error";
}

const Error* LexicalIndexError::cause() const { return kind == Kind::PostingsRejected ? &postings : nullptr; }

LexicalSourceError LexicalSourceError::store_failure(StoreError error) {
  LexicalSourceError e;
  e.kind = Kind::StoreFailure;
  e.store = std::make_shared<const StoreError>(std::move(error));
  return e;
}
LexicalSourceError LexicalSourceError::lexical_index_failure(LexicalIndexError error) {
  LexicalSourceError e;
  e.kind = Kind::LexicalIndexFailure;
  e.lexical = std::move(error);
  return e;
}
LexicalSourceError LexicalSourceError::missing_document_identity(SegmentId segment) {
  LexicalSourceError e;
  e.kind = Kind::MissingDocumentIdentity;
  e.segment = segment;
  return e;
}
LexicalSourceError LexicalSourceError::interrupted(InterruptReason reason) {
  LexicalSourceError e;
  e.kind = Kind::Interrupted;
  e.interrupt = reason;
  return e;
}

std::string lexical_interrupt_text(InterruptReason reason) {
  switch (reason) {
    case InterruptReason::DeadlineExpired: return "query deadline expired (partial=false)";
    case InterruptReason::Cancelled: return "query was cancelled (partial=false)";
    case InterruptReason::StoreClosing: return "store close cancelled query (partial=false)";
  }
  return "query was interrupted (partial=false)";
}

std::string LexicalSourceError::message() const {
  switch (kind) {
    case Kind::StoreFailure: return store ? store->message() : std::string("store failure");
    case Kind::LexicalIndexFailure: return lexical ? lexical->message() : std::string("lexical index failure");
    case Kind::MissingDocumentIdentity:
      return "sealed lexical segment " + segment.hex() + " has no document identity";
    case Kind::Interrupted: return lexical_interrupt_text(interrupt);
  }
  return "lexical source error";
}

const Error* LexicalSourceError::cause() const {
  if (kind == Kind::StoreFailure) return store.get();
  if (kind == Kind::LexicalIndexFailure && lexical) return &*lexical;
  return nullptr;
}

}  // namespace qe

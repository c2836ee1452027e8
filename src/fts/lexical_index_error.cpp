/*
 * Turns the reason enums of the lexical errors into fixed English text, which the message()
 * methods of the error records embed or return whole.
 */
#include "fts/lexical_index_error.h"

namespace qe {

const char* corpus_statistics_reason_text(CorpusStatisticsReason reason) {
  // There is no default case, so a compiler that checks enum switches can point out a new reason
  // without text; a value outside the enum falls through to the general line below.
  switch (reason) {
    case CorpusStatisticsReason::InvalidK1: return "bm25 k1 must be a finite value at or above zero";
    case CorpusStatisticsReason::InvalidB: return "bm25 b must be a finite value in 0.0..=1.0";
    case CorpusStatisticsReason::NoDocuments: return "corpus statistics require at least one document";
    case CorpusStatisticsReason::NoAnalyzedTokens: return "corpus statistics require at least one analyzed token";
  }
  return "corpus statistics unavailable";
}

std::string lexical_interrupt_text(InterruptReason reason) {
  switch (reason) {
    case InterruptReason::DeadlineExpired: return "query deadline expired (partial=false)";
    case InterruptReason::Cancelled: return "query was cancelled (partial=false)";
    case InterruptReason::StoreClosing: return "store close cancelled query (partial=false)";
  }
  return "query was interrupted (partial=false)";
}

}  // namespace qe

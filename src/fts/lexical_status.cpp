#include "fts/lexical_status.h"

namespace qe {

bool LexicalFailureCategory::from_byte(uint8_t byte, LexicalFailureCategory* out) {
  if (byte > kCaller) return false;
  *out = LexicalFailureCategory(byte);
  return true;
}

std::string LexicalFailureCategory::name() const {
  if (is_store()) return std::string("Store(") + store_error_kind_name(store_kind()) + ")";
  switch (byte_) {
    case kScan: return "Scan";
    case kGraph: return "Graph";
    case kSegment: return "Segment";
    case kLexical: return "Lexical";
    case kInvariant: return "Invariant";
    default: return "Caller";
  }
}

}  // namespace qe

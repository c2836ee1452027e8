/*
 * Builds the graph-search errors and turns them into text. Each factory sets a kind and fills just
 * the payload fields that belong to it, leaving the rest at their defaults. When printing,
 * message() formats the kinds that carry their own text or numbers and sends the others through
 * cause(), whose inner error supplies the wording. A kind added later therefore needs its own case
 * in message(), or one in cause() if it wraps another error; without either it prints the generic
 * fallback.
 */
#include "graph/graph_search_error.h"

#include "sys/template_text.h"

namespace qe {
namespace {
GraphSearchError make(GraphSearchError::Kind kind) {
  GraphSearchError e;
  e.kind = kind;
  return e;
}
}  // namespace

GraphSearchError GraphSearchError::geometry(std::string text) {
  auto e = make(Kind::Geometry);
  e.text = std::move(text);
  return e;
}
GraphSearchError GraphSearchError::message_text(std::string text) {
  auto e = make(Kind::Message);
  e.text = std::move(text);
  return e;
}
// cause() reads source back only for Profile, NodeRegion and Width, so the kind passed here must
// be one of those three for the wrapped error to be reachable.
GraphSearchError GraphSearchError::wrap(Kind kind, std::shared_ptr<const Error> source) {
  auto e = make(kind);
  e.source = std::move(source);
  return e;
}
GraphSearchError GraphSearchError::from_quantization(QuantizationError error) {
  auto e = make(Kind::Quantization);
  e.quantization = std::move(error);
  return e;
}
GraphSearchError GraphSearchError::from_gather(GatherError error) {
  auto e = make(Kind::Gather);
  e.gather = std::move(error);
  return e;
}
GraphSearchError GraphSearchError::from_rescore(RescoreError error) {
  auto e = make(Kind::Rescore);
  e.rescore = std::move(error);
  return e;
}
GraphSearchError GraphSearchError::from_scan(ScanError error) {
  auto e = make(Kind::Scan);
  e.scan = std::move(error);
  return e;
}
// The counters ride along because a search that ends in this error returns no result that could
// carry them.
GraphSearchError GraphSearchError::filtered_retention(uint64_t retained, uint64_t k,
                                                      const GraphSearchCounters& counters) {
  auto e = make(Kind::FilteredRetention);
  e.counters = counters;
  e.retained = retained;
  e.k = k;
  return e;
}
GraphSearchError GraphSearchError::visited_cap(uint64_t visited, uint64_t cap) {
  auto e = make(Kind::VisitedCap);
  e.visited = visited;
  e.cap = cap;
  return e;
}
GraphSearchError GraphSearchError::cancelled(bool partial) {
  auto e = make(Kind::Cancelled);
  e.partial = partial;
  return e;
}
GraphSearchError GraphSearchError::deadline_expired(bool partial) {
  auto e = make(Kind::DeadlineExpired);
  e.partial = partial;
  return e;
}
GraphSearchError GraphSearchError::store_closing(bool partial) {
  auto e = make(Kind::StoreClosing);
  e.partial = partial;
  return e;
}

std::string GraphSearchError::message() const {
  switch (kind) {
    case Kind::Geometry:
      return fill_template("graph search geometry is invalid: {}", text);
    case Kind::Message:
      return text;
    case Kind::FilteredRetention:
      return fill_template("filtered graph search retained {} candidates for requested k={}",
                           retained, k);
    case Kind::VisitedCap:
      return fill_template("graph search visited {} nodes, exceeding the fail-closed cap {}",
                           visited, cap);
    case Kind::Cancelled:
      return fill_template("graph search was cancelled (partial={})", partial);
    case Kind::DeadlineExpired:
      return fill_template("graph search deadline expired (partial={})", partial);
    case Kind::StoreClosing:
      return fill_template("store close cancelled graph search (partial={})", partial);
    default:
      break;
  }
  // Wrapping kinds arrive here through the default case. A null source, or an optional never
  // filled, gives a null cause and so the fallback text rather than a null dereference.
  const Error* inner = cause();
  return inner != nullptr ? inner->message() : std::string("graph search error");
}

// The returned pointer borrows from this error or from its shared source, so it must not be kept
// beyond them. Kinds that wrap nothing answer null.
const Error* GraphSearchError::cause() const {
  switch (kind) {
    case Kind::Quantization: return quantization ? &*quantization : nullptr;
    case Kind::Gather: return gather ? &*gather : nullptr;
    case Kind::Rescore: return rescore ? &*rescore : nullptr;
    case Kind::Scan: return scan ? &*scan : nullptr;
    case Kind::Profile:
    case Kind::NodeRegion:
    case Kind::Width: return source.get();
    default: return nullptr;
  }
}

}  // namespace qe

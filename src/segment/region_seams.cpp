/*
 * Holds one process-wide function pointer for each of the two region kinds and forwards a region's
 * bytes to whichever function is installed, or returns an error when the slot is empty.
 */
#include "segment/region_seams.h"

#include <atomic>
#include <string>

namespace qe {

namespace {

std::atomic<LexicalRegionParser> g_lexical_parser{nullptr};
std::atomic<GraphRegionValidator> g_graph_validator{nullptr};

class UnavailableRegionError final : public Error {
 public:
  explicit UnavailableRegionError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

LexicalRegionParser install_lexical_region_parser(LexicalRegionParser parser) {
  // The exchange is a single atomic step, so a caller can put the previous parser back later
  // without losing track of it.
  return g_lexical_parser.exchange(parser);
}

GraphRegionValidator install_graph_region_validator(GraphRegionValidator validator) {
  return g_graph_validator.exchange(validator);
}

Result<ParsedLexicalRegion, std::shared_ptr<const Error>> parse_installed_lexical_region(ByteView region) {
  // The pointer is loaded once, so the null test and the call use the same function even if
  // another thread swaps it.
  if (LexicalRegionParser parser = g_lexical_parser.load()) return parser(region);
  return Err(std::shared_ptr<const Error>(
      std::make_shared<UnavailableRegionError>("lexical region support is not available")));
}

Result<CheckedGraphRegion, std::shared_ptr<const Error>> validate_graph_node_region(ByteView region) {
  if (GraphRegionValidator validator = g_graph_validator.load()) return validator(region);
  return Err(std::shared_ptr<const Error>(
      std::make_shared<UnavailableRegionError>("graph region support is not available")));
}

}  // namespace qe

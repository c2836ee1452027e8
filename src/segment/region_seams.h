// Where the segment reader, writer and caches meet the regions whose codecs
// live in other components (the lexical Postings region and the graph node
// region). Those components install their functions here; until they do, a
// segment that carries such a region cannot be read or written through these
// paths, while segments without them work in full.
#pragma once

#include <cstdint>
#include <memory>

#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

// What a parsed lexical region's shared record is charged beside the bytes
// its tables hold.
inline constexpr uint64_t kLexicalRegionRecordBytes = 144;

// A parsed lexical region, held opaquely by the postings cache.
struct ParsedLexicalRegion {
  std::shared_ptr<const void> region;
  uint32_t row_count = 0;
  uint64_t term_count = 0;  // its (term, field) entries; 0 when it holds no posting
  // The bytes its tables hold; none when the sum overflows.
  bool resident_overflow = false;
  uint64_t resident_bytes = 0;
};

// The checked facts of a graph node region.
struct CheckedGraphRegion {
  uint32_t dims = 0;
  uint64_t node_count = 0;
};

using LexicalRegionParser = Result<ParsedLexicalRegion, std::shared_ptr<const Error>> (*)(ByteView region);
using GraphRegionValidator = Result<CheckedGraphRegion, std::shared_ptr<const Error>> (*)(ByteView region);

// Installs the parser / validator for the whole process (nullptr uninstalls);
// returns the one installed before.
LexicalRegionParser install_lexical_region_parser(LexicalRegionParser parser);
GraphRegionValidator install_graph_region_validator(GraphRegionValidator validator);

// The installed function, or one that fails with "lexical region support is
// not available" / "graph region support is not available".
[[nodiscard]] Result<ParsedLexicalRegion, std::shared_ptr<const Error>> parse_installed_lexical_region(ByteView region);
[[nodiscard]] Result<CheckedGraphRegion, std::shared_ptr<const Error>> validate_graph_node_region(ByteView region);

}  // namespace qe

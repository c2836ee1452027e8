// Fuzzes the lexical region parser: any bytes must parse or fail with an
// error. A region that parses is canonical: it encodes to exactly the bytes
// it was parsed from, every entry's posting list can be located and decoded,
// term lookup finds every entry, and a rewrite keeping every row gives a
// region that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fts/lexical_region.h"
#include "fts/lexical_region_rewrite.h"
#include "fts/posting_stream.h"

namespace {

using namespace qe;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  auto region = parse_lexical_region(input);
  if (!region.ok()) {
    (void)region.error().message();
    return 0;
  }
  auto encoded = encode_lexical_region(*region);
  require(encoded.ok() && Bytes(input.begin(), input.end()) == *encoded);
  for (size_t i = 0; i < region->entries.size(); ++i) {
    auto bytes = locate_posting_list(*region, i);
    require(bytes.ok());
    auto stream = decode_qpst_stream(*bytes);
    require(stream.ok() && decode_qpst_postings(*stream).ok());
    const auto [first, end] = find_term_entry_range(*region, term_entry_text(*region, region->entries[i]));
    require(first <= i && i < end);
  }
  if (region->row_count <= (1u << 16)) {
    std::vector<uint64_t> all(region->row_count);
    for (uint64_t r = 0; r < all.size(); ++r) all[r] = r;
    auto rewritten = rewrite_lexical_region_for_survivors(*region, all);
    require(rewritten.ok());
    auto again = encode_lexical_region(*rewritten);
    require(again.ok() && parse_lexical_region(*again).ok());
  }
  return 0;
}

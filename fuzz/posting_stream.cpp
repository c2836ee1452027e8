// Fuzzes the posting-stream decoder: any bytes must decode or fail with an
// error, block by block and whole; every stream whose postings decode must
// re-encode, with its own block size, reserved bytes and block summaries,
// into a stream that decodes to the same postings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fts/posting_stream.h"

namespace {

using namespace qe;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  auto stream = decode_qpst_stream(input);
  if (!stream.ok()) {
    (void)stream.error().message();
    return 0;
  }
  for (size_t b = 0; b <= stream->blocks.size(); ++b) {
    auto block = decode_qpst_block(*stream, b);
    if (!block.ok()) (void)block.error().message();
  }
  auto list = decode_qpst_postings(*stream);
  if (!list.ok()) {
    (void)list.error().message();
    return 0;
  }
  require(list->size() == stream->posting_count);

  Bytes reserved;
  std::vector<BlockMaxima> maxima;
  for (const PostingBlockEntry& e : stream->blocks) {
    reserved.push_back(e.reserved);
    maxima.push_back({e.block_max_tf, e.block_min_field_length});
  }
  auto encoded = encode_qpst_stream(*list, stream->postings_per_block, reserved, maxima);
  require(encoded.ok());
  auto again = decode_qpst_stream(*encoded);
  require(again.ok());
  auto relist = decode_qpst_postings(*again);
  require(relist.ok() && *relist == *list);
  return 0;
}

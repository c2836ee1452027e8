#include "store/bit4_batch_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "quant/bits4/controlled.h"

namespace qe {
namespace {

std::vector<WriteDocument> documents(const std::vector<std::vector<float>>& vectors) {
  std::vector<WriteDocument> out(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    out[i].record.id = doc_id_from_halves(0, i + 1);
    out[i].record.vector = vectors[i];
  }
  return out;
}

std::vector<float> normal_vector(std::mt19937_64& rng, size_t d) {
  std::normal_distribution<float> n01;
  std::vector<float> v(d);
  for (float& x : v) x = n01(rng);
  return v;
}

// Prepared codes are the row append's own: the same bytes and factors as
// encoding the document alone, for small batches (one thread) and large
// ones (several); a vector of another dimension or one the encoder refuses
// is left for the row append.
TEST(Bit4BatchEncode, PreparesTheRowAppendsCodesAndLeavesTheRest) {
  std::mt19937_64 rng(3);
  for (const size_t count : {2u, 3u, 100u, 700u}) {
    std::vector<std::vector<float>> vectors;
    for (size_t i = 0; i < count; ++i) vectors.push_back(normal_vector(rng, 128));
    vectors[1] = normal_vector(rng, 64);
    vectors.back()[5] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<WriteDocument> docs = documents(vectors);
    const Bit4BatchCodes batch = encode_bit4_batch(docs, 128);
    for (size_t i = 0; i < count; ++i) {
      const PreparedBit4Code* code = batch.code(i);
      if (i == 1 || i + 1 == count) {
        EXPECT_EQ(code, nullptr) << count << " doc " << i;
        continue;
      }
      ASSERT_NE(code, nullptr) << count << " doc " << i;
      std::vector<uint8_t> want(bit4_code_bytes(128));
      const Bit4Factors factors = encode_bit4_controlled(vectors[i], want, distance_kernels().bit4_encode).value();
      EXPECT_EQ(std::vector<uint8_t>(code->code.begin(), code->code.end()), want) << count << " doc " << i;
      EXPECT_EQ(0, std::memcmp(&code->factors, &factors, sizeof factors)) << count << " doc " << i;
    }
    EXPECT_EQ(batch.code(count), nullptr);
  }
}

TEST(Bit4BatchEncode, OneDocumentIsLeftToTheRowAppend) {
  std::mt19937_64 rng(4);
  const std::vector<WriteDocument> docs = documents({normal_vector(rng, 16)});
  EXPECT_EQ(encode_bit4_batch(docs, 16).code(0), nullptr);
}

}  // namespace
}  // namespace qe

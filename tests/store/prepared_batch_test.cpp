#include "store/prepared_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fts/lexical_map.h"
#include "kernels/dispatch.h"
#include "quant/bits4/controlled.h"

namespace qe {
namespace {

const Tokenizer& tokenizer() {
  static const Tokenizer t = make_tokenizer(builtin_tokenizer_config(0));
  return t;
}

// Texts that exercise the analyzer's steps: repeats, stop words, numbers
// and number words, joiners, other scripts, case and marks, nothing to
// index, and no text at all.
std::optional<std::string> text_of(uint64_t i, std::mt19937_64& rng) {
  static const std::vector<std::string> words = {
      "running", "runs", "the", "a", "quick", "fox", "foxes", "2024", "twenty-one", "e-mail", "C++",
      "naïve", "Über", "東京", "данные", "won't", "U.S.A.", "3.14", "x", "connection", "connected"};
  if (i % 7 == 3) return std::nullopt;
  if (i % 11 == 5) return std::string(i % 2 ? "" : " ,. ");
  std::string text;
  const uint64_t n = 1 + rng() % 40;
  for (uint64_t k = 0; k < n; ++k) {
    if (k) text += k % 5 ? " " : ", ";
    text += words[rng() % words.size()];
  }
  return text;
}

// What a map shows of its rows: every key with its postings, and the
// rows' lengths and the estimate.
struct MapContents {
  std::vector<std::pair<LexicalKey, PostingList>> lists;
  std::vector<FieldLengthColumn> lengths;
  uint64_t estimate = 0;
  bool operator==(const MapContents&) const = default;
};

MapContents contents(const LexicalMap& map) {
  MapContents out;
  for (const LexicalMapEntry& e : collect_lexical_map_postings(map))
    out.lists.emplace_back(e.key, map.list_postings(e.list));
  out.lengths = map.field_lengths();
  out.estimate = map.estimated_bytes();
  return out;
}

// Texts grouped ahead index exactly as the texts analysed in line, and codes
// made ahead are the encoder's own, for batches too small for helpers and
// for batches that helpers and the writer share, whether the writer takes
// every document or skips some. A vector of another dimension or one the
// encoder refuses is left to the append.
TEST(PreparedBatch, PreparesWhatTheRowAppendWouldMake) {
  struct Case {
    uint64_t documents;
    uint64_t skip_every;  // 0: every document is asked for
  };
  for (const Case& c : {Case{2, 0}, Case{31, 0}, Case{100, 0}, Case{100, 3}, Case{1000, 0}, Case{1000, 2}}) {
    SCOPED_TRACE(testing::Message() << c.documents << " documents, skipping every " << c.skip_every);
    std::mt19937_64 rng(c.documents + c.skip_every);
    std::normal_distribution<float> normal;
    std::vector<WriteDocument> docs(c.documents);
    for (uint64_t i = 0; i < c.documents; ++i) {
      docs[i].record.id = doc_id_from_halves(0, i + 1);
      if (auto text = text_of(i, rng)) docs[i].record.text = Bytes(text->begin(), text->end());
      docs[i].record.vector.resize(i % 13 == 4 ? 8 : 16);
      for (float& x : docs[i].record.vector) x = normal(rng);
      if (i % 17 == 9) docs[i].record.vector[3] = std::numeric_limits<float>::infinity();
    }
    LexicalMap in_line;
    LexicalMap ahead;
    PreparedBatch prepared(docs, 16, tokenizer());
    uint64_t grouped = 0;
    uint64_t with_text = 0;
    for (uint64_t i = 0; i < c.documents; ++i) {
      if (c.skip_every && i % c.skip_every == 1) continue;
      prepared.wait_for(i);
      const std::vector<float>& vector = docs[i].record.vector;
      std::vector<uint8_t> code(bit4_code_bytes(16));
      const PreparedBit4Code* made = prepared.code(i);
      auto factors = encode_bit4_controlled(vector, code, distance_kernels().bit4_encode);
      if (vector.size() != 16 || !factors.ok()) {
        EXPECT_EQ(made, nullptr) << "document " << i;
      } else {
        ASSERT_NE(made, nullptr) << "document " << i;
        EXPECT_EQ(std::vector<uint8_t>(made->code.begin(), made->code.end()), code) << "document " << i;
        EXPECT_EQ(0, std::memcmp(&made->factors, &factors.value(), sizeof(Bit4Factors))) << "document " << i;
      }
      const std::optional<Bytes>& text = docs[i].record.text;
      LexicalTextFields fields;
      if (text) fields.emplace(uint16_t{0}, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
      ASSERT_TRUE(add_row_to_lexical_map(in_line, tokenizer(), fields).ok());

      // A text not grouped ahead is analysed in line, as the append does.
      const std::optional<GroupedFieldText> grouped_text = prepared.text(i);
      if (!text) {
        EXPECT_FALSE(grouped_text.has_value()) << "document " << i;
      }
      with_text += text.has_value();
      if (grouped_text) {
        const GroupedField field{0, *grouped_text};
        ASSERT_TRUE(add_grouped_row_to_lexical_map(ahead, std::span<const GroupedField>(&field, 1)).ok());
        ++grouped;
      } else {
        ASSERT_TRUE(add_row_to_lexical_map(ahead, tokenizer(), fields).ok());
      }
    }
    prepared.stop();
    // Helpers start for 64 documents or more, given a second processor;
    // then every text is grouped ahead, by them or by the writer.
    EXPECT_EQ(grouped, c.documents >= 64 && usable_processors() > 1 ? with_text : 0u);
    EXPECT_EQ(contents(ahead), contents(in_line));
  }
}

TEST(PreparedBatch, OneDocumentIsLeftToTheRowAppend) {
  std::vector<WriteDocument> docs(1);
  docs[0].record.text = Bytes{'f', 'o', 'x'};
  docs[0].record.vector = {1.0f, 0.5f};
  PreparedBatch prepared(docs, 2, tokenizer());
  prepared.wait_for(0);
  EXPECT_FALSE(prepared.text(0).has_value());
  EXPECT_EQ(prepared.code(0), nullptr);
}

}  // namespace
}  // namespace qe

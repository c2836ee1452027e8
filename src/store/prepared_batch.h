// A batch of documents prepared ahead of the row appends: each document's
// Bit4 code and its text analysed and grouped for the lexical map, made in
// chunks by a few helper threads that stay just ahead of the writer. Both
// depend on the document alone (and the tokenizer), so what is prepared is
// exactly what the row append would have made; the writer copies the code
// and merges the text into the map. A chunk no helper has taken yet is
// prepared by the writer itself when it gets there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fts/grouped_field_tokens.h"
#include "fts/tokenizer_config.h"
#include "store/bit4_batch_encode.h"
#include "store/write_document.h"
#include "sys/chunks_ahead.h"

namespace qe {

class PreparedBatch {
 public:
  // Asks for helpers when the batch is large enough and the writer may run on
  // more than one processor; otherwise the codes are encoded here at once
  // (for two or more documents, see encode_bit4_batch) and every text is
  // left to the append. `dims` is the dimension codes are made for (others
  // are left to the append). `documents` and `tokenizer` must outlive the
  // preparation.
  PreparedBatch(std::span<const WriteDocument> documents, uint64_t dims, const Tokenizer& tokenizer);
  ~PreparedBatch();
  PreparedBatch(const PreparedBatch&) = delete;
  PreparedBatch& operator=(const PreparedBatch&) = delete;

  // Waits until document i is prepared (preparing its chunk here when no
  // helper took it yet). Documents are asked for in ascending order.
  void wait_for(uint64_t i);

  // After wait_for(i): document i's code, null when it was not prepared (a
  // vector of another dimension or one the encoder refuses: the append
  // encodes it and reports the error itself).
  const PreparedBit4Code* code(uint64_t i) const { return codes_.code(i); }
  // After wait_for(i): its grouped text, none when it has no text or its
  // grouping ran out of memory (the append then analyses it itself). The
  // view lasts as long as the preparation.
  std::optional<GroupedFieldText> text(uint64_t i) const;

  // Stops the helpers once the writer needs no more documents; what it
  // holds stays valid, later documents are left to the append.
  void stop() { runner_.reset(); }

 private:
  void prepare(uint64_t first, uint64_t last);

  std::span<const WriteDocument> documents_;
  const Tokenizer& tokenizer_;
  Bit4BatchCodes codes_;
  std::vector<GroupedFieldTexts> texts_;  // per chunk of documents
  std::vector<int32_t> slots_;            // per document: its text in its chunk, -1 for none
  std::unique_ptr<ChunksAhead> runner_;  // last: stopped before what it writes goes
};

}  // namespace qe

// Installs the lexical region codec into the segment code's seams: the
// Postings region parser of the segment reader and writer, and the rewrite
// of a parsed region for a segment's surviving rows. Also builds encoded
// regions from rows' stored text for the rewrites that rebuild postings
// (renumbering, re-indexing).
#pragma once

#include <memory>

#include "fts/lexical_region.h"
#include "fts/tokenizer_config.h"
#include "segment/region_seams.h"
#include "segment/segment_writer.h"

namespace qe {

// Idempotent; the shared library also installs it when it loads.
void install_lexical_region_support();

// The parsed region a ParsedLexicalRegion of the installed parser holds.
[[nodiscard]] std::shared_ptr<const LexicalRegion> parsed_lexical_region(const ParsedLexicalRegion& parsed);

// Indexes each row's text as field 0 (a row without text adds an empty row)
// with `tokenizer`, builds the region and encodes it.
[[nodiscard]] Result<Bytes, std::shared_ptr<const Error>> encode_lexical_region_of_texts(
    const Tokenizer& tokenizer, std::span<const std::optional<std::string_view>> rows);
[[nodiscard]] LexicalRegionBuilder make_lexical_region_builder(std::shared_ptr<const Tokenizer> tokenizer);

}  // namespace qe

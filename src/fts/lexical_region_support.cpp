/*
 * Connects the segment code's region hooks to the lexical codec. Parsing keeps the decoded region
 * behind a type-erased shared pointer, which the rewriter casts back before cutting it to the kept
 * rows and encoding it again. A separate path tokenizes row texts into a map, builds a region from
 * it and encodes that. Failures leave both paths as shared pointers to the base Error type.
 */
#include "fts/lexical_region_support.h"

#include "fts/lexical_region_rewrite.h"
#include "segment/row_subset_rewriter.h"

namespace qe {

namespace {

std::shared_ptr<const Error> shared_error(SealedLexicalError error) {
  return std::make_shared<SealedLexicalError>(std::move(error));
}

Result<ParsedLexicalRegion, std::shared_ptr<const Error>> seam_parser(ByteView bytes) {
  auto parsed = parse_lexical_region(bytes);
  if (!parsed.ok()) return Err(shared_error(std::move(parsed).error()));
  auto region = std::make_shared<const LexicalRegion>(std::move(parsed).value());
  ParsedLexicalRegion out;
  out.row_count = region->row_count;
  out.term_count = region->entries.size();
  // No size here means it could not be represented: the flag is set and the byte count reads 0, so
  // a reader must check the flag first.
  const std::optional<uint64_t> resident = lexical_region_resident_bytes(*region);
  out.resident_overflow = !resident.has_value();
  out.resident_bytes = resident.value_or(0);
  // Moved last, since the lines above still read through this pointer.
  out.region = std::move(region);
  return out;
}

Result<Bytes, std::shared_ptr<const Error>> seam_survivor_rewriter(const ParsedLexicalRegion& parsed,
                                                                   std::span<const uint64_t> kept_rows) {
  const std::shared_ptr<const LexicalRegion> source = parsed_lexical_region(parsed);
  if (!source) return Err(shared_error(SealedLexicalError::geometry_error("posting span is missing")));
  auto rewritten = rewrite_lexical_region_for_survivors(*source, kept_rows);
  if (!rewritten.ok()) return Err(shared_error(std::move(rewritten).error()));
  auto bytes = encode_lexical_region(*rewritten);
  if (!bytes.ok()) return Err(shared_error(std::move(bytes).error()));
  return std::move(bytes).value();
}

}  // namespace

void install_lexical_region_support() {
  install_lexical_region_parser(&seam_parser);
  install_lexical_survivor_rewriter(&seam_survivor_rewriter);
}

std::shared_ptr<const LexicalRegion> parsed_lexical_region(const ParsedLexicalRegion& parsed) {
  // The cast is unchecked and holds because seam_parser stores a LexicalRegion here. A null
  // pointer stays null, which the rewriter turns into an error.
  return std::static_pointer_cast<const LexicalRegion>(parsed.region);
}

Result<Bytes, std::shared_ptr<const Error>> encode_lexical_region_of_texts(
    const Tokenizer& tokenizer, std::span<const std::optional<std::string_view>> rows) {
  LexicalMap map;
  for (const std::optional<std::string_view>& text : rows) {
    LexicalTextFields fields;
    // A row without text is still added, with no fields, so later rows keep their numbers: in "a",
    // none, "b" the text "b" stays row 2.
    if (text) fields.emplace(uint16_t{0}, *text);
    auto added = add_row_to_lexical_map(map, tokenizer, fields);
    if (!added.ok()) return Err(std::shared_ptr<const Error>(std::make_shared<LexicalIndexError>(added.error())));
  }
  auto region = build_lexical_region(map);
  if (!region.ok()) return Err(shared_error(std::move(region).error()));
  auto bytes = encode_lexical_region(*region);
  if (!bytes.ok()) return Err(shared_error(std::move(bytes).error()));
  return std::move(bytes).value();
}

LexicalRegionBuilder make_lexical_region_builder(std::shared_ptr<const Tokenizer> tokenizer) {
  // The builder holds its own share of the tokenizer, so it may outlive the caller's pointer.
  return [tokenizer = std::move(tokenizer)](std::span<const std::optional<std::string_view>> rows) {
    return encode_lexical_region_of_texts(*tokenizer, rows);
  };
}

namespace {
// The shared library holds this file, so segments with postings are readable
// and rewritable from the first open; callers may still install explicitly.
[[maybe_unused]] const bool g_installed_at_load = (install_lexical_region_support(), true);
}  // namespace

}  // namespace qe

#include "fts/lexical_region.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "fts/lexical_region_rewrite.h"
#include "fts/posting_stream.h"
#include "lexical_test_bytes.h"

namespace qe {
namespace {

using test::GoldenBytes;

void add(LexicalMap& map, uint32_t row, uint16_t field, std::initializer_list<std::pair<const char*, uint32_t>> terms) {
  std::vector<Token> tokens;
  for (const auto& [term, position] : terms) {
    Token t;
    t.term = term;
    t.position = position;
    tokens.push_back(t);
  }
  ASSERT_TRUE(add_field_tokens_to_lexical_map(map, row, field, tokens, LexicalInsertMode::Append).ok());
}

// Indexes the next row from tokens given per field, as add_row_to_lexical_map
// does from text.
void add_row(LexicalMap& map,
             std::initializer_list<std::pair<uint16_t, std::initializer_list<std::pair<const char*, uint32_t>>>> fields) {
  const uint32_t row = map.row_count();
  for (const auto& [field, terms] : fields) add(map, row, field, terms);
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  ASSERT_EQ(*add_row_to_lexical_map(map, tokenizer, {}), row);
}

// Rows 0 ("b a") and 1 ("a") of field 0, given as a map of two rows.
LexicalMap two_row_map() {
  LexicalMap map;
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  EXPECT_TRUE(add_row_to_lexical_map(map, tokenizer, {}).ok());
  EXPECT_TRUE(add_row_to_lexical_map(map, tokenizer, {}).ok());
  add(map, 0, 0, {{"b", 0}, {"a", 1}});
  add(map, 1, 0, {{"a", 0}});
  return map;
}

Bytes encoded(const LexicalRegion& region) {
  auto bytes = encode_lexical_region(region);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return std::move(bytes).value();
}

Bytes build_and_encode(const LexicalMap& map) {
  auto region = build_lexical_region(map);
  EXPECT_TRUE(region.ok());
  return encoded(*region);
}

std::string parse_error(const Bytes& bytes) {
  auto r = parse_lexical_region(bytes);
  return r.ok() ? "parsed" : r.error().message();
}

TEST(LexicalRegion, TinyRegionGolden) {
  const Bytes stream_a = GoldenBytes()
                             .qpst(2, 64, 2, 1)
                             .block(1, 0, 0, 0, 2, 2, 1, 1, 1, 1, 1)
                             .u8({0x02, 0x03, 0x01})  // rows 0, +1; tfs 1, 1; positions 1 | 0
                             .bytes();
  const Bytes stream_b = GoldenBytes().qpst(2, 64, 1, 1).block(0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 2).u8({0x01}).bytes();
  const Bytes expected = GoldenBytes()
                             .text("QFTS").u16(1).u16(64).u32(2).u32(2).u32(1).u32(0).u64(2).u64(100)
                             // span "a": field 0, term 0+1, table 16, doc 48, tf 49, 1 block, 2 postings,
                             // max tf 1, min length 1, union 2, one field
                             .u16(0).u16(0).u32(0).u32(1).u32(16).u32(48).u32(49).u32(1).u32(2).u32(1).u16(1).u16(0)
                             .u32(2).u32(1)
                             // span "b": stream at 51
                             .u16(0).u16(0).u32(1).u32(1).u32(67).u32(99).u32(99).u32(1).u32(1).u32(1).u16(2).u16(0)
                             .u32(1).u32(1)
                             .u16(0).u16(0).u32(2).u32(2).u32(1)  // field 0: lengths 2 and 1
                             .text("ab")
                             .raw(stream_a)
                             .raw(stream_b)
                             .bytes();
  ASSERT_EQ(expected.size(), 254u);
  EXPECT_EQ(build_and_encode(two_row_map()), expected);
  auto parsed = parse_lexical_region(expected);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->row_totals, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(encoded(*parsed), expected);
}

TEST(LexicalRegion, EmptyMapsAndEmptyRows) {
  LexicalMap none;
  EXPECT_EQ(build_and_encode(none).size(), 40u);
  ASSERT_TRUE(parse_lexical_region(build_and_encode(none)).ok());

  LexicalMap no_rows;
  ASSERT_TRUE(add_field_tokens_to_lexical_map(no_rows, 0, 0, {}, LexicalInsertMode::Append).ok());
  LexicalRegion region = std::move(build_lexical_region(no_rows)).value();
  region.fields[0].lengths.clear();  // a column of a region with 0 rows is its 8-byte head
  region.row_count = 0;
  region.row_totals.clear();
  const Bytes bytes = encoded(region);
  EXPECT_EQ(bytes.size(), 48u);
  ASSERT_TRUE(parse_lexical_region(bytes).ok());
}

TEST(LexicalRegion, RowCountWithoutColumnsSizesNothing) {
  // Rows without any text: no column, and the row count alone is not backed
  // by bytes, so no per-row memory is sized from it.
  Bytes bytes = GoldenBytes().text("QFTS").u16(1).u16(64).u32(0xFFFFFFF0).u32(0).u32(0).u32(0).u64(0).u64(0).bytes();
  auto parsed = parse_lexical_region(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->row_count, 0xFFFFFFF0u);
  EXPECT_TRUE(parsed->row_totals.empty());
  // A column must hold every row's length.
  store_u32(bytes.data() + 16, 1);
  EXPECT_EQ(parse_error(bytes), "sealed lexical geometry: region is truncated");
}

TEST(LexicalRegion, SharedTermsCountTheirUnion) {
  LexicalMap map;
  add_row(map, {{0, {{"ab", 0}}}});
  add_row(map, {{3, {{"ab", 0}}}});
  add_row(map, {{0, {{"ab", 0}, {"abc", 1}}}, {3, {{"ab", 0}}}});
  add_row(map, {});
  auto region = build_lexical_region(map);
  ASSERT_TRUE(region.ok());
  ASSERT_EQ(region->entries.size(), 3u);
  EXPECT_EQ(term_entry_text(*region, region->entries[0]), "ab");
  EXPECT_EQ(region->entries[0].field, 0);
  EXPECT_EQ(region->entries[1].field, 3);
  for (int i : {0, 1}) {
    EXPECT_EQ(region->entries[i].fields_sharing_term, 2u);
    EXPECT_EQ(region->entries[i].union_doc_count, 3u);
  }
  EXPECT_EQ(region->entries[2].union_doc_count, 1u);
  EXPECT_EQ(region->entries[2].fields_sharing_term, 1u);
  EXPECT_EQ(find_term_entry_range(*region, "ab"), (std::pair<size_t, size_t>{0, 2}));
  EXPECT_EQ(find_term_entry_range(*region, "abc"), (std::pair<size_t, size_t>{2, 3}));
  EXPECT_EQ(find_term_entry_range(*region, "abb"), (std::pair<size_t, size_t>{2, 2}));
  EXPECT_EQ(find_term_entry_range(*region, ""), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(find_term_entry_range(*region, "z"), (std::pair<size_t, size_t>{3, 3}));
  ASSERT_TRUE(parse_lexical_region(encoded(*region)).ok());
  EXPECT_EQ(locate_posting_list(*region, 3).error().message(), "sealed lexical geometry: posting span is missing");
}

TEST(LexicalRegion, ForwardTermSearchFindsTheSameRunFromAnyStart) {
  // Terms in runs of one and two fields, looked up (present, absent, before
  // and after every entry) from every start, a start past the term's run
  // included: the forward search must give the full search's run.
  LexicalMap map;
  const std::vector<std::string> terms = {"b", "ba", "bb", "c", "ca", "cab", "d", "e", "ea", "f", "g", "h"};
  for (size_t i = 0; i < terms.size(); ++i) {
    const char* t = terms[i].c_str();
    if (i % 3 == 0)
      add_row(map, {{0, {{t, 0}}}, {2, {{t, 0}}}});
    else
      add_row(map, {{0, {{t, 0}}}});
  }
  auto region = build_lexical_region(map);
  ASSERT_TRUE(region.ok());
  std::vector<std::string> probes = terms;
  for (const char* absent : {"", "a", "bab", "bc", "cb", "dd", "z"}) probes.push_back(absent);
  for (const std::string& term : probes)
    for (size_t from = 0; from <= region->entries.size() + 1; ++from)
      EXPECT_EQ(find_term_entry_range_from(*region, term, from), find_term_entry_range(*region, term))
          << term << " from " << from;
}

TEST(LexicalRegion, BuildsReusingStreamsAndKeyOrderMatchAFreshBuild) {
  // A map changed the way the store changes its active segment's (each write
  // on a copy of the installed map, which it then replaces), with builds in
  // between: later builds reuse the streams kept with unchanged lists and
  // the key order of earlier builds. Rows are added and replaced (an empty
  // text takes a row's postings out), over common words (long shared lists)
  // and rare ones (keys come and go), with runs of more than 64 writes
  // between builds. Every build, plain or controlled, gives the bytes of a
  // build from a fresh map of the same rows; so do older versions built
  // again after newer ones.
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  std::mt19937 rng(21);
  auto text_for = [&] {
    std::string text;
    const int words = static_cast<int>(rng() % 8);
    for (int w = 0; w < words; ++w)
      text += (rng() % 4 == 0 ? "rare" + std::to_string(rng() % 400) : "common" + std::to_string(rng() % 12)) + " ";
    return text;
  };
  auto fresh_bytes = [&](const std::vector<std::string>& texts) {
    LexicalMap fresh;
    for (const std::string& t : texts) EXPECT_TRUE(add_row_to_lexical_map(fresh, tokenizer, {{0, t}}).ok());
    return encoded(build_lexical_region(fresh).value());
  };
  auto built_bytes = [&](const LexicalMap& map, bool controlled) {
    if (!controlled) return encoded(build_lexical_region(map).value());
    StopCountdown countdown{nullptr};
    auto region = build_lexical_region_controlled(map, countdown);
    EXPECT_TRUE(region.ok());
    return encoded(region.value());
  };
  LexicalMap installed;
  std::vector<std::string> texts;
  std::vector<std::pair<LexicalMap, std::vector<std::string>>> kept;
  for (int step = 0; step < 1500; ++step) {
    LexicalMap working = installed;
    const std::string text = text_for();
    if (texts.empty() || rng() % 3 == 0) {
      ASSERT_TRUE(add_row_to_lexical_map(working, tokenizer, {{0, text}}).ok());
      texts.push_back(text);
    } else {
      const uint32_t row = static_cast<uint32_t>(rng() % texts.size());
      ASSERT_TRUE(remove_row_from_lexical_map(working, tokenizer, row, {{0, texts[row]}}, {{0, text}}).ok());
      texts[row] = text;
    }
    installed = std::move(working);
    const bool long_run = step >= 600 && step < 800;
    if (!long_run && rng() % 5 == 0) {
      ASSERT_EQ(built_bytes(installed, rng() % 2 == 0), fresh_bytes(texts)) << "step " << step;
    }
    if (step % 150 == 0) kept.emplace_back(installed, texts);
  }
  ASSERT_EQ(built_bytes(installed, true), fresh_bytes(texts));
  for (const auto& [map, rows] : kept) EXPECT_EQ(built_bytes(map, false), fresh_bytes(rows));
}

TEST(LexicalRegion, BuildsFromAKeptRegionMatchAFreshBuild) {
  // A build keeps its region with the map while the caller holds it (as the
  // store's cache does); a build of a later version starts from that region
  // and builds again only the keys changed since. Keys enter and leave
  // before the first key, between keys and after the last, in one field and
  // in two (the term's union changes), lists empty and their keys go, and
  // several writes may lie between builds. Every build gives the bytes of a
  // build from a fresh map of the same rows.
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  struct Row {
    std::string body, title;
  };
  auto fields_of = [](const Row& r) { return LexicalTextFields{{0, r.body}, {1, r.title}}; };
  auto fresh_bytes = [&](const std::vector<Row>& rows) {
    LexicalMap fresh;
    for (const Row& r : rows) EXPECT_TRUE(add_row_to_lexical_map(fresh, tokenizer, fields_of(r)).ok());
    return encoded(build_lexical_region(fresh).value());
  };
  LexicalMap installed;
  std::vector<Row> rows;
  std::shared_ptr<const LexicalRegion> held;
  auto write = [&](std::optional<uint32_t> row, const Row& next) {
    LexicalMap working = installed;
    if (row) {
      ASSERT_TRUE(remove_row_from_lexical_map(working, tokenizer, *row, fields_of(rows[*row]), fields_of(next)).ok());
      rows[*row] = next;
    } else {
      ASSERT_TRUE(add_row_to_lexical_map(working, tokenizer, fields_of(next)).ok());
      rows.push_back(next);
    }
    installed = std::move(working);
  };
  auto build = [&](const std::string& what, bool from_kept) {
    EXPECT_EQ(installed.region_base().has_value(), from_kept) << what;
    StopCountdown countdown{nullptr};
    auto region = build_kept_lexical_region(installed, countdown);
    ASSERT_TRUE(region.ok()) << what;
    EXPECT_EQ(encoded(**region), fresh_bytes(rows)) << what;
    held = std::move(region).value();
  };
  write(std::nullopt, {"m n", "n"});
  write(std::nullopt, {"n p", ""});
  build("first build", false);
  struct Step {
    const char* what;
    std::optional<uint32_t> row;
    Row text;
    bool build;
  };
  const Step steps[] = {
      {"a key before the first", std::nullopt, {"a m", ""}, true},
      {"a key between, in both fields", std::nullopt, {"mm", "mm"}, true},
      {"a key after the last", std::nullopt, {"zz", ""}, true},
      {"longer lists and a term joining the other field", 0, {"m n p", "n m"}, true},
      {"the first key empties", 2, {"m", ""}, true},
      {"a middle key empties in one field", 3, {"n", "mm"}, true},
      {"a middle key empties in both fields", 3, {"", ""}, true},
      {"the last key empties", 4, {"", "p"}, true},
      {"three writes between builds", std::nullopt, {"b y", "b"}, false},
      {"", 1, {"", "y"}, false},
      {"", 5, {"zzz a", ""}, true},
      {"a build with no change", std::nullopt, {"", ""}, true},
  };
  for (const Step& s : steps) {
    write(s.row, s.text);
    if (s.build) build(s.what, true);
  }
  held.reset();
  write(std::nullopt, {"q", ""});
  build("the kept region dropped", false);

  // Random writes over common and rare words between builds, sometimes
  // dropping the kept region.
  std::mt19937 rng(5);
  auto text_for = [&] {
    std::string text;
    const int words = static_cast<int>(rng() % 6);
    for (int w = 0; w < words; ++w)
      text += (rng() % 3 == 0 ? "rare" + std::to_string(rng() % 300) : "common" + std::to_string(rng() % 8)) + " ";
    return text;
  };
  for (int step = 0; step < 600; ++step) {
    if (rows.empty() || rng() % 3 == 0) {
      write(std::nullopt, {text_for(), text_for()});
    } else {
      write(static_cast<uint32_t>(rng() % rows.size()), {text_for(), text_for()});
    }
    if (rng() % 4 == 0) {
      const bool kept = held != nullptr;
      build("random step " + std::to_string(step), kept);
      if (rng() % 8 == 0) held.reset();
    }
  }
}

TEST(LexicalRegion, ListsOnlyAppendedToSinceTheKeptRegionMatchAFreshBuild) {
  // Rows appended over a few words make long lists whose kept streams a
  // build extends (their full blocks kept, the rest encoded again); rows
  // replaced in between, some keeping a word where it was but changing
  // their lengths, make their lists build again in full. Builds follow
  // runs of 1 to 70 writes, so lists grow by less than a block and by more.
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  std::mt19937 rng(29);
  auto fields_of = [](const std::pair<std::string, std::string>& r) {
    return LexicalTextFields{{0, r.first}, {1, r.second}};
  };
  auto text_for = [&] {
    std::string text = "w" + std::to_string(rng() % 3);
    for (int w = static_cast<int>(rng() % 4); w > 0; --w) text += " w" + std::to_string(rng() % 5);
    return text;
  };
  LexicalMap installed;
  std::vector<std::pair<std::string, std::string>> rows;
  std::shared_ptr<const LexicalRegion> held;
  bool appended_seen = false;
  for (int step = 0; step < 900; ++step) {
    LexicalMap working = installed;
    std::pair<std::string, std::string> next{text_for(), rng() % 4 == 0 ? text_for() : ""};
    if (rows.empty() || rng() % 8 != 0) {
      ASSERT_TRUE(add_row_to_lexical_map(working, tokenizer, fields_of(next)).ok());
      rows.push_back(next);
    } else {
      const uint32_t row = static_cast<uint32_t>(rng() % rows.size());
      // Half the time the first word stays where it was: its posting is the
      // same, the row's length is not.
      if (rng() % 2 == 0) next.first = rows[row].first.substr(0, 2) + next.first.substr(2) + " w9";
      ASSERT_TRUE(remove_row_from_lexical_map(working, tokenizer, row, fields_of(rows[row]), fields_of(next)).ok());
      rows[row] = next;
    }
    installed = std::move(working);
    if (rng() % (step < 450 ? 3 : 40) != 0) continue;
    if (std::optional<LexicalRegionBase> from = installed.region_base())
      for (bool appended : from->appended) appended_seen = appended_seen || appended;
    StopCountdown countdown{nullptr};
    auto region = build_kept_lexical_region(installed, countdown);
    ASSERT_TRUE(region.ok());
    LexicalMap fresh;
    for (const auto& r : rows) ASSERT_TRUE(add_row_to_lexical_map(fresh, tokenizer, fields_of(r)).ok());
    ASSERT_EQ(encoded(**region), encoded(build_lexical_region(fresh).value())) << "step " << step;
    held = std::move(region).value();
  }
  EXPECT_TRUE(appended_seen);
}

TEST(LexicalRegion, ParseRefusesDamagedRegions) {
  const Bytes good = build_and_encode(two_row_map());
  const size_t span_a = 40, span_b = 88, column = 136, streams = 154;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"short header", [](Bytes& b) { b.resize(39); }, "region is truncated"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "magic did not match"},
      {"version", [](Bytes& b) { b[4] = 2; }, "version is not readable"},
      {"block size", [](Bytes& b) { store_u16(b.data() + 6, 0); }, "postings per block is zero"},
      {"header reserved", [](Bytes& b) { b[20] = 1; }, "header reserved field is nonzero"},
      {"span reserved", [&](Bytes& b) { b[span_a + 2] = 1; }, "span reserved field is nonzero"},
      {"span trailing reserved", [&](Bytes& b) { b[span_b + 38] = 1; }, "span trailing reserved field is nonzero"},
      {"column reserved", [&](Bytes& b) { b[column + 2] = 1; }, "field header is invalid"},
      {"column rows", [&](Bytes& b) { b[column + 4] = 3; }, "field header is invalid"},
      // The two real spans read cleanly; the table then runs out of bytes.
      {"huge span count", [&](Bytes& b) { store_u32(b.data() + 12, 0xFFFFFFF0), b.resize(column); },
       "region is truncated"},
      // Spans are judged as they are read: a damaged first span is named
      // even when the table is cut short inside the second.
      {"span reserved before a cut span", [&](Bytes& b) { b[span_a + 2] = 1, b.resize(span_b + 10); },
       "span reserved field is nonzero"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "region has trailing bytes"},
      {"term span", [&](Bytes& b) { store_u32(b.data() + span_b + 4, 2); }, "term span is out of bounds"},
      {"order", [&](Bytes& b) { b[column + 16] = 'c'; }, "term spans are not strictly ordered"},
      {"max tf", [&](Bytes& b) { store_u32(b.data() + span_a + 32, 2); }, "posting-list summary does not match span"},
      {"min length", [&](Bytes& b) { store_u16(b.data() + span_a + 36, 2); }, "posting-list summary does not match span"},
      {"union above rows", [&](Bytes& b) { store_u32(b.data() + span_a + 40, 3); }, "posting-list summary does not match span"},
      {"union plausible", [&](Bytes& b) { store_u32(b.data() + span_a + 40, 1); }, "term union summary does not match posting lists"},
      {"last row at row count", [&](Bytes& b) { store_u32(b.data() + streams + 16, 2); }, "posting docid exceeds row count"},
      {"stream version", [&](Bytes& b) { b[streams + 4] = 3; }, "sealed lexical postings: posting stream version 3 is not readable"},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    std::string expected = c.message;
    if (expected.rfind("sealed lexical", 0) != 0) expected = "sealed lexical geometry: " + expected;
    EXPECT_EQ(parse_error(bytes), expected) << c.name;
  }
}

TEST(LexicalRegion, ParseComparesBlockTablesWithTheirPostings) {
  // A region whose spans agree with its block tables but whose tables
  // disagree with the postings they describe passes its checksum yet would
  // mislead cursors: refuse it.
  const Bytes good = build_and_encode(two_row_map());
  const size_t stream_a = 154, span_a = 40;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"last row below the real one", [&](Bytes& b) { store_u32(b.data() + stream_a + 16, 0); }},
      {"max tf above the postings'",
       [&](Bytes& b) {
         store_u32(b.data() + stream_a + 16 + 26, 2);
         store_u32(b.data() + span_a + 32, 2);
       }},
      {"min length below the rows'",
       [&](Bytes& b) {
         // Stream "b" at 205: row 0 has length 2; claim 1 in its block and span.
         store_u16(b.data() + 205 + 16 + 30, 1);
         store_u16(b.data() + 88 + 36, 1);
       }},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    EXPECT_EQ(parse_error(bytes), "sealed lexical geometry: posting block summary does not match its postings")
        << c.name;
  }
}

LexicalMap random_map(std::mt19937& rng, uint32_t rows) {
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  const char* words[] = {"river", "stone", "bright", "cloud", "winter", "garden", "silver", "harbor", "maple"};
  LexicalMap map;
  for (uint32_t r = 0; r < rows; ++r) {
    std::string text, title;
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) text += std::string(words[rng() % 9]) + " ";
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) title += std::string(words[rng() % 9]) + " ";
    EXPECT_TRUE(add_row_to_lexical_map(map, tokenizer, {{0, text}, {2, title}}).ok());
  }
  return map;
}

TEST(LexicalRegionRewrite, KeepingEveryRowGivesTheSameBytes) {
  std::mt19937 rng(3);
  const LexicalMap map = random_map(rng, 150);  // several two-block lists
  const Bytes source_bytes = build_and_encode(map);
  const LexicalRegion source = std::move(parse_lexical_region(source_bytes)).value();
  std::vector<uint64_t> all(150);
  for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  auto rewritten = rewrite_lexical_region_for_survivors(source, all);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  EXPECT_EQ(encoded(*rewritten), source_bytes);
}

TEST(LexicalRegionRewrite, SurvivorsAreRenumberedLikeAFreshBuild) {
  // Two fields sharing words, and rare words some of which only removed rows
  // hold: entries drop, terms vanish, and the unions of terms in both fields
  // count the surviving rows again.
  std::mt19937 rng(5);
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  const char* words[] = {"river", "stone", "bright", "cloud", "winter"};
  std::vector<std::pair<std::string, std::string>> texts;
  for (int r = 0; r < 200; ++r) {
    std::string text, title;
    for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) text += std::string(words[rng() % 5]) + " ";
    if (rng() % 4 == 0) text += "rare" + std::to_string(rng() % 40);
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) title += std::string(words[rng() % 5]) + " ";
    if (rng() % 6 == 0) title += "rare" + std::to_string(rng() % 40);
    texts.emplace_back(text, title);
  }
  LexicalMap map, kept_map;
  std::vector<uint64_t> survivors;
  for (uint32_t r = 0; r < texts.size(); ++r) {
    const LexicalTextFields fields{{0, texts[r].first}, {2, texts[r].second}};
    ASSERT_TRUE(add_row_to_lexical_map(map, tokenizer, fields).ok());
    if (r % 3 != 1 && r % 7 != 2) {
      survivors.push_back(r);
      ASSERT_TRUE(add_row_to_lexical_map(kept_map, tokenizer, fields).ok());
    }
  }
  const LexicalRegion source = std::move(build_lexical_region(map)).value();
  auto rewritten = rewrite_lexical_region_for_survivors(source, survivors);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_LT(rewritten->entries.size(), source.entries.size());  // some entries went
  EXPECT_EQ(encoded(*rewritten), build_and_encode(kept_map));

  auto none = rewrite_lexical_region_for_survivors(source, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->row_count, 0u);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_TRUE(none->fields[0].lengths.empty());
}

TEST(LexicalRegionRewrite, DroppedFieldEntryLeavesTheOtherAlone) {
  LexicalMap map;
  for (int i = 0; i < 71; ++i) {
    if (i == 1) {
      add_row(map, {{0, {{"t", 0}}}});
    } else if (i == 70) {
      add_row(map, {{3, {{"t", 0}}}});
    } else {
      add_row(map, {});
    }
  }
  const LexicalRegion source = std::move(build_lexical_region(map)).value();
  const std::vector<uint64_t> survivors{70};
  auto rewritten = rewrite_lexical_region_for_survivors(source, survivors);
  ASSERT_TRUE(rewritten.ok());
  ASSERT_EQ(rewritten->entries.size(), 1u);
  EXPECT_EQ(rewritten->entries[0].field, 3);
  EXPECT_EQ(rewritten->entries[0].fields_sharing_term, 1u);
  EXPECT_EQ(rewritten->entries[0].union_doc_count, 1u);
  auto stream = decode_qpst_stream(*locate_posting_list(*rewritten, 0));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->blocks[0].doc_width, 0);  // row 70 became row 0
  ASSERT_TRUE(parse_lexical_region(encoded(*rewritten)).ok());
}

TEST(LexicalRegionRewrite, DroppedRowGolden) {
  // Row 0: field 0 "a", field 1 "a b"; row 1: field 0 "b a"; row 2: field 1
  // "a". Dropping row 0 renumbers rows 1 and 2 to 0 and 1, cuts the columns,
  // drops (b, 1), whose only posting was row 0, and counts each term's union
  // again: a in fields 0 and 1 (rows 0 and 1), b in field 0 alone.
  LexicalMap map;
  add_row(map, {{0, {{"a", 0}}}, {1, {{"a", 0}, {"b", 1}}}});
  add_row(map, {{0, {{"b", 0}, {"a", 1}}}});
  add_row(map, {{1, {{"a", 0}}}});
  const LexicalRegion source = std::move(build_lexical_region(map)).value();
  ASSERT_EQ(source.entries.size(), 4u);

  const Bytes a0 = GoldenBytes()
                       .qpst(2, 64, 1, 1)
                       .block(0, 0, 0, 0, 1, 1, 0, 1, 1, 1, 2)
                       .u8({0x01, 0x01})  // tf 1 | position 1
                       .bytes();
  const Bytes a1 = GoldenBytes()
                       .qpst(2, 64, 1, 1)
                       .block(1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1)
                       .u8({0x01, 0x01})  // row 1 | tf 1
                       .bytes();
  const Bytes b0 = GoldenBytes().qpst(2, 64, 1, 1).block(0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 2).u8({0x01}).bytes();
  const Bytes expected = GoldenBytes()
                             .text("QFTS").u16(1).u16(64).u32(2).u32(3).u32(2).u32(0).u64(3).u64(149)
                             // field, 0, term offset, length, table, doc, tf, blocks, postings, max tf,
                             // min length, 0, union, fields sharing
                             .u16(0).u16(0).u32(0).u32(1).u32(16).u32(48).u32(48).u32(1).u32(1).u32(1).u16(2).u16(0)
                             .u32(2).u32(2)
                             .u16(1).u16(0).u32(1).u32(1).u32(66).u32(98).u32(99).u32(1).u32(1).u32(1).u16(1).u16(0)
                             .u32(2).u32(2)
                             .u16(0).u16(0).u32(2).u32(1).u32(116).u32(148).u32(148).u32(1).u32(1).u32(1).u16(2).u16(0)
                             .u32(1).u32(1)
                             .u16(0).u16(0).u32(2).u32(2).u32(0)  // field 0: lengths 2, 0
                             .u16(1).u16(0).u32(2).u32(0).u32(1)  // field 1: lengths 0, 1
                             .text("aab")
                             .raw(a0)
                             .raw(a1)
                             .raw(b0)
                             .bytes();
  ASSERT_EQ(expected.size(), 368u);
  const std::vector<uint64_t> survivors{1, 2};
  auto rewritten = rewrite_lexical_region_for_survivors(source, survivors);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  EXPECT_EQ(rewritten->row_totals, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(encoded(*rewritten), expected);
  ASSERT_TRUE(parse_lexical_region(expected).ok());
}

TEST(LexicalRegionRewrite, StreamsKeepTheSourceBlockSize) {
  // A source region of 2 postings per block: the rewritten lists are cut
  // into blocks of 2 again, and the region parses with that block size.
  LexicalMap map;
  for (int i = 0; i < 6; ++i) add_row(map, {{0, {{"t", 0}}}});
  LexicalRegion source = std::move(build_lexical_region(map)).value();
  source.postings_per_block = 2;
  const std::vector<uint64_t> survivors{0, 2, 3, 4, 5};
  auto rewritten = rewrite_lexical_region_for_survivors(source, survivors);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  EXPECT_EQ(rewritten->postings_per_block, 2);
  auto stream = decode_qpst_stream(*locate_posting_list(*rewritten, 0));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->postings_per_block, 2);
  ASSERT_EQ(stream->blocks.size(), 3u);
  EXPECT_EQ(stream->blocks[2].postings_in_block, 1);
  EXPECT_EQ(rewritten->entries[0].block_count, 3u);
  auto parsed = parse_lexical_region(encoded(*rewritten));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->postings_per_block, 2);
}

TEST(LexicalRegionRewrite, SurvivorRefusals) {
  const LexicalRegion source = std::move(build_lexical_region(two_row_map())).value();
  for (std::vector<uint64_t> survivors : {std::vector<uint64_t>{1, 1}, {1, 0}, {2}}) {
    auto r = rewrite_lexical_region_for_survivors(source, survivors);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "sealed lexical geometry: survivor rows are not ascending and in bounds");
  }
}

}  // namespace
}  // namespace qe

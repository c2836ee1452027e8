/*
 * Checks the byte format of the file at a namespace root that routes names to transaction
 * directories, and how that file is read and replaced. The frame tests build records by hand, so
 * they can hold payloads and magics the encoder would not write, and match the exact error text.
 * Later tests cover the grammar of names and transaction directories, then go through the file
 * system. There a recording file system shows which paths a commit syncs and renames.
 */
#include <gtest/gtest.h>

#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/root_namespace_file.h"
#include "namespace_test_support.h"
#include "support/recording_file_system.h"
#include "sys/checksum.h"

namespace qe {
namespace {

using namespace_test::io_text;
using namespace_test::text_bytes;

// The checksum covers magic and payload together and is appended last, so a record built here
// fails only for its magic, payload or size, unless the test damages it afterwards.
Bytes framed(std::string_view magic, std::string_view payload) {
  Bytes out = text_bytes(magic);
  append_bytes(out, text_bytes(payload));
  append_u64(out, xxh3_64(out.data(), out.size()));
  return out;
}

TEST(NamespaceRecord, EmptyRouteTableIsTheMagicAndItsChecksum) {
  // "QENS0001" then XXH3-64("QENS0001") = 0xddc4249d0f51961b, little-endian.
  const Bytes golden = {'Q', 'E', 'N', 'S', '0', '0', '0', '1', 0x1b, 0x96, 0x51, 0x0f, 0x9d, 0x24, 0xc4, 0xdd};
  EXPECT_EQ(encode_route_table({}), golden);
  auto decoded = decode_route_table("f", golden);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_TRUE(decoded.value().empty());
}

TEST(NamespaceRecord, FrameRefusals) {
  EXPECT_EQ(io_text(decode_namespace_record("f", Bytes(7, 'Q')).error()), "short namespace record");
  // An empty payload frames to 8 + 8 = 16 bytes, so dropping one leaves 15: past the "short"
  // refusal that 7 bytes get, but still no whole frame.
  Bytes fifteen = framed("QENS0001", "");
  fifteen.pop_back();
  EXPECT_EQ(io_text(decode_namespace_record("f", fifteen).error()), "namespace record checksum/version");
  Bytes bad_sum = framed("QENS0001", "x");
  bad_sum.back() ^= 1;
  EXPECT_EQ(io_text(decode_namespace_record("f", bad_sum).error()), "namespace record checksum/version");
  // The checksum is right for these bytes, so only the unknown magic can cause the refusal.
  EXPECT_EQ(io_text(decode_namespace_record("f", framed("QENS0003", "")).error()),
            "namespace record checksum/version");

  // Magic and checksum take 16 bytes, so this record is exactly kNamespaceRecordMaxBytes long and
  // the next one is a single byte over.
  const Bytes largest = framed("QENS0001", std::string(kNamespaceRecordMaxBytes - 16, 'a'));
  EXPECT_TRUE(decode_namespace_record("f", largest).ok());
  const Bytes over = framed("QENS0001", std::string(kNamespaceRecordMaxBytes - 15, 'a'));
  EXPECT_EQ(io_text(decode_namespace_record("f", over).error()), "namespace record checksum/version");

  namespace_test::ScratchDir dir;
  // The same oversized bytes get a different error when read from a file than when handed to the
  // decoder, while an absent file is a success holding no value.
  namespace_test::write_bytes(dir.at("big"), over);
  EXPECT_EQ(io_text(read_namespace_record_file(os_file_system(), dir.at("big")).error()),
            "namespace record too large");
  auto absent = read_namespace_record_file(os_file_system(), dir.at("none"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
}

TEST(NamespaceRecord, RouteTableErrors) {
  struct Case {
    std::string payload;
    std::string error;  // empty: decodes
  };
  // A route is name, tab, directory, slash, the same name again, newline. Names must ascend
  // without repeats and the last newline is required. The bare prefix ".qe-batch-" is accepted as
  // a directory.
  const Case cases[] = {
      {"a\t.qe-batch-1-1/a\nb\t.qe-batch-1-1/b\n", ""},
      {"b\t.qe-batch-1-1/b\na\t.qe-batch-1-1/a\n", "noncanonical namespace record"},
      {"a\t.qe-batch-1-1/a", "noncanonical namespace record"},
      {"a\t.qe-batch-1-1/b\n", "invalid or duplicate namespace route"},
      {"a\t.qe-batch-../a\n", "invalid or duplicate namespace route"},
      {"a\t.qe-batch_1/a\n", "invalid or duplicate namespace route"},
      {"a\t.qe-batc/a\n", "invalid or duplicate namespace route"},
      {"_a\t.qe-batch-1/_a\n", "invalid or duplicate namespace route"},
      {"a\t.qe-batch-1-1\n", "namespace destination"},
      {"a .qe-batch-1-1/a\n", "namespace route"},
      {"\n", "namespace route"},
      {"a\t.qe-batch-1-1/a\na\t.qe-batch-1-2/a\n", "invalid or duplicate namespace route"},
      {"a\t.qe-batch-/a\n", ""},
      {"a\t.qe-batch-\xff/a\n", "namespace record UTF-8"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_route_table("root/.qe-namespaces", framed("QENS0001", c.payload));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << c.payload << ": " << decoded.error().message();
      // Encoding what was decoded must give back the same bytes, so an accepted table has one
      // spelling.
      EXPECT_EQ(encode_route_table(decoded.value()), framed("QENS0001", c.payload));
    } else {
      ASSERT_FALSE(decoded.ok()) << c.payload;
      EXPECT_EQ(io_text(decoded.error()), c.error) << c.payload;
      EXPECT_EQ(decoded.error().message(), "store I/O root/.qe-namespaces: " + c.error);
      EXPECT_EQ(decoded.error().variant_status(), 9u);
    }
  }
}

TEST(NamespaceRecord, NameGrammar) {
  // Length runs from 1 to 255 bytes. Dot, underscore and dash are allowed inside a name but not
  // first, and non-ASCII bytes are refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},          {std::string(255, 'z'), true}, {"x.y_z-1", true}, {"0.9", true},
      {"", false},          {std::string(256, 'z'), false}, {"_a", false},    {".a", false},
      {"-a", false},        {"a b", false},                 {"a/b", false},   {"a\xc3\xa9", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_namespace_name(name), valid) << name;
  EXPECT_TRUE(names_transaction_directory(".qe-batch-"));
  EXPECT_TRUE(names_transaction_directory(".qe-batch-7-1"));
  EXPECT_FALSE(names_transaction_directory(".qe-batc"));
}

TEST(NamespaceRecord, RootFileReadsTablesAndDecisionsAndCommitsWithFullSyncs) {
  namespace_test::ScratchDir dir;
  RecordingFileSystem fs;
  auto missing = read_root_namespace_file(fs, dir.dir());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(std::get<RouteTable>(missing.value()).empty());

  const RouteTable table{{"a", ".qe-batch-1-1/a"}};
  ASSERT_TRUE(commit_root_namespace_file(fs, dir.dir(), encode_route_table(table)).ok());
  const std::string temp = dir.at(".qe-namespaces.tmp");
  // The temporary file needs its full sync before the rename, or a power cut could leave the final
  // name on incomplete contents; the directory sync makes the rename itself durable. Syncs and
  // renames are compared as separate lists, so their order relative to each other is not checked
  // here.
  EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{{SyncKind::Full, temp}, {SyncKind::Directory, dir.dir()}}));
  EXPECT_EQ(fs.renames(), (std::vector<std::pair<std::string, std::string>>{{temp, dir.at(".qe-namespaces")}}));
  auto read = read_root_namespace_file(fs, dir.dir());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::get<RouteTable>(read.value()), table);

  // A "QENS0002" file goes to the staged-decision decoder.
  namespace_test::write_bytes(dir.at(".qe-namespaces"), framed("QENS0002", ""));
  // The frame is valid and its payload empty, so this error shows that the magic chose the
  // decoder.
  auto staged = read_root_namespace_file(fs, dir.dir());
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(io_text(staged.error()), "truncated staged decision");
}

}  // namespace
}  // namespace qe

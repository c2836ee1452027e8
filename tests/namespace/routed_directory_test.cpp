/*
 * Checks how a namespace name is resolved to the directory that stores it when the root's route
 * table sends it elsewhere. The fixture builds one consistent route from b to a copy inside a
 * transaction directory, with the intent, preparation record, manifest and log that must agree
 * with it. One test follows that route; the other breaks one piece at a time and expects a
 * specific refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "namespace/namespace_record.h"
#include "namespace/route_table.h"
#include "namespace/routed_directory.h"
#include "namespace_test_support.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;
using namespace_test::io_text;
using namespace_test::text_bytes;
using namespace_test::write_bytes;

class RoutedDirectoryTest : public ::testing::Test {
 protected:
  // Also called directly by the Refusals test to rebuild the tree. It creates and overwrites but
  // deletes nothing, so a caller that added files must remove the root first.
  void SetUp() override {
    root_ = dir_.at("root");
    copy_ = root_ + "/.qe-batch-1-1/b";
    stdfs::create_directories(copy_);
    write_bytes(root_ + "/.qe-namespaces", encode_route_table({{"b", ".qe-batch-1-1/b"}}));
    // Each intent line is a name, a tab and a path, ended here by CRLF. The line for b must match
    // its route; the line for a is an unrelated entry that must not disturb the match.
    write_bytes(root_ + "/.qe-batch-1-1/intent.qe", encode_namespace_record(text_bytes("a\tx\r\nb\t.qe-batch-1-1/b\r\n")));
    write_bytes(copy_ + "/.qe-prepared", encode_namespace_record(text_bytes(".qe-batch-1-1/b")));
    write_bytes(copy_ + "/manifest.qe", text_bytes("m"));
    write_bytes(copy_ + "/wal.qe", text_bytes("w"));
  }
  namespace_test::ScratchDir dir_;
  std::string root_;
  std::string copy_;
};

TEST_F(RoutedDirectoryTest, FollowsAConsistentRoute) {
  // With a route the result is the copy's path. Without one, the next check gets the requested
  // path back even though nothing exists there.
  EXPECT_EQ(validate_routed_namespace_directory(root_ + "/b").value(), copy_);
  EXPECT_EQ(validate_routed_namespace_directory(root_ + "/c").value(), root_ + "/c");  // missing, no route
  write_bytes(root_ + "/file", text_bytes("x"));
  EXPECT_EQ(validate_routed_namespace_directory(root_ + "/file").error().variant(), StoreError::Variant::NotDirectory);
}

TEST_F(RoutedDirectoryTest, Refusals) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  };
  const Case cases[] = {
      {"empty log", [&] { write_bytes(copy_ + "/wal.qe", {}); }, "empty committed preparation file"},
      {"other preparation", [&] { write_bytes(copy_ + "/.qe-prepared", encode_namespace_record(text_bytes("x"))); },
       "namespace preparation identity mismatch"},
      {"no preparation", [&] { stdfs::remove(copy_ + "/.qe-prepared"); }, "missing namespace preparation"},
      {"intent without the line",
       [&] { write_bytes(root_ + "/.qe-batch-1-1/intent.qe", encode_namespace_record(text_bytes("a\tx\n"))); },
       "decision disagrees with preparation intent"},
      {"no intent", [&] { stdfs::remove(root_ + "/.qe-batch-1-1/intent.qe"); }, "missing transaction intent"},
      {"no transaction directory", [&] { stdfs::remove_all(root_ + "/.qe-batch-1-1"); },
       "missing transaction directory"},
      {"marker of another root",
       [&] {
         stdfs::create_directories(root_ + "/b");
         write_bytes(root_ + "/b/.qe-namespace-root", encode_namespace_record(text_bytes("/elsewhere")));
       },
       "namespace requires its original transaction root"},
  };
  for (const Case& c : cases) {
    // The fixture has already run once, so the first pass rewrites the same files; later passes
    // start from the root deleted at the end of the loop body.
    SetUp();
    c.damage();
    auto routed = validate_routed_namespace_directory(root_ + "/b");
    ASSERT_FALSE(routed.ok()) << c.what;
    EXPECT_EQ(io_text(routed.error()), c.error) << c.what;
    // Drops whatever the case added, such as the directory b with its foreign marker, which the
    // next SetUp would otherwise leave in place.
    stdfs::remove_all(root_);
  }

  // A routed copy carrying a root marker is refused at its own path.
  SetUp();
  // The marker names the true canonical root, so the refusal comes from its presence in a routed
  // copy and not from a wrong path.
  write_bytes(copy_ + "/.qe-namespace-root", encode_namespace_record(text_bytes(stdfs::canonical(root_).string())));
  EXPECT_EQ(io_text(validate_routed_namespace_directory(copy_).error()),
            "namespace requires its original transaction root");
}

}  // namespace
}  // namespace qe

/*
 * Runs namespace transactions against a real root on disk and checks the files and stores they
 * leave. The fixture prepares a store "a", commits a staged decision for it and then settles the
 * root, after which a cascade copies the store and routes the name to the copy. The tests then
 * read the root's route file, the copy's records and the live documents, or the error text when a
 * request is refused. A store opened along the way is closed before the cascade runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "namespace/namespace_record.h"
#include "namespace/namespace_transaction.h"
#include "namespace/participant_copy.h"
#include "namespace/participant_open.h"
#include "namespace/route_table.h"
#include "participant_fixture.h"
#include "query/document_scan.h"

namespace qe {
namespace {

using namespace_test::doc;
using namespace_test::io_text;
using namespace_test::Member;
using namespace_test::ParticipantFixture;
using namespace_test::read_bytes;

// Reads a single page, so it suits stores of at most 1024 live documents. A failed scan marks the
// test as failed and gives an empty set.
std::set<DocId> live_ids(Store& store) {
  ScanRequest request;
  request.limit = 1024;
  request.deadline = make_undeadlined_context(create_cancel_state());
  auto page = scan_documents(store, request);
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message());
  std::set<DocId> ids;
  if (page.ok())
    for (const StoredDocument& document : page.value().documents) ids.insert(document.doc_id);
  return ids;
}

BatchParticipant participant(std::string name, std::vector<DocId> deletes = {}) {
  BatchParticipant p;
  p.name = std::move(name);
  p.delete_ids = std::move(deletes);
  return p;
}

TEST(ParticipantCopy, CopiesCommittedFilesAndFinishedAcceptanceMarkersOnly) {
  struct Case {
    const char* name;
    bool copied;
  };
  // The number in a marker's name has to be in plain decimal form: "1234" is copied, while an
  // empty number, "+1234" and "01234" are not. Segments go by their ending, so even a bare ".qseg"
  // passes, but temporaries do not.
  const Case cases[] = {
      {"wal.qe", true},
      {"manifest.qe", true},
      {"segment-00000000000000000000000000000001.qseg", true},
      {".qseg", true},
      {".qe-accepted-1234", true},
      {".qe-accepted-1234.tmp", false},
      {".qe-accepted-", false},
      {".qe-accepted-+1234", false},
      {".qe-accepted-01234", false},
      {".qe-manifest-1234", false},
      {".qe-prepared", false},
      {".qe-namespace-root", false},
      {"purge.qe", false},
      {"writer.lock", false},
      {".qe-readers.lock", false},
      {".manifest.qe.tmp", false},
      {".segment-00000000000000000000000000000001.qseg.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_copied_store_file_name(c.name), c.copied) << c.name;
}

class NamespaceTransactionTest : public ParticipantFixture {};

// A batch that was accepted but never sealed keeps its writes as
// transaction-bound log records that replay applies only through the
// store's acceptance marker: the copy must carry the marker along, or the
// cascade's seal would commit the loss of the batch's documents.
TEST_F(NamespaceTransactionTest, DeleteCascadeKeepsTheWritesOfAnAcceptedUnsealedBatch) {
  prepare({Member{kWalKindDocument, 1, {}}, Member{kWalKindDocument, 2, {}}, Member{kWalKindDocument, 3, {}}});
  commit_decision();
  {
    // This writable open adopts the committed decision and writes the marker. The store is closed
    // without a seal, so the three documents still live in the log alone.
    auto accepted = open();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    EXPECT_EQ(live_ids(*accepted.value()), (std::set<DocId>{doc(1), doc(2), doc(3)}));
    ASSERT_TRUE(accepted.value()->close_store().ok());
  }
  ASSERT_TRUE(std::filesystem::exists(marker_path()));
  // The empty route table replaces the decision, so from here on the marker in the store is what
  // vouches for the batch.
  settle_root();

  auto generations = run_namespace_delete_cascade(root_, {participant("a", {doc(2)})});
  ASSERT_TRUE(generations.ok()) << generations.error().message();
  ASSERT_EQ(generations.value().size(), 1u);

  auto reopened = open_store_for_namespace_batch(store_, OpenOptions{});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  // The open followed the route: the store now lives in the transaction's copy, no longer in the
  // directory its name suggests.
  EXPECT_NE(reopened.value()->path, store_);
  EXPECT_EQ(live_ids(*reopened.value()), (std::set<DocId>{doc(1), doc(3)}));
  // The cascade returns one generation per participant, and a later open of the copy has to start
  // from that same number.
  EXPECT_EQ(reopened.value()->generation_at_open, generations.value()[0]);
}

TEST_F(NamespaceTransactionTest, DeleteCascadeRoutesEveryParticipantToItsPreparedCopy) {
  prepare({Member{kWalKindDocument, 1, {}}});
  commit_decision();
  { ASSERT_TRUE(open().ok()); }
  settle_root();

  auto generations = run_namespace_delete_cascade(root_, {participant("a")});
  ASSERT_TRUE(generations.ok()) << generations.error().message();

  auto routes = decode_route_table("t", read_bytes(root_ + "/.qe-namespaces"));
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  ASSERT_EQ(routes.value().size(), 1u);
  const std::string route = routes.value().at("a");
  // A route reads "<transaction directory>/<name>", so the part before the first slash is the
  // directory that holds the intent.
  const std::string transaction = route.substr(0, route.find('/'));
  EXPECT_EQ(route, transaction + "/a");
  EXPECT_EQ(transaction.rfind(".qe-batch-", 0), 0u);
  // The intent holds the very bytes that were committed as the root's route file, so the two can
  // be compared directly.
  EXPECT_EQ(read_bytes(root_ + "/" + transaction + "/intent.qe"), read_bytes(root_ + "/.qe-namespaces"));
  // The copy records its own route, which ties it to its place under the root.
  EXPECT_EQ(decode_namespace_record("p", read_bytes(root_ + "/" + route + "/.qe-prepared")).value(),
            namespace_test::text_bytes(route));
  // The temporary path may itself contain links, so the expected text has to be resolved the same
  // way as the recorded one.
  const std::string canonical = std::filesystem::canonical(root_).string();
  EXPECT_EQ(decode_namespace_record("r", read_bytes(store_ + "/.qe-namespace-root")).value(),
            namespace_test::text_bytes(canonical));
}

TEST_F(NamespaceTransactionTest, RefusalsBeforeAnyStoreIsOpened) {
  { ASSERT_TRUE(open().ok()); }
  struct Case {
    std::vector<BatchParticipant> participants;
    NamespaceTransactionMode mode;
    std::string error;
  };
  BatchParticipant with_document = participant("a");
  // One default document is enough, because the refusal depends on there being a document and not
  // on what it contains.
  with_document.documents.emplace_back();
  std::vector<Case> cases;
  // The text names 2 as the lower bound, but that holds for plain transactions: the cascades above
  // run with one participant, and an empty list is refused for them too.
  cases.push_back({{participant("a")}, PlainTransaction{}, "namespace batch requires 2..128 participants"});
  cases.push_back({{}, DeleteCascadeTransaction{}, "namespace batch requires 2..128 participants"});
  cases.push_back({{participant("a", {doc(1)})}, DeclareCascadeTransaction{},
                   "cascade operations reject upserts/filters; declarations reject deletes"});
  cases.push_back({{with_document}, DeleteCascadeTransaction{},
                   "cascade operations reject upserts/filters; declarations reject deletes"});
  cases.push_back({{participant("a"), participant("a")}, DeleteCascadeTransaction{},
                   "invalid, duplicate, or read-only namespace participant"});
  // A name with a leading dot gets the same answer as a duplicate; the root's own entries, such as
  // ".qe-namespaces", start that way.
  cases.push_back({{participant(".a")}, DeleteCascadeTransaction{},
                   "invalid, duplicate, or read-only namespace participant"});
  for (Case& c : cases) {
    // The participants are moved out of the case, but its error text stays usable for the checks
    // below.
    auto run = run_namespace_transaction(root_, std::move(c.participants), c.mode);
    ASSERT_FALSE(run.ok()) << c.error;
    EXPECT_EQ(io_text(run.error()), c.error);
  }

  // The link leads to a valid store, so being a link is the sole reason for the refusal.
  std::filesystem::create_directory_symlink(store_, root_ + "/link");
  auto linked = run_namespace_delete_cascade(root_, {participant("link")});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(io_text(linked.error()), "namespace links are not transaction participants");
  auto missing = run_namespace_delete_cascade(root_, {participant("nothing")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().variant(), StoreError::Variant::Io);
  // A refused request must leave no transaction directory behind, or the root would collect one
  // for each failed attempt.
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    EXPECT_NE(entry.path().filename().string().rfind(".qe-batch-", 0), 0u) << entry.path();
}

}  // namespace
}  // namespace qe

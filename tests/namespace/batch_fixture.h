// Three open stores a, b and c under one namespace root, and the pieces of
// a namespace batch over them: participants, documents, and what a store
// holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "namespace/batch_participant.h"
#include "namespace/namespace_batch.h"
#include "namespace/namespace_open_support.h"
#include "namespace/root_namespace_file.h"
#include "namespace_test_support.h"
#include "store/read_view.h"
#include "store/store.h"
#include "store/upsert.h"

namespace qe::namespace_test {

// What a test expects of the stores under a root: store -> id -> live
// revision.
using Documents = std::map<std::string, std::map<uint64_t, uint64_t>>;

// Prints one line per store, such as "a: 1@1 3@1" for ids 1 and 3 at revision 1, so that a failed
// comparison can be read. A store without documents still gets its line.
inline std::string describe(const Documents& documents) {
  std::string out;
  for (const auto& [store, live] : documents) {
    out += store + ":";
    for (const auto& [id, revision] : live) out += " " + std::to_string(id) + "@" + std::to_string(revision);
    out += "\n";
  }
  return out;
}

// The id goes into the second vector component, so documents with different small ids also have
// different vectors. The timestamp follows the revision.
inline WriteDocument batch_doc(uint64_t id, uint64_t revision) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {1.0f, float(id), 0.5f, -1.0f};
  d.record.timestamp = int64_t(revision);
  return d;
}

// Without a file system the stores share the one of the operating system. The result is held by
// shared_ptr because the fixture and the batch participants refer to the same open store.
inline Result<std::shared_ptr<Store>, StoreError> open_shared(const std::string& path,
                                                              std::shared_ptr<StoreFileSystem> fs = nullptr) {
  auto opened = open_store(path, OpenOptions{}, fs ? fs : shared_os_file_system(), create_system_clock());
  if (!opened.ok()) return Err(std::move(opened).error());
  return std::shared_ptr<Store>(std::move(opened).value());
}

// The live revision of a document, none when it is absent or deleted.
inline std::optional<uint64_t> revision_of(Store& store, uint64_t id) {
  auto view = pin_read_view(store);
  EXPECT_TRUE(view.ok());
  if (!view.ok()) return std::nullopt;
  auto found = find_current_revisions(*view.value().active, *view.value().snapshot, doc_id_from_halves(0, id));
  // Released before the lookup result is examined, so the early returns below cannot leave the
  // view pinned.
  release_read_view_pin(view.value());
  EXPECT_TRUE(found.ok());
  if (!found.ok() || !found.value().exists) return std::nullopt;
  return found.value().revision;
}

// With the default empty documents the store still takes part in the batch but has nothing to
// write.
inline BatchParticipant participant(const std::string& name, const std::shared_ptr<Store>& store,
                                    std::vector<WriteDocument> documents = {}) {
  BatchParticipant p;
  p.name = name;
  p.store = store;
  p.documents = std::move(documents);
  return p;
}

// Takes the bare names of the direct entries. The set puts them in a fixed order, so two listings
// can be compared although directory iteration has none.
inline std::set<std::string> listing(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

class BatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are process-wide and some tests replace them, so they are installed again before
    // each test.
    install_namespace_open_support();
    root_ = dir_.at("root");
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { close_all(); }

  // Opens the stores over the same file system object, which lets one recorder see them all. A
  // failed ASSERT returns from this function only, not from the test that called it.
  void open_all(std::shared_ptr<StoreFileSystem> fs = nullptr) {
    for (const char* name : {"a", "b", "c"}) {
      auto opened = open_shared(path(name), fs);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      stores_[name] = std::move(opened).value();
    }
  }
  // Clears the map after closing, so store() throws until open_all() runs again. Entries holding a
  // null pointer are skipped.
  void close_all() {
    for (auto& [name, store] : stores_) {
      if (store) {
        EXPECT_TRUE(store->close_store().ok());
      }
    }
    stores_.clear();
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // Throws std::out_of_range for a name that is not open, where operator[] would insert a null
  // store.
  Store& store(const std::string& name) { return *stores_.at(name); }
  // Writes revision 1 of each id (low halves) into an open store.
  void seed(const std::string& name, std::initializer_list<uint64_t> ids) {
    WriteRequest request;
    for (uint64_t id : ids) request.documents.push_back(batch_doc(id, 1));
    ASSERT_TRUE(upsert_documents(store(name), std::move(request)).ok());
  }

  // Declared before stores_, so handles still in the map are destroyed before the scratch
  // directory object.
  ScratchDir dir_;
  std::string root_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace qe::namespace_test

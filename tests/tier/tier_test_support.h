// A scratch store for the maintenance tests: opened with a declared epoch,
// written through the write path and sealed into segments.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/manifest_file.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"
#include "sys/interrupt.h"

namespace qe::tier_testing {

namespace stdfs = std::filesystem;

// The id goes into the low half of the document id with a high half of 0. Without text the
// record's field stays unset, which differs from passing an empty string.
inline WriteDocument make_doc(uint64_t id, std::vector<float> vector, int64_t ts,
                              std::optional<std::string> text = std::nullopt, uint64_t revision = 1) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = std::move(vector);
  d.record.timestamp = ts;
  if (text) d.record.text = Bytes(text->begin(), text->end());
  return d;
}

// Gives each test its own directory but opens no store, so a test can change the settings below
// first. open() reads them on each call; a later change reaches the store only through another
// open() or reopen().
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the real directory name.
    char pattern[] = "/tmp/qe-tier-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
  }
  void TearDown() override {
    // Lets go of the store before its directory is deleted.
    store_.reset();
    stdfs::remove_all(root_);
  }

  // Normalization 0: the low-degree graph profile; 1: unit vectors, high degree.
  std::unique_ptr<Store> open(std::shared_ptr<StoreFileSystem> fs = nullptr, bool declare = true,
                              AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions options;
    options.access_mode = mode;
    options.durability_mode = durability_mode_;
    options.commit_tier = commit_tier_;
    options.memory_budget = memory_budget_;
    options.temporary_memory_budget = temporary_budget_;
    if (declare) options.declared_epoch = make_fixed_epoch_identity("m", dims_, normalization_);
    // os_file_system() returns a reference to an object the fixture does not own, so the shared
    // pointer gets a deleter that does nothing.
    if (!fs) fs = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
    auto opened = open_store(path_, std::move(options), std::move(fs), clock_ ? clock_ : create_system_clock());
    // A fatal assertion cannot be used in a function that returns a value; a failed open is
    // recorded here and the caller receives null.
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  void reopen(std::shared_ptr<StoreFileSystem> fs = nullptr) {
    // The result of closing is ignored, and the old store is gone before the new one opens the
    // same directory.
    if (store_) (void)store_->close_store();
    store_.reset();
    store_ = open(std::move(fs));
  }

  std::vector<float> vector_of(uint64_t seed) const {
    std::vector<float> v(dims_);
    // The remainder 0..16 maps to -1.0..1.0 in steps of 1/8. Seed 1 with four dimensions gives
    // remainders 14, 4, 11, 1 and so 0.75, -0.5, 0.375, -0.875. Seeds 17 apart, such as 1 and 18,
    // yield the same vector.
    for (uint32_t i = 0; i < dims_; ++i) v[i] = static_cast<float>((seed * 31 + i * 7) % 17) / 8.0f - 1.0f;
    return v;
  }
  // Writes documents first..first+count-1 (text "word{id}") and seals them.
  void seal_documents(uint64_t first, uint64_t count, bool with_text = true) {
    std::vector<WriteDocument> docs;
    for (uint64_t id = first; id < first + count; ++id)
      docs.push_back(make_doc(id, vector_of(id), static_cast<int64_t>(id),
                              with_text ? std::optional<std::string>("word" + std::to_string(id) + " common")
                                        : std::nullopt));
    write(docs);
    // Each call seals what it wrote, so two calls give a test two segments. A failed assertion
    // leaves only this helper, not the calling test.
    auto sealed = seal_active_segment(*store_, nullptr, *store_->file_system);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  }
  void write(std::vector<WriteDocument> docs) {
    WriteRequest request;
    request.documents = std::move(docs);
    // The stamp is taken from the open store, so the request carries the epoch that store has;
    // store_ must not be null.
    request.stamp = read_stamped_epoch_identity(*store_);
    auto written = upsert_documents(*store_, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }

  std::vector<std::shared_ptr<SealedSegment>> segments() const {
    auto snapshot = store_->published_snapshot();
    EXPECT_TRUE(snapshot.ok());
    // Returns a copy of the list, whose shared pointers keep these segments alive even after a
    // later publication replaces them.
    return snapshot.value()->segments->segments;
  }
  Manifest manifest() const {
    auto m = read_manifest_file(os_file_system(), path_ + "/manifest.qe", UINT64_MAX);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    return m.ok() ? std::move(m).value() : Manifest{};
  }
  std::set<std::string> files() const {
    // A sorted set makes two listings comparable whatever order the directory yields. It holds
    // names only, so a file rewritten under its old name goes unnoticed.
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }
  bool exists(const std::string& name) const { return stdfs::exists(path_ + "/" + name); }

  uint32_t dims_ = 4;
  uint16_t normalization_ = 0;
  uint8_t durability_mode_ = 0;  // 1 with tier 2: every sync is a full flush
  uint8_t commit_tier_ = 0;
  uint64_t memory_budget_ = kUnlimitedBudget;
  uint64_t temporary_budget_ = kUnlimitedBudget;
  ClockRef clock_;  // none: the system clock
  std::string root_, path_;
  std::unique_ptr<Store> store_;
};

}  // namespace qe::tier_testing

// The squared-distance ceiling of a pinned view, over the active segment and
// the sealed segments of a real store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "store/read_view.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/store_close.h"
#include "store/upsert.h"
#include "store/view_norm_enclosure.h"

namespace qe {
namespace {

WriteDocument doc(uint64_t id, std::vector<float> vector) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = 1;
  d.record.vector = std::move(vector);
  d.record.timestamp = static_cast<int64_t>(id);
  return d;
}

// Each component is widened to double before the subtraction, so the reference value does not pick
// up float rounding.
double squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  return s;
}

TEST(ViewNormEnclosure, CoversTheActiveAndTheSealedRows) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/qe-enclosure-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  auto fs = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
  {
    auto opened = open_store(root + "/store", OpenOptions{}, fs, create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& store = **opened;
    const std::vector<float> query{0.5f, -1.0f, 2.0f, 0.0f};

    auto empty = pin_read_view(store);
    ASSERT_TRUE(empty.ok());
    // With no rows there is nothing to enclose, and the ceiling is exactly 0.
    EXPECT_EQ(compute_view_norm_enclosure(*empty, query).value(), 0.0);
    release_read_view_pin(*empty);

    const std::vector<std::vector<float>> rows{{1.0f, 2.0f, -3.0f, 0.5f}, {-0.5f, 2.0f, -4.0f, 0.0f}, {9.0f, 0, 0, 1}};
    // The id doubles as the index into `rows`, so write(0) stores the first row.
    auto write = [&](uint64_t id) {
      WriteRequest request;
      request.documents = {doc(id, rows[id])};
      ASSERT_TRUE(upsert_documents(store, std::move(request)).ok());
    };
    write(0);
    write(1);
    // Rows 0 and 1 become a sealed segment and row 2 stays active, so a ceiling that left out
    // either part could fall below a real distance.
    ASSERT_TRUE(seal_active_segment(store, nullptr, *fs).ok());
    write(2);

    auto view = pin_read_view(store);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->active->row_count(), 1u);
    EXPECT_EQ(view->snapshot->segment_count, 1u);
    const double ceiling = compute_view_norm_enclosure(*view, query).value();
    for (const auto& row : rows) EXPECT_GE(ceiling, squared_distance(query, row));
    double query_norm = 0, max_row_norm = 0;
    for (float v : query) query_norm += double{v} * v;
    for (const auto& row : rows) max_row_norm = std::max(max_row_norm, squared_distance(row, {0, 0, 0, 0}));
    // By the triangle inequality no distance exceeds the sum of the two norms. The squared norms
    // are 5.25 for the query and 82 for the longest row, so the bound is about 128.7; the factor
    // 1.001 leaves room for rounding upward.
    EXPECT_LT(ceiling, std::pow(std::sqrt(query_norm) + std::sqrt(max_row_norm), 2) * 1.001);
    // The pin is given back before the store is closed.
    release_read_view_pin(*view);
    ASSERT_TRUE(close_store_sequence(store).ok());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qe

// The graph profile failures' messages: fingerprints as 16 lower-case hex
// digits, normalizations as "None" or "L2", and the Profile variant of the
// build error printing the profile message after "graph build ".
#include <gtest/gtest.h>

#include <string>

#include "graph/graph_build_error.h"

namespace qe {
namespace {

TEST(GraphProfileError, MessagesPrintFingerprintsInHex) {
  struct Case {
    GraphProfileError error;
    const char* message;
  };
  const Case cases[] = {
      {GraphProfileError::unstamped(),
       "graph profile requires a persisted epoch registry, but the store is unstamped"},
      {GraphProfileError::absent(0x1a, 0xFEDCBA9876543210ull),
       "graph profile epoch (000000000000001a, fedcba9876543210) is absent from the pinned registry"},
      {GraphProfileError::unrecognized_shape(0, UINT64_MAX, 768, true, 384, false),
       "graph profile epoch (0000000000000000, ffffffffffffffff) has unrecognized shape: document dims 768, "
       "document normalization L2, query dims 384, query normalization None, metric squared-l2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(GraphBuildError::profile(c.error).message(), std::string("graph build ") + c.message);
  }
}

}  // namespace
}  // namespace qe

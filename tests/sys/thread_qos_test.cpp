/*
 * Checks how a raw class reading becomes a stored code, with its second number carried through
 * unchanged.
 */
#include <gtest/gtest.h>

#include "sys/thread_qos.h"

namespace qe {
namespace {

TEST(ThreadQos, RawClassesMapToStoredCodes) {
  struct Case {
    std::optional<RawThreadQos> read;
    ThreadQos stored;
  };
  // Values between or beyond the main classes: 0x30 and 0x16 store 0, 0x14 and 0x01 store 3, while
  // no reading stores 7.
  const Case cases[] = {
      {RawThreadQos{0x21, -3}, {0, -3}}, {RawThreadQos{0x19, 0}, {1, 0}},  {RawThreadQos{0x15, 0}, {2, 0}},
      {RawThreadQos{0x11, -1}, {3, -1}}, {RawThreadQos{0x09, 0}, {4, 0}},  {RawThreadQos{0x00, 0}, {5, 0}},
      {RawThreadQos{0x30, 0}, {0, 0}},   {RawThreadQos{0x15 + 1, 0}, {0, 0}}, {RawThreadQos{0x14, 0}, {3, 0}},
      {RawThreadQos{0x01, 0}, {3, 0}},   {std::nullopt, {7, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(map_thread_qos(c.read), c.stored);
  EXPECT_EQ(current_thread_qos(), (ThreadQos{5, 0}));
}

}  // namespace
}  // namespace qe

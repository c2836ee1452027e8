#include <gtest/gtest.h>

extern "C" int qe_c_api_usage_check(void);

// The host's view: every step of the C program behaves (0), else the line of
// the first step that did not.
TEST(CApiFromC, HostProgramBehaves) { EXPECT_EQ(qe_c_api_usage_check(), 0); }

#include <gtest/gtest.h>

#include <cstring>

#include "qe.h"

extern "C" uint32_t qe_header_c_check_status(void);

TEST(StatusNames, NamesAndUnknown) {
  EXPECT_STREQ(qe_error_code_name(0), "QE_OK");
  EXPECT_STREQ(qe_error_code_name(9), "QE_ERR_IO");
  EXPECT_STREQ(qe_error_code_name(57), "QE_ERR_CASCADE_CYCLE");
  EXPECT_STREQ(qe_error_code_name(58), "QE_ERR_UNKNOWN");
  EXPECT_STREQ(qe_error_code_name(4294967295u), "QE_ERR_UNKNOWN");
  EXPECT_EQ(qe_abi_version(), 1u);
  EXPECT_EQ(qe_header_c_check_status(), 57u);
}

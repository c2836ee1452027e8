// Early returns for routines whose error type takes an InterruptReason:
// QE_POLL runs the full stop check, QE_COUNT counts one step and checks every
// 64th.
#pragma once

#include "fts/control.h"

#define QE_POLL(control)                                                   \
  do {                                                                     \
    if (auto stop_ = poll_query_interruption(control)) return Err(*stop_); \
  } while (0)
#define QE_COUNT(countdown)                                              \
  do {                                                                   \
    if (auto stop_ = tick_stop_countdown(countdown)) return Err(*stop_); \
  } while (0)

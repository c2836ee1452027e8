/*
 * Turns a raw class and priority into the stored form; the mapping is kept apart from the read,
 * which here gives a constant.
 */
#include "sys/thread_qos.h"

namespace qe {

ThreadQos map_thread_qos(std::optional<RawThreadQos> read) {
  if (!read) return ThreadQos{kQosClassUnreadable, 0};
  ThreadQos out;
  out.relative_priority = read->relative_priority;
  switch (read->raw_class) {
    case kRawQosUserInteractive: out.qos_class = 0; break;
    case kRawQosUserInitiated: out.qos_class = 1; break;
    case kRawQosDefault: out.qos_class = 2; break;
    case kRawQosUtility: out.qos_class = 3; break;
    case kRawQosBackground: out.qos_class = 4; break;
    case kRawQosUnspecified: out.qos_class = 5; break;
    // Unknown values are split at 0x14: 0x18 gives 0, while 0x05 gives 3.
    default: out.qos_class = read->raw_class > 0x14 ? 0 : 3; break;
  }
  return out;
}

std::optional<RawThreadQos> read_raw_thread_qos() { return RawThreadQos{kRawQosUnspecified, 0}; }

ThreadQos current_thread_qos() { return map_thread_qos(read_raw_thread_qos()); }

}  // namespace qe

// The quality-of-service class of the calling thread, as query summaries and
// graph searches record it.
//
// The stored class is a small code: 0 user-interactive, 1 user-initiated,
// 2 default, 3 utility, 4 background, 5 unspecified, 7 when the class could
// not be read. Linux has no per-thread class of this kind: every thread
// reads as unspecified with relative priority 0. The mapping of raw class
// values stays a pure function so that every row of it can be tested.
#pragma once

#include <cstdint>
#include <optional>

namespace qe {

// Raw class values of the platform's thread QoS interface.
inline constexpr uint32_t kRawQosUserInteractive = 0x21;
inline constexpr uint32_t kRawQosUserInitiated = 0x19;
inline constexpr uint32_t kRawQosDefault = 0x15;
inline constexpr uint32_t kRawQosUtility = 0x11;
inline constexpr uint32_t kRawQosBackground = 0x09;
inline constexpr uint32_t kRawQosUnspecified = 0x00;

inline constexpr uint8_t kQosClassUnreadable = 7;

struct ThreadQos {
  uint8_t qos_class = 5;
  int32_t relative_priority = 0;
  bool operator==(const ThreadQos&) const = default;
};

// A successful read of the platform interface: the raw class and priority.
struct RawThreadQos {
  uint32_t raw_class = kRawQosUnspecified;
  int32_t relative_priority = 0;
};

// Known classes map to 0..5; another value above 0x14 counts as 0, another
// nonzero one as 3; a failed read (nullopt) is class 7 with priority 0.
[[nodiscard]] ThreadQos map_thread_qos(std::optional<RawThreadQos> read);

// The platform read for the calling thread (Linux: unspecified, priority 0).
[[nodiscard]] std::optional<RawThreadQos> read_raw_thread_qos();

// map_thread_qos(read_raw_thread_qos()).
[[nodiscard]] ThreadQos current_thread_qos();

}  // namespace qe

// Operating-system services other than plain file operations: the durability
// barriers, the performance-core count that sizes the query pool, the
// process memory footprint, the page size and the OS version, with
// PlatformError, the error of each failing service.
//
// Linux stand-ins: the full flush is fsync, the write barrier fdatasync, a
// directory is synced by opening it read-only and calling fsync; the core
// count comes from the affinity mask and the sysfs CPU topology, and the
// footprint from /proc/self/status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sys/error.h"
#include "sys/io_error.h"
#include "sys/result.h"

namespace qe {

struct PlatformErrorVariants {
  // A failing system call, kept as the IoError it gave.
  struct Failed {
    IoError source;
    const Error* cause() const { return &source; }
  };
  struct BarrierFsync : Failed {
    std::string message() const { return "F_BARRIERFSYNC failed: " + source.message(); }
  };
  struct FullFsync : Failed {
    std::string message() const { return "F_FULLFSYNC failed: " + source.message(); }
  };
  // The memory footprint could not be read.
  struct TaskVmInfo : Failed {
    std::string message() const { return "could not read the process memory footprint: " + source.message(); }
  };
  struct PageSize : Failed {
    std::string message() const { return "could not determine VM page size: " + source.message(); }
  };
  struct RangeOverflow {
    static std::string message() { return "memory range overflows the address space"; }
  };
  struct Mincore : Failed {
    std::string message() const { return "mincore failed: " + source.message(); }
  };
  struct PerformanceCoreCount : Failed {
    std::string message() const { return "could not read physical performance-core count: " + source.message(); }
  };
  // The platform answered 0 cores.
  struct InvalidPerformanceCoreCount {
    static std::string message() { return "platform returned an invalid physical performance-core count"; }
  };
  struct ObserveQos : Failed {
    std::string message() const { return "could not read the thread QoS class: " + source.message(); }
  };
  using Value = std::variant<RangeOverflow, BarrierFsync, FullFsync, TaskVmInfo, PageSize, Mincore,
                             PerformanceCoreCount, InvalidPerformanceCoreCount, ObserveQos>;
};

class PlatformError final : public ErrorVariant<PlatformErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
};

// The durability barrier on an open descriptor: fsync when `full`, else
// fdatasync. A failure is an IoError of kind Other wrapping PlatformError
// FullFsync / BarrierFsync; it is never retried nor replaced by another call.
[[nodiscard]] Result<void, IoError> sync_file_with_fcntl(int fd, bool full);
// Syncs an open directory descriptor (fsync: directory entries have no
// data-only form). Failures read as for files, chosen by `full`.
[[nodiscard]] Result<void, IoError> sync_directory_fd(int fd, bool full);

// Physical cores available to this process, computed on first use and then
// fixed for the life of the process; never 0. A failure is the error's text.
[[nodiscard]] Result<uint32_t, std::string> performance_core_count();
// The counting behind performance_core_count, over a sysfs tree rooted at
// `sys_devices` (normally "/sys/devices"): each CPU's (package, core) pair
// counts once; on a hybrid processor (a "cpu_core/cpus" list exists) only the
// performance cores count. A CPU without topology files counts as its own core.
[[nodiscard]] uint32_t count_physical_cores(std::string_view sys_devices, std::span<const int> cpus);

// Bytes of memory the process holds: RssAnon + RssShmem + VmSwap of
// /proc/self/status.
[[nodiscard]] Result<uint64_t, PlatformError> read_physical_footprint();
// The footprint from the text of a status file; nullopt when RssAnon is
// missing or a value is malformed.
[[nodiscard]] std::optional<uint64_t> parse_footprint_from_status(std::string_view status);

// The virtual-memory page size (sysconf; never assumed).
[[nodiscard]] Result<size_t, PlatformError> page_size();

// The operating system's release text (uname).
[[nodiscard]] Result<std::string, IoError> os_version();

// The calling process's id.
[[nodiscard]] uint32_t current_process_id();

// Wall-clock time since the Unix epoch as (seconds, nanoseconds); none when
// the clock reads before the epoch.
struct WallClockTime {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};
[[nodiscard]] std::optional<WallClockTime> read_wall_clock();

// The path with every symbolic link, "." and ".." resolved (realpath).
[[nodiscard]] Result<std::string, IoError> canonical_path(std::string_view path);

}  // namespace qe

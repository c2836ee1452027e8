/*
 * Asks the kernel about durability, CPUs, memory, time and paths, and hands failures back as error
 * results or empty optionals. Text from sysfs and /proc goes through one reader and strict
 * parsers, so a malformed number yields no value rather than a partial one. The core count runs
 * from the affinity mask through the topology files to a set of distinct cores, and is the one
 * answer kept between calls.
 */
#include "sys/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "sys/owned_fd.h"

namespace qe {

namespace {

// The error number comes in as an argument, read by the callers straight after the failed call,
// because the allocations made here could change errno.
Result<void, IoError> sync_failure(bool full, int code) {
  auto source = IoError::from_errno(code);
  auto platform = full ? std::make_shared<PlatformError>(PlatformError::FullFsync{{source}})
                       : std::make_shared<PlatformError>(PlatformError::BarrierFsync{{source}});
  return Err(IoError::wrapping(IoErrorKind::Other, std::move(platform)));
}

// Reads a small text file to its end (sysfs and proc files report size 0).
Result<std::string, IoError> read_text_file(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(IoError::from_errno(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives consumes nothing, so the same
      // read can be repeated without losing or doubling bytes.
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A non-negative decimal integer, surrounding blanks allowed.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of 5
    // still fits and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is
    // rejected.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<uint64_t> read_number(const std::string& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return std::nullopt;
  return parse_decimal(*text);
}

// A kernel CPU list such as "0-7,16,18-19"; nullopt when malformed.
std::optional<std::set<int>> parse_cpu_list(std::string_view text) {
  std::set<int> cpus;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Each pass takes the item before the next comma: "0-2,5" gives 0, 1, 2 and then 5. Blank text
  // never enters the loop and yields an empty set, not nullopt.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t dash = item.find('-');
    auto first = parse_decimal(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parse_decimal(item.substr(dash + 1));
    // Besides rejecting reversed ranges, the upper bound of 1048576 keeps the loop below short and
    // the cast to int lossless, whatever the file holds.
    if (!first || !last || *first > *last || *last > 1u << 20) return std::nullopt;
    for (uint64_t c = *first; c <= *last; ++c) cpus.insert(static_cast<int>(c));
  }
  return cpus;
}

Result<uint32_t, std::string> compute_performance_core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the count reflects the mask of the thread that makes the
  // first request.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return Err(PlatformError(PlatformError::PerformanceCoreCount{{IoError::from_errno(errno)}}).message());
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  const uint32_t count = count_physical_cores("/sys/devices", cpus);
  if (count == 0) return Err(PlatformError(PlatformError::InvalidPerformanceCoreCount{}).message());
  return count;
}

}  // namespace

Result<void, IoError> sync_file_with_fcntl(int fd, bool full) {
  const int rc = full ? ::fsync(fd) : ::fdatasync(fd);
  if (rc != 0) return sync_failure(full, errno);
  return Ok{};
}

Result<void, IoError> sync_directory_fd(int fd, bool full) {
  if (::fsync(fd) != 0) return sync_failure(full, errno);
  return Ok{};
}

uint32_t count_physical_cores(std::string_view sys_devices, std::span<const int> cpus) {
  const std::string root(sys_devices);
  // On a hybrid processor count only the performance cores, unless none of
  // them is available to this process.
  std::vector<int> chosen(cpus.begin(), cpus.end());
  // A missing, unreadable or malformed list is no error: every CPU passed in then stays chosen.
  if (auto list = read_text_file(root + "/cpu_core/cpus"); list.ok()) {
    if (auto performance = parse_cpu_list(*list)) {
      std::vector<int> kept;
      for (int cpu : cpus) {
        if (performance->contains(cpu)) kept.push_back(cpu);
      }
      if (!kept.empty()) chosen = std::move(kept);
    }
  }

  std::set<std::pair<uint64_t, uint64_t>> cores;
  uint64_t lone = 0;  // CPUs whose topology cannot be read, each its own core
  for (int cpu : chosen) {
    const std::string topo = root + "/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    auto package = read_number(topo + "physical_package_id");
    auto core = read_number(topo + "core_id");
    if (package && core) {
      // Hardware threads of one core report the same pair and collapse into one entry: four CPUs
      // reading (0,0), (0,0), (0,1), (0,1) count as 2. The package is part of the key because core
      // ids can repeat between packages.
      cores.emplace(*package, *core);
    } else {
      ++lone;
    }
  }
  return static_cast<uint32_t>(cores.size() + lone);
}

Result<uint32_t, std::string> performance_core_count() {
  // Initialisation of a local static runs once even when threads race here. A failure is kept as
  // well, so later calls return the same error without trying again.
  static const Result<uint32_t, std::string> cached = compute_performance_core_count();
  return cached;
}

std::optional<uint64_t> parse_footprint_from_status(std::string_view status) {
  std::optional<uint64_t> anon;
  uint64_t total = 0;
  while (!status.empty()) {
    const size_t eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status = eol == std::string_view::npos ? std::string_view() : status.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    // The three lines may come in any order and other lines are skipped unparsed. Values of 100,
    // 20 and 4 kB add up to 124 * 1024 = 126976 bytes.
    if (key != "RssAnon" && key != "RssShmem" && key != "VmSwap") continue;
    std::string_view value = line.substr(colon + 1);
    const size_t unit = value.rfind(" kB");
    if (unit == std::string_view::npos) return std::nullopt;
    auto kib = parse_decimal(value.substr(0, unit));
    // Checked before the conversion to bytes, as the sum is checked below, so an oversized value
    // gives nullopt instead of a wrapped, small footprint.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    const uint64_t bytes = *kib * 1024;
    if (total > UINT64_MAX - bytes) return std::nullopt;
    total += bytes;
    // Kept apart from the total to record that the line was seen, since a value of 0 is valid and
    // must differ from a missing line.
    if (key == "RssAnon") anon = bytes;
  }
  if (!anon) return std::nullopt;
  return total;
}

Result<uint64_t, PlatformError> read_physical_footprint() {
  auto status = read_text_file("/proc/self/status");
  if (!status.ok()) return Err(PlatformError(PlatformError::TaskVmInfo{{std::move(status).error()}}));
  auto bytes = parse_footprint_from_status(*status);
  if (!bytes) {
    return Err(PlatformError(PlatformError::TaskVmInfo{{IoError::with_text(
        IoErrorKind::InvalidData, "no readable RssAnon, RssShmem and VmSwap in /proc/self/status")}}));
  }
  return *bytes;
}

Result<size_t, PlatformError> page_size() {
  // sysconf can return -1 without setting errno when a value is indeterminate. Clearing errno
  // first keeps a stale code from being reported, and EINVAL stands in when none was set.
  errno = 0;
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size <= 0) {
    const int code = errno != 0 ? errno : EINVAL;
    return Err(PlatformError(PlatformError::PageSize{{IoError::from_errno(code)}}));
  }
  return static_cast<size_t>(size);
}

Result<std::string, IoError> os_version() {
  struct utsname name {};
  if (::uname(&name) != 0) return Err(IoError::from_errno(errno));
  return std::string(name.release);
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<WallClockTime> read_wall_clock() {
  struct timespec now {};
  // A negative second count must be stopped here, because the unsigned cast below would turn -1
  // into 18446744073709551615.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  return WallClockTime{static_cast<uint64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

Result<std::string, IoError> canonical_path(std::string_view path) {
  const std::string text(path);
  // realpath stops at the first NUL, so a path with one inside would silently resolve as its
  // shorter prefix.
  if (text.find('\0') != std::string::npos) return Err(IoError::from_errno(EINVAL));
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter is free
  // rather than delete. It fails when a component of the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return Err(IoError::from_errno(errno));
  return std::string(resolved.get());
}

}  // namespace qe

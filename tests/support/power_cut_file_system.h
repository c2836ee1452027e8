// PowerCutFileSystem: a file system for tests that keeps, beside the real
// files under `root`, what a power cut would leave of them, and writes that
// out as a directory tree to reopen: at a chosen mutating call, just before
// it runs (cut_power_at), or on request (cut_power_now).
//
// What a cut leaves, by the strict reading of POSIX:
//  - of a file, its bytes as of its last sync (a sync by path or through an
//    append file); nothing before its first;
//  - of a directory, its entries as of its last directory sync: a name made,
//    renamed or removed since is not there (or still there);
//  - a directory whose own name is not durable in its parent is gone, with
//    everything under it.
// Whatever exists under `root` when the file system is made counts as
// durable. Syncs are not passed on to the disk: durability is the model's.
// Directories are never renamed by the store; a directory rename is recorded
// in unsupported() so a test can refuse to judge what it cannot model.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/open_options.h"
#include "support/forwarding_file_system.h"

namespace qe {

// Opens that sync every write and file fully: the ones under which a cut
// may take nothing acknowledged.
inline OpenOptions full_sync() {
  OpenOptions options;
  options.durability_mode = 1;
  options.commit_tier = 2;
  return options;
}

// The cuts a test runs: `fallback`, or QE_POWER_CUT_ROUNDS when set.
inline int power_cut_rounds(int fallback) {
  const char* env = std::getenv("QE_POWER_CUT_ROUNDS");
  return env ? std::max(1, std::atoi(env)) : fallback;
}

// The seed of a test's random cuts: QE_POWER_CUT_SEED to repeat a run that
// failed, else a new one.
inline uint32_t power_cut_seed() {
  const char* env = std::getenv("QE_POWER_CUT_SEED");
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
}

// Runs `round(rng)` power_cut_rounds(fallback) times with one random source
// seeded by power_cut_seed(); a failure's trace names the seed and the
// round, and the first round that fails fatally ends the run.
template <class Round>
void run_power_cut_rounds(int fallback, Round&& round) {
  const uint32_t seed = power_cut_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int index = 0, rounds = power_cut_rounds(fallback); index < rounds; ++index) {
    SCOPED_TRACE("round " + std::to_string(index));
    round(rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

class PowerCutFileSystem final : public ForwardingFileSystem {
 public:
  explicit PowerCutFileSystem(std::string root) : root_(normal(root)) {
    dirs_.insert(root_);
    durable_[root_];
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string p = normal(e.path().string());
      if (e.is_directory()) {
        dirs_.insert(p);
        durable_[p];
        durable_[parent(p)][name(p)] = nullptr;
      } else if (e.is_regular_file()) {
        auto node = std::make_shared<Node>();
        node->durable = read_real(p);
        files_[p] = node;
        durable_[parent(p)][name(p)] = node;
      }
    }
  }

  // The cut comes just before mutating call number `call` (1 is the first
  // from now; syncs count), and leaves its tree in `image`.
  void cut_power_at(uint64_t call, std::string image) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cut_at_ = calls_ + call;
    image_ = std::move(image);
  }
  void cut_power_now(std::string image) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    image_ = std::move(image);
    write_image();
  }
  bool cut() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cut_;
  }
  std::string unsupported() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return unsupported_;
  }

  Result<bool, IoError> ensure_directory(std::string_view p, bool create) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (create) step();
    auto r = in.ensure_directory(p, create);
    if (r.ok() && create && inside(p)) {
      for (std::string d = normal(p); d != root_ && inside(d); d = parent(d)) add_dir(d);
    }
    return r;
  }
  Result<void, IoError> create_directory(std::string_view p) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.create_directory(p);
    if (r.ok() && inside(p)) add_dir(normal(p));
    return r;
  }
  Result<void, IoError> remove_directory(std::string_view p) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.remove_directory(p);
    if (r.ok()) dirs_.erase(normal(p));
    return r;
  }
  Result<void, IoError> write_file(std::string_view p, ByteView b) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.write_file(p, b);
    if (inside(p) && !files_.count(normal(p))) files_[normal(p)] = std::make_shared<Node>();
    return r;
  }
  Result<void, IoError> truncate_file(std::string_view p, uint64_t l) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    return in.truncate_file(p, l);
  }
  Result<void, IoError> create_new_file(std::string_view p, ByteView b) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.create_new_file(p, b);
    if (r.ok() && inside(p)) files_[normal(p)] = std::make_shared<Node>();
    return r;
  }
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.open_append(p);
    if (!r.ok() || !inside(p)) return r;
    const std::string path = normal(p);
    if (!files_.count(path)) files_[path] = std::make_shared<Node>();
    return std::unique_ptr<AppendFile>(new File(*this, std::move(r).value(), files_[path]));
  }
  Result<void, IoError> rename(std::string_view f, std::string_view t) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.rename(f, t);
    if (!r.ok()) return r;
    const std::string from = normal(f), to = normal(t);
    if (dirs_.count(from)) {
      unsupported_ = "directory rename " + from;
    } else if (auto it = files_.find(from); it != files_.end()) {
      NodeRef node = it->second;
      files_.erase(it);
      if (inside(to)) files_[to] = node;
    }
    return r;
  }
  Result<void, IoError> sync_file(std::string_view p, bool) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    if (auto it = files_.find(normal(p)); it != files_.end()) it->second->durable = read_real(it->first);
    if (dirs_.count(normal(p))) keep_entries(normal(p));  // a directory synced as a file is synced all the same
    return Ok{};
  }
  Result<void, IoError> sync_directory(std::string_view p, bool) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    keep_entries(normal(p));
    return Ok{};
  }
  Result<void, IoError> remove_file(std::string_view p) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    step();
    auto r = in.remove_file(p);
    if (r.ok()) files_.erase(normal(p));
    return r;
  }

 private:
  // Makes the entries of directory `d` as they are now its durable ones.
  void keep_entries(const std::string& d) {
    if (!dirs_.count(d)) return;
    std::map<std::string, NodeRef>& entries = durable_[d];
    entries.clear();
    for (const auto& [path, node] : files_)
      if (parent(path) == d) entries[name(path)] = node;
    for (const std::string& sub : dirs_)
      if (sub != d && parent(sub) == d) entries[name(sub)] = nullptr;
  }

  struct Node {
    Bytes durable;
  };
  using NodeRef = std::shared_ptr<Node>;  // null in a directory's entries: a subdirectory

  class File final : public AppendFile {
   public:
    File(PowerCutFileSystem& fs, std::unique_ptr<AppendFile> inner, NodeRef node)
        : fs_(fs), inner_(std::move(inner)), node_(std::move(node)) {}
    Result<void, IoError> write_all(ByteView bytes) override {
      std::lock_guard<std::recursive_mutex> lock(fs_.mutex_);
      fs_.step();
      return inner_->write_all(bytes);
    }
    Result<void, IoError> append_vectored(std::span<const ByteView> slices) override {
      std::lock_guard<std::recursive_mutex> lock(fs_.mutex_);
      fs_.step();
      return inner_->append_vectored(slices);
    }
    Result<void, IoError> sync(bool) override {
      std::lock_guard<std::recursive_mutex> lock(fs_.mutex_);
      fs_.step();
      for (const auto& [path, node] : fs_.files_)
        if (node == node_) node_->durable = read_real(path);
      return Ok{};
    }

   private:
    PowerCutFileSystem& fs_;
    std::unique_ptr<AppendFile> inner_;
    NodeRef node_;
  };

  static std::string normal(std::string_view p) {
    std::string s = std::filesystem::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  static std::string parent(const std::string& p) { return std::filesystem::path(p).parent_path().string(); }
  static std::string name(const std::string& p) { return std::filesystem::path(p).filename().string(); }
  static Bytes read_real(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool inside(std::string_view p) const {
    const std::string s = normal(p);
    return s.size() > root_.size() && s.compare(0, root_.size(), root_) == 0 && s[root_.size()] == '/';
  }
  void add_dir(const std::string& d) {
    if (dirs_.insert(d).second) durable_[d].clear();
  }

  // Counts a mutating call; the cut, when due, comes before it.
  void step() {
    ++calls_;
    if (!cut_ && cut_at_ && calls_ == *cut_at_) write_image();
  }

  void write_image() {
    cut_ = true;
    std::filesystem::create_directories(image_);
    emit(root_, image_);
  }
  void emit(const std::string& dir, const std::string& out) {
    for (const auto& [entry, node] : durable_[dir]) {
      const std::string target = out + "/" + entry;
      if (node == nullptr) {
        std::filesystem::create_directories(target);
        emit(dir + "/" + entry, target);
      } else {
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(node->durable.data()), std::streamsize(node->durable.size()));
      }
    }
  }

  mutable std::recursive_mutex mutex_;
  const std::string root_;
  std::map<std::string, NodeRef> files_;  // current names
  std::set<std::string> dirs_;            // current directories, root_ included
  std::map<std::string, std::map<std::string, NodeRef>> durable_;  // per directory: its durable entries
  uint64_t calls_ = 0;
  std::optional<uint64_t> cut_at_;
  std::string image_;
  bool cut_ = false;
  std::string unsupported_;
};

}  // namespace qe

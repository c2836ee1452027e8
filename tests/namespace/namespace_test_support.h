// Helpers of the namespace tests: a scratch directory and error text checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sys/bytes.h"
#include "sys/io_error.h"
#include "sys/store_error.h"

namespace qe::namespace_test {

// A directory under the system's temporary path for one test. The process id and the test's name
// keep tests that run side by side apart, and the destructor removes the tree with all that the
// test left in it.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "x";
    // Parameterized tests have slashes in their names, which would turn the one directory into
    // nested ones: "Suite/0-Name" becomes "Suite_0-Name".
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / ("qe-ns-" + std::to_string(::getpid()) + "-" + name);
    // An earlier process with the same id may have died before its destructor ran, so its files go
    // first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string dir() const { return path_.string(); }
  std::string at(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The invalid-data text inside a namespace Io error ("" for other errors).
inline std::string io_text(const StoreError& error) {
  // An error of another variant comes back as its whole message in angle brackets, so a failed
  // comparison shows what arrived instead.
  if (error.variant() != StoreError::Variant::Io) return "<variant " + error.message() + ">";
  const auto* io = error.source_as<IoError>();
  return io ? io->message() : "<no source>";
}

}  // namespace qe::namespace_test

// Kernel selection. Installation happens once per process, so each scenario
// runs in a fresh copy of this test program (the disabled child test below),
// started with its own QE_KERNEL and a list of steps; the parent checks what
// the child printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernels/dispatch.h"

// POSIX leaves this declaration to the program. It must stay outside namespace qe, where the name
// would refer to a different variable.
extern char** environ;

namespace qe {
namespace {

// Values must match exactly, without trimming or folding of case. An absent variable (null) means
// no request, while an empty one is refused. Ill-formed UTF-8 gets a message that doesn't echo the
// value; the well-formed "sc\xc3\xa4lar" is echoed.
TEST(KernelRequest, ParsesExactValues) {
  struct Case {
    const char* value;
    std::optional<KernelArm> arm;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {nullptr, std::nullopt, nullptr},
      {"scalar", KernelArm::Scalar, nullptr},
      {"neon", KernelArm::Neon, nullptr},
      {"avx2", KernelArm::Avx2, nullptr},
      {"NEON", std::nullopt, "unknown QE_KERNEL value NEON; expected scalar, neon, or avx2"},
      {"", std::nullopt, "unknown QE_KERNEL value ; expected scalar, neon, or avx2"},
      {" scalar", std::nullopt, "unknown QE_KERNEL value  scalar; expected scalar, neon, or avx2"},
      {"\xff", std::nullopt, "QE_KERNEL is not valid Unicode"},
      {"\xc0\xaf", std::nullopt, "QE_KERNEL is not valid Unicode"},      // overlong
      {"\xed\xa0\x80", std::nullopt, "QE_KERNEL is not valid Unicode"},  // surrogate
      {"sc\xc3\xa4lar", std::nullopt,
       "unknown QE_KERNEL value sc\xc3\xa4lar; expected scalar, neon, or avx2"},
  };
  for (const auto& c : cases) {
    auto r = parse_kernel_request(c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.value;
      EXPECT_EQ(r.value(), c.arm);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(KernelRequest, Messages) {
  // Messages name the arm in its capitalised form, unlike the lower-case values QE_KERNEL accepts.
  // In the second one the installed arm comes first and the requested arm last.
  EXPECT_EQ(KernelDispatchError::unsupported(KernelArm::Neon).message(),
            "forced kernel arm Neon is unsupported on this CPU");
  EXPECT_EQ(KernelDispatchError::already_selected(KernelArm::Scalar, KernelArm::Avx2).message(),
            "kernel dispatch already selected Scalar; cannot force Avx2");
}

// ---- child side ----

std::string arm_text(const Result<KernelArm, KernelDispatchError>& r) {
  // The race steps and the parent's expected lines compare these strings literally, so a change to
  // the wording here has to be made there too.
  return r.ok() ? std::string("ok ") + kernel_arm_name(r.value()) : "err " + r.error().message();
}

// Steps, separated by '|': select, ensure, unset, env=<value>, installed,
// race (eight threads select at once; with QE_KERNEL unset half of them
// ensure instead), race_mixed (half select the forced family, half install
// the detected one lazily: a selection may lose, but must then be refused).
TEST(KernelDispatchChild, DISABLED_RunSteps) {
  // Set by run_child. Without it there are no steps to run, and the assertion ends the test.
  const char* steps = std::getenv("QE_TEST_DISPATCH_STEPS");
  ASSERT_NE(steps, nullptr);
  std::stringstream in(steps);
  std::string step;
  while (std::getline(in, step, '|')) {
    std::string line;
    if (step == "select") {
      line = "select " + arm_text(select_distance_kernels());
    } else if (step == "ensure") {
      ensure_distance_kernels();
      // Read without a null check because ensure has just installed a table; the "installed" step
      // may run before that and has to allow for null.
      const KernelTable* t = installed_distance_kernels();
      line = std::string("ensure ") + kernel_arm_name(t->arm) + " kind " + std::to_string(t->kind);
    } else if (step == "unset") {
      // This step and env= print nothing, so a child reports fewer lines than it was given steps:
      // "select|select|unset|select|installed" gives four.
      unsetenv("QE_KERNEL");
      continue;
    } else if (step.rfind("env=", 0) == 0) {
      setenv("QE_KERNEL", step.substr(4).c_str(), 1);
      continue;
    } else if (step == "installed") {
      const KernelTable* t = installed_distance_kernels();
      line = std::string("installed ") + (t ? kernel_arm_name(t->arm) : "none");
    } else if (step == "race") {
      // One slot per thread, sized before the threads start, so they can write without a lock.
      std::vector<std::string> seen(8);
      std::vector<std::thread> threads;
      // Read once before any thread runs. Under a forced value all eight select, because a lazy
      // install could put in the detected family first and make a selection fail; race_mixed
      // covers that case.
      const bool mix_ensure = std::getenv("QE_KERNEL") == nullptr;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i, mix_ensure] {
          if (mix_ensure && i % 2) {
            ensure_distance_kernels();
            seen[i] = std::string("ok ") + kernel_arm_name(distance_kernels().arm);
          } else {
            seen[i] = arm_text(select_distance_kernels());
          }
        });
      for (auto& t : threads) t.join();
      // An error text can't equal this string, so a single refused selection makes the race
      // inconsistent.
      const std::string expected =
          std::string("ok ") + kernel_arm_name(installed_distance_kernels()->arm);
      bool same = true;
      for (const auto& s : seen) same = same && s == expected;
      line = std::string("race ") + (same ? "consistent" : "inconsistent");
    } else if (step == "race_mixed") {
      std::vector<std::string> seen(8);
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
          if (i % 2) {
            ensure_distance_kernels();
          } else {
            seen[i] = arm_text(select_distance_kernels());
          }
        });
      for (auto& t : threads) t.join();
      const std::string installed = kernel_arm_name(installed_distance_kernels()->arm);
      bool sound = true;
      // Odd slots stay empty because those threads ensure and report nothing, so the loop visits
      // the even ones.
      for (int i = 0; i < 8; i += 2) {
        // The step presumes QE_KERNEL=scalar. A selection is sound if it succeeded and Scalar is
        // installed, or if it was refused with the installed family named. Once Avx2 has won, for
        // example, "ok Scalar" in any slot is unsound.
        const bool won = seen[i] == "ok " + installed && installed == "Scalar";
        const bool refused =
            seen[i] == "err kernel dispatch already selected " + installed + "; cannot force Scalar";
        sound = sound && (won || refused);
      }
      line = std::string("race_mixed ") + (sound ? "sound" : "unsound: " + seen[0]);
    } else {
      FAIL() << "unknown step " << step;
    }
    // The prefix lets the parent pick these lines out of the test framework's own output on the
    // same stream.
    std::cout << "STEP " << line << std::endl;
  }
}

// ---- parent side ----

// Runs the child with QE_KERNEL set to `kernel` (unset when nullopt) and
// returns the lines it printed for its steps.
std::vector<std::string> run_child(std::optional<std::string> kernel, const std::string& steps) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // Drops a QE_KERNEL inherited from the parent's environment, which would otherwise decide the
    // result of the unset scenarios.
    if (std::string(*e).rfind("QE_KERNEL=", 0) == 0) continue;
    env_strings.emplace_back(*e);
  }
  // An empty string still sets the variable, to nothing; nullopt leaves it out. The two have
  // different outcomes in the child.
  if (kernel) env_strings.push_back("QE_KERNEL=" + *kernel);
  env_strings.push_back("QE_TEST_DISPATCH_STEPS=" + steps);
  std::vector<char*> envp;
  // Stores pointers into env_strings, so that vector must be complete by now: another push_back
  // could move the strings. The list ends with a null pointer, as posix_spawn expects.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=KernelDispatchChild.DISABLED_RunSteps";
  // The filter alone would not run a test whose name starts with DISABLED_.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end before reading. While it stays open, read never
  // reports end of file and the loop below would hang.
  close(fds[1]);
  EXPECT_EQ(rc, 0);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits after the output has been drained; a child blocked on a full pipe would never exit if
  // the wait came first.
  waitpid(pid, &status, 0);
  // A refused selection is a printed result and still exits with 0. A failed assertion or an
  // unknown step in the child gives another status, and its output is shown.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  std::vector<std::string> lines;
  std::stringstream out(output);
  std::string line;
  while (std::getline(out, line))
    if (line.rfind("STEP ", 0) == 0) lines.push_back(line.substr(5));
  return lines;
}

using Lines = std::vector<std::string>;

// Works out in the parent what a child should detect, from whether an AVX2 table is available. The
// tests build their expected lines from it, so they hold on processors with and without AVX2.
class KernelSelection : public ::testing::Test {
 protected:
  // The family detection picks on this processor.
  const std::string detected = avx2_kernel_table() ? "Avx2" : "Scalar";
  const std::string other = avx2_kernel_table() ? "Scalar" : "Avx2";
};

// With the variable unset, a select asks for the detected family. On an AVX2 processor that
// conflicts with the installed Scalar and is refused; elsewhere it asks for Scalar again and
// succeeds.
TEST_F(KernelSelection, ForcedScalarStaysAndRefusesAnotherFamily) {
  const std::string third =
      detected == "Avx2" ? "select err kernel dispatch already selected Scalar; cannot force Avx2"
                         : "select ok Scalar";
  EXPECT_EQ(run_child("scalar", "select|select|unset|select|installed"),
            (Lines{"select ok Scalar", "select ok Scalar", third, "installed Scalar"}));
}

TEST_F(KernelSelection, ForcedAvx2) {
  if (detected == "Avx2") {
    // The refused select leaves Avx2 installed, so the last one, with nothing forced, agrees with
    // it and succeeds.
    EXPECT_EQ(run_child("avx2", "select|ensure|env=scalar|select|unset|select"),
              (Lines{"select ok Avx2", "ensure Avx2 kind 2",
                     "select err kernel dispatch already selected Avx2; cannot force Scalar",
                     "select ok Avx2"}));
  } else {
    EXPECT_EQ(run_child("avx2", "select|installed"),
              (Lines{"select err forced kernel arm Avx2 is unsupported on this CPU",
                     "installed none"}));
  }
}

// A refused selection must not use up the one installation: after unset the same process can still
// select the detected family.
TEST_F(KernelSelection, NeonIsRefusedAndInstallsNothing) {
  EXPECT_EQ(run_child("neon", "select|installed|unset|select"),
            (Lines{"select err forced kernel arm Neon is unsupported on this CPU", "installed none",
                   "select ok " + detected}));
}

TEST_F(KernelSelection, EmptyAndMisspelledValuesAreRefused) {
  EXPECT_EQ(run_child("", "select|installed"),
            (Lines{"select err unknown QE_KERNEL value ; expected scalar, neon, or avx2",
                   "installed none"}));
  // "Scalar" is how messages spell the arm, but as a value of the variable it is unknown.
  EXPECT_EQ(run_child("Scalar", "select"),
            (Lines{"select err unknown QE_KERNEL value Scalar; expected scalar, neon, or avx2"}));
  EXPECT_EQ(run_child("\xfe", "select|installed"),
            (Lines{"select err QE_KERNEL is not valid Unicode", "installed none"}));
}

TEST_F(KernelSelection, UnsetDetects) {
  EXPECT_EQ(run_child(std::nullopt, "installed|select|ensure"),
            (Lines{"installed none", "select ok " + detected,
                   "ensure " + detected + " kind " + (detected == "Avx2" ? "2" : "0")}));
}

// The two outcomes differ in kind. With Avx2 installed, forcing scalar conflicts with the earlier
// choice; with Scalar installed, forcing avx2 is reported as unsupported, ahead of any conflict.
TEST_F(KernelSelection, LazyInstallationFixesTheDetectedFamily) {
  EXPECT_EQ(run_child(std::nullopt, "ensure|env=" + std::string(detected == "Avx2" ? "scalar" : "avx2") +
                                        "|select"),
            (Lines{"ensure " + detected + " kind " + (detected == "Avx2" ? "2" : "0"),
                   detected == "Avx2"
                       ? "select err kernel dispatch already selected Avx2; cannot force Scalar"
                       : "select err forced kernel arm Avx2 is unsupported on this CPU"}));
}

TEST_F(KernelSelection, RacingSelectionsAgree) {
  EXPECT_EQ(run_child(std::nullopt, "race|installed"),
            (Lines{"race consistent", "installed " + detected}));
  EXPECT_EQ(run_child("scalar", "race|installed"),
            (Lines{"race consistent", "installed Scalar"}));
  // Which thread wins varies from run to run, so the race is repeated, each time in a new child
  // because a process installs once.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run_child("scalar", "race_mixed"), (Lines{"race_mixed sound"}));
}

}  // namespace
}  // namespace qe

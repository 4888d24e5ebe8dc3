// Container processes as the kubelet starts them: a signal to the group reaches a process the moment
// Spawn has returned.
#include "tools/kubesim/kubelet/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quarvel::tools::kubesim::kubelet {
namespace {

using namespace std::chrono_literals;

// The wait status of `pid`, polled for at most `limit`; -1 when it has not ended by then.
int WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    if (int status = Reap(pid); status >= 0) return status;
    std::this_thread::sleep_for(2ms);
  }
  return -1;
}

// A pod deleted (or a kubelet stopped) right after a container started signals its group at once: the
// child must already lead that group, or the signal finds no group and the container runs on. Racing
// the child's start-up, the first rounds lost the signal nearly every time.
TEST(SpawnTest, GroupSignalReachesAFreshContainer) {
  for (int round = 0; round < 20; ++round) {
    SpawnSpec spec;
    spec.argv = {"/bin/sleep", "60"};
    auto pid = Spawn(spec);
    ASSERT_TRUE(pid.ok()) << pid.error().Text();
    EXPECT_EQ(getpgid(*pid), *pid) << "round " << round;
    const int group_kill = kill(-*pid, SIGKILL);
    if (group_kill != 0) kill(*pid, SIGKILL);  // not left behind for a minute
    EXPECT_EQ(group_kill, 0) << "round " << round << ": no group " << *pid;
    const int status = WaitEnded(*pid, 5s);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << ": " << status;
  }
}

// A program that cannot be run is still reported as an ended process, as before (exit status 127).
TEST(SpawnTest, MissingProgramEndsWith127) {
  SpawnSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto pid = Spawn(spec);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  const int status = WaitEnded(*pid, 5s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::kubelet

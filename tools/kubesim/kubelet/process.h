// Container processes: started in a session (and process group) of their own, killed as a group, and a
// watchdog process that kills every group still alive when the kubelet's process ends, however it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::tools::kubesim::kubelet {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd;
  // Standard output and error are appended here; standard input is /dev/null.
  std::string log_file;
};

// Forks and executes `spec`. The child leads a new session, dies with the thread that forked it
// (PR_SET_PDEATHSIG), starts with every signal unblocked and at its default action, and inherits no
// descriptor but 0-2. Only async-signal-safe calls run between fork and exec: everything is prepared before.
// Returns once the child has executed the program (or died trying), so it already leads its group: a
// signal to the group sent the moment this returns reaches it.
Result<pid_t> Spawn(const SpawnSpec& spec);

// waitpid(pid, WNOHANG): the wait status once the process has ended (and is reaped), else -1.
int Reap(pid_t pid);

// Reaps every ended child of the process group `pgid` (the kubelet is its processes' subreaper, so a
// container's orphans are its children too). Returns the wait status of `main` when it was among them,
// kNoChildren when the group has no child left, else -1.
inline constexpr int kNoChildren = -2;
int ReapGroup(pid_t pgid, pid_t main);

// Makes orphaned descendants children of this process (PR_SET_CHILD_SUBREAPER), for ReapGroup.
void BecomeSubreaper();

// A helper process that learns every container's process group and SIGKILLs those still tracked when the
// kubelet's end of its pipe closes: on Stop, or when the kubelet's process dies (even by SIGKILL).
class Watchdog final {
 public:
  Watchdog() = default;
  ~Watchdog();  // Stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  Error Start();
  void Track(pid_t pgid);
  void Untrack(pid_t pgid);
  // Closes the pipe (the watchdog kills what is still tracked) and reaps the watchdog.
  void Stop();

 private:
  void Send(int32_t value);
  int fd_ = -1;
  pid_t pid_ = -1;
};

// CPU time (clock ticks) and resident memory (bytes) of every process, by process group, from /proc.
struct GroupUsage {
  uint64_t cpu_ticks = 0;
  uint64_t rss_bytes = 0;
};
std::vector<std::pair<pid_t, GroupUsage>> ReadGroupUsage();

}  // namespace quarvel::tools::kubesim::kubelet

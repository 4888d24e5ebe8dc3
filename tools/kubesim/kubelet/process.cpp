#include "tools/kubesim/kubelet/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace quarvel::tools::kubesim::kubelet {

namespace {

// close_range(2) without depending on the C library's wrapper.
void CloseFrom(int first) { syscall(SYS_close_range, first, ~0U, 0); }

// Closes every descriptor from `first` on but `keep` (itself at least `first`).
void CloseFromBut(int first, int keep) {
  if (keep > first) syscall(SYS_close_range, first, keep - 1, 0);
  syscall(SYS_close_range, keep + 1, ~0U, 0);
}

void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);
  }
}

}  // namespace

Result<pid_t> Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Errorf("spawn: no program");
  std::vector<char*> argv, envp;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* cwd = spec.cwd.empty() ? "/" : spec.cwd.c_str();
  const char* log = spec.log_file.empty() ? "/dev/null" : spec.log_file.c_str();
  const pid_t parent = getpid();
  // Until the child has called setsid() its group does not exist, and a signal to the group (a pod
  // deleted, or the kubelet stopped, right after the container started) finds nothing and is lost while
  // the container runs on. The child holds the write end of this pipe until exec closes it (or until it
  // dies), so reading end-of-file here means the group is in place.
  int started[2];
  if (pipe2(started, O_CLOEXEC) < 0) return Errorf("spawn: pipe: {}", std::strerror(errno));
  if (started[1] < 3) {
    // The child's descriptors 0-2 are replaced before exec: its end must live above them.
    const int moved = fcntl(started[1], F_DUPFD_CLOEXEC, 3);
    close(started[1]);
    if (moved < 0) {
      close(started[0]);
      return Errorf("spawn: pipe: {}", std::strerror(errno));
    }
    started[1] = moved;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(started[0]);
    close(started[1]);
    return Errorf("fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    // The child of a multithreaded process: async-signal-safe calls only, down to exec.
    if (setsid() < 0) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);  // the kubelet died before the guard was set
    ResetSignals();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    CloseFromBut(3, started[1]);
    if (chdir(cwd) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(started[1]);
  char byte;
  while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    // ECHILD: already reaped by someone else; report it as killed so the caller moves on.
    if (r < 0) return W_EXITCODE(0, SIGKILL);
    return -1;
  }
}

int ReapGroup(pid_t pgid, pid_t main) {
  int found = -1;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-pgid, &status, WNOHANG);
    if (r > 0) {
      if (r == main) found = status;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && found < 0) return kNoChildren;
    return found;
  }
}

void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

Watchdog::~Watchdog() { Stop(); }

Error Watchdog::Start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return Errorf("watchdog pipe: {}", std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Errorf("watchdog fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    // Async-signal-safe calls only. A group of its own: a signal to the kubelet's group (a terminal's
    // Ctrl-C, a test runner's kill) must leave it alive to clean up.
    setpgid(0, 0);
    dup2(fds[0], 3);
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
    }
    CloseFrom(4);
    static pid_t groups[1 << 16];
    size_t count = 0;
    for (;;) {
      int32_t v = 0;
      const ssize_t r = read(3, &v, sizeof v);
      if (r < 0 && errno == EINTR) continue;
      if (r != sizeof v) break;
      if (v > 0) {
        if (count < sizeof groups / sizeof groups[0]) groups[count++] = v;
      } else {
        for (size_t i = 0; i < count; ++i) {
          if (groups[i] == -v) {
            groups[i] = groups[--count];
            break;
          }
        }
      }
    }
    for (size_t i = 0; i < count; ++i) kill(-groups[i], SIGKILL);
    _exit(0);
  }
  close(fds[0]);
  fd_ = fds[1];
  pid_ = pid;
  return {};
}

void Watchdog::Send(int32_t value) {
  if (fd_ < 0) return;
  // Four bytes are below PIPE_BUF: written whole or not at all.
  while (write(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

void Watchdog::Track(pid_t pgid) { Send(pgid); }
void Watchdog::Untrack(pid_t pgid) { Send(-pgid); }

void Watchdog::Stop() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::vector<std::pair<pid_t, GroupUsage>> ReadGroupUsage() {
  std::map<pid_t, GroupUsage> by_group;
  static const long page = sysconf(_SC_PAGESIZE);
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) continue;
    p += 2;
    // Fields from 3 (state) on; we want 5 (pgrp), 14 (utime), 15 (stime), 24 (rss).
    unsigned long long field[25] = {};
    int idx = 3;
    while (*p && idx <= 24) {
      if (idx == 3) {
        ++p;
      } else {
        field[idx] = std::strtoull(p, const_cast<char**>(&p), 10);
      }
      while (*p == ' ') ++p;
      ++idx;
    }
    if (idx <= 24) continue;
    GroupUsage& u = by_group[pid_t(field[5])];
    u.cpu_ticks += field[14] + field[15];
    u.rss_bytes += field[24] * uint64_t(page);
  }
  closedir(proc);
  return {by_group.begin(), by_group.end()};
}

}  // namespace quarvel::tools::kubesim::kubelet

#include "tools/kubesim/kubelet/probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tools/kubesim/kubelet/process.h"

namespace quarvel::tools::kubesim::kubelet {

namespace {

using std::chrono::steady_clock;

int MillisLeft(steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// The port of a probe: a number, or the name of one of the container's ports.
int PortOf(const nlohmann::json& port, const nlohmann::json& container) {
  if (port.is_number_integer()) return int(port.get<int64_t>());
  if (!port.is_string()) return -1;
  const std::string name = port.get<std::string>();
  if (const auto ports = container.find("ports"); ports != container.end() && ports->is_array()) {
    for (const auto& p : *ports) {
      if (p.is_object() && p.value("name", "") == name && p.contains("containerPort") &&
          p["containerPort"].is_number_integer())
        return int(p["containerPort"].get<int64_t>());
    }
  }
  char* end = nullptr;
  const long v = std::strtol(name.c_str(), &end, 10);
  return end && *end == '\0' && !name.empty() ? int(v) : -1;
}

// A connected socket to host:port, or -1 with `err` set.
int Dial(const std::string& host, int port, steady_clock::time_point deadline, std::string& err) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    err = fmt::format("invalid address {}:{}", host, port);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
    err = fmt::format("dial tcp {}:{}: connect: {}", host, port, std::strerror(errno));
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
    err = fmt::format("dial tcp {}:{}: i/o timeout", host, port);
    close(fd);
    return -1;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    err = fmt::format("dial tcp {}:{}: connect: {}", host, port, std::strerror(soerr));
    close(fd);
    return -1;
  }
  return fd;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

ProbeOutcome HttpGet(const nlohmann::json& spec, const ProbeTarget& t, steady_clock::time_point deadline) {
  const std::string host = spec.value("host", "").empty() ? t.pod_ip : spec.value("host", "");
  const int port = PortOf(spec.value("port", nlohmann::json()), t.container);
  std::string path = spec.value("path", "/");
  if (path.empty() || path.front() != '/') path = "/" + path;
  if (spec.value("scheme", "HTTP") != "HTTP") return {false, "only HTTP probes are served"};
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: kube-probe/1.28\r\n"
      "Accept: */*\r\nConnection: close\r\n",
      path, host, port);
  if (path.find_first_of(" \r\n") != std::string::npos) return {false, "invalid probe path"};
  if (auto hs = spec.find("httpHeaders"); hs != spec.end() && hs->is_array()) {
    for (const auto& h : *hs) {
      const std::string name = h.value("name", ""), value = h.value("value", "");
      if (name.empty() || HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos)
        return {false, "invalid probe header"};
      request += fmt::format("{}: {}\r\n", name, value);
    }
  }
  request += "\r\n";
  std::string err;
  const int fd = Dial(host, port, deadline, err);
  if (fd < 0) return {false, fmt::format("Get \"http://{}:{}{}\": {}", host, port, path, err)};
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, MillisLeft(deadline)) > 0) continue;
    }
    close(fd);
    return {false, fmt::format("Get \"http://{}:{}{}\": write failed", host, port, path)};
  }
  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
      close(fd);
      return {false, fmt::format("Get \"http://{}:{}{}\": context deadline exceeded (Client.Timeout "
                                 "exceeded while awaiting headers)",
                                 host, port, path)};
    }
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  close(fd);
  int code = 0;
  if (std::sscanf(head.c_str(), "HTTP/%*d.%*d %d", &code) != 1) {
    return {false, fmt::format("Get \"http://{}:{}{}\": malformed HTTP response", host, port, path)};
  }
  if (code >= 200 && code < 400) return {true, ""};
  return {false, fmt::format("HTTP probe failed with statuscode: {}", code)};
}

ProbeOutcome TcpSocket(const nlohmann::json& spec, const ProbeTarget& t, steady_clock::time_point deadline) {
  const std::string host = spec.value("host", "").empty() ? t.pod_ip : spec.value("host", "");
  std::string err;
  const int fd = Dial(host, PortOf(spec.value("port", nlohmann::json()), t.container), deadline, err);
  if (fd < 0) return {false, err};
  close(fd);
  return {true, ""};
}

ProbeOutcome Exec(const nlohmann::json& spec, const ProbeTarget& t, steady_clock::time_point deadline) {
  SpawnSpec s;
  s.argv = {"/bin/sh", "-c", "exec \"$@\"", "sh"};
  if (auto cmd = spec.find("command"); cmd != spec.end() && cmd->is_array()) {
    for (const auto& a : *cmd) {
      if (a.is_string()) s.argv.push_back(a.get<std::string>());
    }
  }
  if (s.argv.size() == 4) return {false, "exec probe has no command"};
  s.env = t.env;
  s.cwd = t.cwd;
  auto pid = Spawn(s);
  if (!pid.ok()) return {false, pid.error().Text()};
  for (;;) {
    const int status = Reap(*pid);
    if (status >= 0) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return {false, fmt::format("command exited with status {}", code)};
    }
    if (MillisLeft(deadline) == 0) {
      kill(-*pid, SIGKILL);
      while (Reap(*pid) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {false, fmt::format("command timed out")};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ProbeOutcome RunProbe(const nlohmann::json& probe, const ProbeTarget& target, Duration timeout) {
  const auto deadline = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(timeout);
  if (auto h = probe.find("httpGet"); h != probe.end() && h->is_object())
    return HttpGet(*h, target, deadline);
  if (auto s = probe.find("tcpSocket"); s != probe.end() && s->is_object())
    return TcpSocket(*s, target, deadline);
  if (auto e = probe.find("exec"); e != probe.end() && e->is_object()) return Exec(*e, target, deadline);
  return {false, "probe has no handler"};
}

}  // namespace quarvel::tools::kubesim::kubelet

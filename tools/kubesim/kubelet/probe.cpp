/*
 * Runs a single health check of a container and turns the result into a pass or a failure message.
 * RunProbe fixes one deadline and hands it to the handler that the probe names, so connecting, the
 * TLS handshake, sending and reading all draw on the same time budget. The two network handlers
 * get their socket from Dial, and HttpGet then gives it to a ProbeConn, which owns it from there.
 * Sockets are non-blocking and waits go through poll with the time that MillisLeft returns. Exec
 * instead starts a process through Spawn and polls Reap until it ends or the deadline passes.
 */
#include "tools/kubesim/kubelet/probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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

// Clamped at 0 because poll takes a negative timeout as "wait forever". The cast drops fractions,
// so 0.9 ms left already counts as 0, which callers read as the deadline reached.
int MillisLeft(steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// The port of a probe: a number, or the name of one of the container's ports.
int PortOf(const nlohmann::json& port, const nlohmann::json& container) {
  // A result of -1 means no usable port; Dial refuses it, so callers need no check of their own.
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
  // No declared port has this name, so the string itself may be the number: "8080" gives 8080,
  // while "80x" stops at the 'x' and gives -1.
  char* end = nullptr;
  const long v = std::strtol(name.c_str(), &end, 10);
  return end && *end == '\0' && !name.empty() ? int(v) : -1;
}

// A connected socket to host:port, or -1 with `err` set.
int Dial(const std::string& host, int port, steady_clock::time_point deadline, std::string& err) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  // The range check looks at the original int, because the cast above wraps: 70000 would have
  // become port 4464. The host must be a dotted IPv4 address, as names are not resolved here.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    err = fmt::format("invalid address {}:{}", host, port);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being made,
  // and the poll below waits for it.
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
  // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR tells a
  // connection from, say, a refusal.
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

// A probe's connection: plain TCP, or TLS over it for an HTTPS probe. As a kubelet does, the HTTPS probe
// does not verify the server's certificate (the pod's certificate is for its Service's names, not its
// address; the probe asks whether it answers, not who it is).
class ProbeConn {
 public:
  // Takes ownership of `fd`: the destructor closes it, so the caller must not.
  ProbeConn(int fd, steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~ProbeConn() {
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the close below is still needed.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    close(fd_);
  }
  ProbeConn(const ProbeConn&) = delete;
  ProbeConn& operator=(const ProbeConn&) = delete;

  // The TLS handshake; false with `err` set.
  bool StartTls(std::string& err) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || !(ssl_ = SSL_new(ctx_)) || SSL_set_fd(ssl_, fd_) != 1) {
      err = "tls: cannot set up";
      return false;
    }
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    for (;;) {
      // SSL_get_error also looks at the thread's error queue; a stale entry there would make a
      // plain "want read" look like a failure.
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, r))) {
        err = MillisLeft(deadline_) == 0 ? "net/http: TLS handshake timeout" : "tls: handshake failed";
        return false;
      }
    }
  }

  // Sends all of `data`; false on an error or at the deadline.
  bool SendAll(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      if (ssl_) {
        // When OpenSSL asks to wait, `sent` stays as it is, so the next round repeats the write
        // with the same buffer and length, as SSL_write requires.
        ERR_clear_error();
        const int n = SSL_write(ssl_, data.data() + sent, int(data.size() - sent));
        if (n > 0) {
          sent += size_t(n);
        } else if (!WaitFor(SSL_get_error(ssl_, n))) {
          return false;
        }
        continue;
      }
      // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error instead
      // of a SIGPIPE, which by default ends the process.
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
      } else if (!(n < 0 && errno == EAGAIN && Poll(POLLOUT))) {
        return false;
      }
    }
    return true;
  }

  // Some bytes: > 0 read, 0 at the end of the stream, < 0 on an error; -2 at the deadline.
  ssize_t Receive(char* buf, size_t size) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buf, int(size));
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        // The peer ended the TLS stream with its closing alert, the counterpart of recv returning
        // 0.
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (!WaitFor(e)) return MillisLeft(deadline_) == 0 ? -2 : -1;
        continue;
      }
      const ssize_t n = recv(fd_, buf, size, 0);
      if (n >= 0) return n;
      if (errno != EAGAIN) return -1;
      if (!Poll(POLLIN)) return -2;
    }
  }

 private:
  bool Poll(short events) {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, MillisLeft(deadline_)) > 0;
  }
  // Waits for what OpenSSL asked for; false when the error is not a wait, or at the deadline.
  bool WaitFor(int ssl_error) {
    // The direction comes from OpenSSL, not from the caller's operation: a handshake needs both,
    // and a read may have to write first.
    if (ssl_error == SSL_ERROR_WANT_READ) return Poll(POLLIN);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return Poll(POLLOUT);
    return false;
  }

  int fd_;
  steady_clock::time_point deadline_;
  SSL_CTX* ctx_ = nullptr;
  // Once set, SendAll and Receive go through TLS instead of the bare socket.
  SSL* ssl_ = nullptr;
};

ProbeOutcome HttpGet(const nlohmann::json& spec, const ProbeTarget& t, steady_clock::time_point deadline) {
  const std::string host = spec.value("host", "").empty() ? t.pod_ip : spec.value("host", "");
  const int port = PortOf(spec.value("port", nlohmann::json()), t.container);
  std::string path = spec.value("path", "/");
  if (path.empty() || path.front() != '/') path = "/" + path;
  const std::string scheme = spec.value("scheme", "HTTP");
  if (scheme != "HTTP" && scheme != "HTTPS") return {false, fmt::format("unsupported scheme {:?}", scheme)};
  const std::string url = fmt::format("{}://{}:{}{}", scheme == "HTTPS" ? "https" : "http", host, port, path);
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: kube-probe/1.28\r\n"
      "Accept: */*\r\nConnection: close\r\n",
      path, host, port);
  // A space or line break in the path would break up the request line; nothing has been sent yet
  // at this point.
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
  if (fd < 0) return {false, fmt::format("Get \"{}\": {}", url, err)};
  ProbeConn conn(fd, deadline);
  if (scheme == "HTTPS" && !conn.StartTls(err)) return {false, fmt::format("Get \"{}\": {}", url, err)};
  if (!conn.SendAll(request)) return {false, fmt::format("Get \"{}\": write failed", url)};
  std::string head;
  // Only the status line matters, so reading stops at the first line break. It may arrive in
  // pieces, hence the loop, and the size limit ends it for a server that never sends one.
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    char buf[1024];
    const ssize_t n = conn.Receive(buf, sizeof buf);
    if (n == -2) {
      return {false, fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while "
                                 "awaiting headers)",
                                 url)};
    }
    // At the end of the stream or on an error, whatever arrived is still parsed: "HTTP/1.0 200"
    // without a line break passes.
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  int code = 0;
  if (std::sscanf(head.c_str(), "HTTP/%*d.%*d %d", &code) != 1) {
    return {false, fmt::format("Get \"{}\": malformed HTTP response", url)};
  }
  // Redirects count as success and are not followed: 302 passes, 404 fails.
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
  // Spawn calls execve, which does not search PATH, so the shell does the lookup. The last "sh"
  // becomes $0 and the command starts at $1; exec then replaces the shell, so the pid watched
  // below is the command's own.
  s.argv = {"/bin/sh", "-c", "exec \"$@\"", "sh"};
  if (auto cmd = spec.find("command"); cmd != spec.end() && cmd->is_array()) {
    for (const auto& a : *cmd) {
      if (a.is_string()) s.argv.push_back(a.get<std::string>());
    }
  }
  // Four entries are just the shell prefix, so nothing was added from the spec.
  if (s.argv.size() == 4) return {false, "exec probe has no command"};
  s.env = t.env;
  s.cwd = t.cwd;
  auto pid = Spawn(s);
  if (!pid.ok()) return {false, pid.error().Text()};
  for (;;) {
    // Reap comes before the deadline check, so a command that has already finished is judged by
    // its status even when time is up.
    const int status = Reap(*pid);
    if (status >= 0) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
      // The shell's convention for signals: a command ended by SIGKILL (9) is reported as 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return {false, fmt::format("command exited with status {}", code)};
    }
    if (MillisLeft(deadline) == 0) {
      // The child leads its own session and group, so the negative pid also reaches processes it
      // started that stayed in the group. The loop then collects the child so that no zombie
      // remains.
      kill(-*pid, SIGKILL);
      while (Reap(*pid) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {false, fmt::format("command timed out")};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ProbeOutcome RunProbe(const nlohmann::json& probe, const ProbeTarget& target, Duration timeout) {
  // Computed once, for the whole run: with a timeout of 1 s, a connect that takes 300 ms leaves
  // 700 ms for the rest. If a probe holds several handlers, the first match below wins.
  const auto deadline = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(timeout);
  if (auto h = probe.find("httpGet"); h != probe.end() && h->is_object())
    return HttpGet(*h, target, deadline);
  if (auto s = probe.find("tcpSocket"); s != probe.end() && s->is_object())
    return TcpSocket(*s, target, deadline);
  if (auto e = probe.find("exec"); e != probe.end() && e->is_object()) return Exec(*e, target, deadline);
  return {false, "probe has no handler"};
}

}  // namespace quarvel::tools::kubesim::kubelet

/*
 * Turns a program's command line and environment into the settings it runs with, and runs its HTTP
 * server. ParseFlags fills a Flags value, which ListenAddress and ClusterConfig read later; both
 * look elsewhere when their flag is absent or empty. Serve holds the calling thread until a signal
 * arrives, so work that needs the bound socket has to be started from on_listening.
 */
#include "tools/standin/common/standin.h"

#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "lib/http/server.h"

namespace quarvel::tools::standin {

std::string Flags::Get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

Result<Duration> Flags::GetDuration(const std::string& name, Duration fallback) const {
  const std::string text = Get(name);
  if (text.empty()) return fallback;
  Result<Duration> d = ParseDuration(text);
  if (!d.ok()) return New("-" + name + ": " + d.error().Text());
  return d;
}

Result<Flags> ParseFlags(int argc, char** argv, const std::set<std::string>& with_value,
                         const std::set<std::string>& boolean) {
  Flags flags;
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // A lone "-" is shorter than two characters and so counts as positional, as does each word
    // after "--".
    if (flags_done || word.size() < 2 || word[0] != '-') {
      flags.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      flags_done = true;
      continue;
    }
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Split at the first "=", so "-a=b=c" gives the name a and the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A boolean flag does not take the word after it: in "-b x" the x is positional.
    if (boolean.contains(name)) {
      if (value && *value != "true" && *value != "false") return Errorf("flag -{}: not a boolean", name);
      if (!value || *value == "true") flags.bools.insert(name);
      continue;
    }
    if (!with_value.contains(name)) return Errorf("unknown flag -{}", name);
    if (!value) {
      if (i + 1 >= argc) return Errorf("flag -{} needs a value", name);
      // The next word is taken as the value even when it begins with "-". A flag given twice keeps
      // its last value.
      value = argv[++i];
    }
    flags.values[name] = *value;
  }
  return flags;
}

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Trailing slashes of the root are dropped first, so "/tmp/p/" and "/userfunc" give
// "/tmp/p/userfunc"; a relative path gets the slash it lacks.
std::string PodPath(const std::string& path) {
  std::string root = Env("KUBESIM_ROOT");
  if (root.empty()) return path;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return path.starts_with('/') ? root + path : root + "/" + path;
}

std::string ListenAddress(const Flags& flags, int port) {
  std::string flag = flags.Get("listen");
  if (!flag.empty()) return flag;
  std::string ip = Env("KUBESIM_POD_IP", Env("POD_IP"));
  return ip.empty() ? fmt::format(":{}", port) : fmt::format("{}:{}", ip, port);
}

std::string PodHost() { return Env("KUBESIM_POD_IP", Env("POD_IP", "127.0.0.1")); }

Result<kube::RestConfig> ClusterConfig(const Flags& flags) {
  std::string kubeconfig = flags.Get("kubeconfig");
  if (!kubeconfig.empty()) return kube::LoadKubeconfigFiles(kubeconfig);
  return kube::InClusterConfig({.account_dir = PodPath("/var/run/secrets/kubernetes.io/serviceaccount")});
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void Log(const std::string& program, const std::string& line) {
  std::cerr << program << ": " << line << std::endl;
}

int Serve(IoPool& pool, const std::string& program, const std::string& address, http::Handler handler,
          const std::function<void()>& on_listening) {
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A new thread inherits the signal mask of the thread that creates it, so this has to come
  // before pool.Start().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pool.Start();
  auto server = http::Server::Listen(
      pool.io_context(), {.address = address,
                          .handler = std::move(handler),
                          .max_body_bytes = 64 << 20,
                          .on_error = [program](std::string_view e) { Log(program, std::string(e)); }});
  if (!server.ok()) {
    Log(program, fmt::format("listen on {}: {}", address, server.error()));
    return 1;
  }
  Log(program, "listening on " + (*server)->address());
  if (on_listening) on_listening();
  int sig = 0;
  sigwait(&set, &sig);
  // Requests in progress get up to five seconds before Close. The pool stops last because the
  // server runs on its io_context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)(*server)->Shutdown(ctx);
  (*server)->Close();
  pool.Stop();
  pool.Join();
  return 0;
}

}  // namespace quarvel::tools::standin

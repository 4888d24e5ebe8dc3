// Names from a hosts-format file, consulted before the system resolver.
//
// A process started by kubesim finds the cluster's Service names ("svc.ns", "svc.ns.svc",
// "svc.ns.svc.cluster.local") in a file kubesim keeps, named by the environment variable
// QUARVEL_HOSTS_FILE: the HTTP client looks a name up there first and only asks the system resolver when
// the file does not have it. Unset, nothing changes and nothing is paid.
//
// The format is the hosts file's: one address per line followed by its names, separated by blanks; "#"
// starts a comment. Names match whole (no search domains), letters without regard to case; the first line
// that has a name wins. Lines whose address does not parse are skipped. The file is read again when it
// changes (its inode, size or modification time differ), so a lookup on an unchanged file costs one
// stat() and a map lookup; a missing or unreadable file names nothing.
//
//   HostsFile hosts("/tmp/sim/hosts");
//   if (auto addr = hosts.Lookup("web.default")) ... connect to *addr ...
#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::http {

inline constexpr const char* kHostsFileEnv = "QUARVEL_HOSTS_FILE";

class HostsFile final {
 public:
  explicit HostsFile(std::string path);
  ~HostsFile();
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

  const std::string& path() const { return path_; }
  // The address of `name` in the file as it is now; nullopt when the file does not name it. Thread-safe.
  std::optional<boost::asio::ip::address> Lookup(std::string_view name);

  struct State;

 private:
  std::string path_;
  std::unique_ptr<State> state_;
};

// The address of `name` in the file QUARVEL_HOSTS_FILE names; nullopt when the variable is unset or
// empty, or the file does not name it. The variable is looked at on every call (a test may set it after
// the process started), the file as HostsFile::Lookup does.
std::optional<boost::asio::ip::address> LookupHostsFile(std::string_view name);

}  // namespace quarvel::http

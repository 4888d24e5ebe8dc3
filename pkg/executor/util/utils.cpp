/*
 * Helpers for running and configuring the executor: a counted wait with a time limit, the reader
 * of the runtime pod-spec patch, the reaper interval from the environment, and the check of a
 * function's config maps and secrets. The patch goes from YAML text through ToJson and Scalar into
 * JSON, and its field names are checked before it is returned. Each helper stands alone, apart
 * from WaitTimeout, which waits on a WaitGroup.
 */
#include "pkg/executor/util/utils.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "lib/core/strconv.h"
#include "lib/kube/rest/resource.h"
#include "pkg/executor/util/pod_spec_fields.h"

namespace quarvel::executor::util {

using nlohmann::json;

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero = false;
  {
    MutexLock lock(mu_);
    // The count is lowered and tested under one lock, so of several tasks finishing together the
    // one that reaches zero sees it. Notify runs after the lock is released.
    zero = --count_ <= 0;
  }
  if (zero) done_->Notify();
}

// Blocks the calling thread until the group is done or the timeout, measured on the given clock,
// runs out. It returns nothing, so the caller is not told which of the two happened.
void WaitTimeout(const WaitGroup& group, Duration timeout, ClockPtr clock) {
  auto [ctx, cancel] = WithTimeout(BackgroundWithClock(std::move(clock)), timeout);
  group.done()->WaitBlocking(ctx);
  cancel();
}

// One shared error value that GetSpecFromConfigMap wraps, so that a missing file can be told apart
// from a broken one.
const Error& FileNotExist() {
  static const Error err = New("file does not exist");
  return err;
}

namespace {

json Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp tags quoted scalars "!", so "8080" or "true" in quotes stays text while the bare
  // forms become a number and a truth value.
  if (node.Tag() == "!") return json(text);  // quoted
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return json(nullptr);
  if (text == "true" || text == "True" || text == "TRUE") return json(true);
  if (text == "false" || text == "False" || text == "FALSE") return json(false);
  // Integers are tried before floating point, so 8080 stays an exact integer while 1.5 and 1e3
  // become doubles.
  if (Result<int64_t> i = strconv::ParseInt(text); i.ok()) return json(*i);
  // Only text made of number characters is tried as a float, which keeps words such as nan and inf
  // as text.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' || c == 'E' ||
               c == '+';
      })) {
    if (Result<double> f = strconv::ParseFloat(text); f.ok()) return json(*f);
  }
  return json(text);
}

Result<json> ToJson(const YAML::Node& node, int depth) {
  // The root is at depth 0, so values down to depth 100 are accepted; the limit bounds the
  // recursion.
  if (depth > 100) return New("yaml: nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const YAML::Node& item : node) {
        Result<json> v = ToJson(item, depth + 1);
        if (!v.ok()) return v.error();
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return New("yaml: map keys must be scalars");
        // Keys are taken as their text, so a bare 80 becomes the key "80" and clashes with a
        // quoted "80".
        const std::string& key = entry.first.Scalar();
        if (out.contains(key)) return New(fmt::format("yaml: key \"{}\" already set in map", key));
        Result<json> v = ToJson(entry.second, depth + 1);
        if (!v.ok()) return v.error();
        out[key] = std::move(*v);
      }
      return out;
    }
  }
  return json(nullptr);
}

}  // namespace

Result<json> GetSpecFromConfigMap(const std::string& path) {
  struct stat st {};
  // Only a missing file is reported here; any other stat failure falls through to the read below.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Wrap(FileNotExist(), fmt::format("stat {}: no such file or directory", path));
  }
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) {
    return Errorf("error reading YAML file {}: {}", path, New(std::strerror(errno)));
  }
  json spec;
  try {
    Result<json> converted = ToJson(YAML::Load(content.str()), 0);
    if (!converted.ok()) return converted.error();
    spec = std::move(*converted);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, hence the added 1.
    return New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // An empty document converts to null and means an empty patch. It must be caught before the
  // field check, which accepts only an object at the top.
  if (spec.is_null()) return json::object();
  if (Error err = CheckPodSpecFields(spec)) return err;
  return spec;
}

uint32_t GetObjectReaperInterval(const log::Logger& logger, const std::string& executor_type,
                                 uint32_t default_seconds) {
  std::string upper = executor_type;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The type's own variable is tried first: for poolmgr, POOLMGR_OBJECT_REAPER_INTERVAL and then
  // OBJECT_REAPER_INTERVAL. An unset or unreadable value moves on to the next, and the default
  // applies when both fail.
  for (const std::string& name : {upper + "_OBJECT_REAPER_INTERVAL", std::string("OBJECT_REAPER_INTERVAL")}) {
    const char* value = std::getenv(name.c_str());
    Result<uint64_t> parsed = value ? strconv::ParseUint(value, 32) : Result<uint64_t>(New("unset"));
    if (!parsed.ok()) {
      logger.Debug(fmt::format("Failed to parse {}", name));
      continue;
    }
    // Zero is raised to 1, so a value from the environment never yields an interval of 0 seconds.
    return *parsed == 0 ? 1 : static_cast<uint32_t>(*parsed);
  }
  return default_seconds;
}

// The arguments are taken by value because the coroutine suspends at each Get and needs its own
// copies. The result has the shape of a container's envFrom list, config maps before secrets, such
// as [{"configMapRef": {"name": "a"}}, {"secretRef": {"name": "b"}}]; the first failure ends the
// call.
boost::asio::awaitable<Result<json>> ConvertConfigSecrets(Context ctx, v1::Function fn,
                                                          kube::RestClientPtr client) {
  json sources = json::array();
  for (const auto& ref : fn.spec.configmaps) {
    if (ref.namespace_ != fn.metadata.namespace_) {
      co_return New("function should not reference config map of different namespace");
    }
    // The object is fetched only to learn that the read succeeds; its content is not used, and
    // just the name goes into the result.
    Result<json> got = co_await client->Get(ctx, kube::resources::kConfigMaps, ref.namespace_, ref.name);
    if (!got.ok()) co_return got.error();
    sources.push_back(json{{"configMapRef", json{{"name", ref.name}}}});
  }
  for (const auto& ref : fn.spec.secrets) {
    if (ref.namespace_ != fn.metadata.namespace_) {
      co_return New("function should not reference secret of different namespace");
    }
    Result<json> got = co_await client->Get(ctx, kube::resources::kSecrets, ref.namespace_, ref.name);
    if (!got.ok()) co_return got.error();
    sources.push_back(json{{"secretRef", json{{"name", ref.name}}}});
  }
  co_return sources;
}

}  // namespace quarvel::executor::util

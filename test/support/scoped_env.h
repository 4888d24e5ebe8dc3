// Sets (or unsets) one environment variable for a scope and puts the old value back afterwards (tests only;
// the environment is process-wide, so tests using it must not run threads that read it meanwhile).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quarvel::test_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quarvel::test_support

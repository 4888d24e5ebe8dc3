// Collects what the SDK reports to its error handler while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/otel/env.h"

namespace quarvel::otel::testing {

class ErrorCapture {
 public:
  ErrorCapture() {
    SetErrorHandler([this](const Error& err) {
      std::lock_guard lock(mu_);
      texts_.push_back(err.Text());
    });
  }
  ~ErrorCapture() { SetErrorHandler(nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // All reports joined, for substring checks.
  std::string joined() const {
    std::string out;
    for (const std::string& t : texts()) out += t + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace quarvel::otel::testing

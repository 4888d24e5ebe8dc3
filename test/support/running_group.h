// A context of its own and the group of tasks a service starts under it, as a process's start-up hands them
// out. When it goes, the context is cancelled and the group waited for, so nothing a test started outlives
// it: declare it after what those tasks use.
#pragma once

#include <tuple>

#include "lib/core/context.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel::test_support {

class RunningGroup {
 public:
  RunningGroup() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
  ~RunningGroup() {
    cancel_();
    group_.Wait();
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

  const Context& ctx() const { return ctx_; }
  utils::manager::GroupManager& group() { return group_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  utils::manager::GroupManager group_;
};

}  // namespace quarvel::test_support

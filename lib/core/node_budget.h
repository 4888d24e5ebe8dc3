// The guard every reader of YAML documents puts on the walk from yaml-cpp's nodes to JSON. Anchors and
// aliases let a few hundred bytes stand for billions of nodes (nine levels of nine aliases), and the walk
// would build them all: count the nodes and the nesting, and stop at the bound.
//
//   NodeBudget budget(NodeBudget::kDefaultNodes, 100);
//   Result<Json> Convert(const YAML::Node& node, int depth) {
//     if (Error e = budget.Enter(depth)) return e;
//     ...
#pragma once

#include <fmt/format.h>

#include <cstddef>

#include "lib/core/error.h"

namespace quarvel {

class NodeBudget {
 public:
  // Enough for any hand-written or generated document; a bomb passes it within milliseconds.
  static constexpr size_t kDefaultNodes = 1000000;

  NodeBudget(size_t max_nodes, int max_depth) : max_nodes_(max_nodes), max_depth_(max_depth) {}

  // Counts one node at `depth` (0 for the root); an error once there are too many or they nest too deep.
  Error Enter(int depth) {
    if (++nodes_ > max_nodes_) {
      return New(fmt::format("yaml: document has more than {} nodes", max_nodes_));
    }
    if (depth > max_depth_) return New(fmt::format("yaml: nested deeper than {} levels", max_depth_));
    return {};
  }

 private:
  const size_t max_nodes_;
  const int max_depth_;
  size_t nodes_ = 0;
};

}  // namespace quarvel

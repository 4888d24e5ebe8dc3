/*
 * Builds error chains from private node types: a leaf, a wrapper that stores its full text, and a
 * join that composes its text from its members. The factory functions hand each node out behind a
 * shared pointer to const. `Is` later walks the chain through `Causes()`, which copies handles,
 * not nodes.
 */
#include "lib/core/error.h"

namespace quarvel {
namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> members) : members_(std::move(members)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += '\n';
      out += members_[i].Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return members_; }

 private:
  std::vector<Error> members_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

Error New(std::string text) { return Error(std::make_shared<TextNode>(std::move(text))); }

Error Wrap(Error cause, std::string text) {
  std::vector<Error> causes;
  // A no-error cause is left out, yet the result is still an error, just without causes.
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(causes)));
}

namespace internal {
// Does not filter `causes`; `FormatArg` collects only real errors.
Error WrapMany(std::vector<Error> causes, std::string text) {
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(causes)));
}
}  // namespace internal

Error Join(std::vector<Error> errors) {
  std::vector<Error> members;
  for (auto& e : errors) {
    if (e) members.push_back(std::move(e));
  }
  if (members.empty()) return Error();
  // Handing back the member itself keeps its node, so `==` with a sentinel still holds.
  if (members.size() == 1) return std::move(members.front());
  return Error(std::make_shared<JoinNode>(std::move(members)));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  // Compares nodes, not texts: two `New("x")` results do not match.
  if (err == target) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace quarvel

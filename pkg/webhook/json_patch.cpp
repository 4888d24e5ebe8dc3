/*
 * Compares two JSON documents into a list of changes, which is either written out as a JSON patch
 * or replayed on a third document. DefaultingPatch does both: it finds what defaulting changed,
 * replays that on a copy of the received object, then compares the received object with the copy.
 * The changes point into the document they were taken from, so it must outlive them unmodified.
 */
#include "pkg/webhook/json_patch.h"

#include <string>
#include <utility>
#include <vector>

namespace quarvel::webhook {
namespace {

using Json = nlohmann::json;

struct Op {
  enum Kind { kAdd, kRemove, kReplace } kind;
  std::vector<std::string> tokens;  // unescaped keys from the root
  const Json* value = nullptr;      // for add and replace; points into the target document
};

// `path` is one stack shared by the whole recursion: each push is matched by a pop, and each
// change stores its own copy.
void Diff(const Json& from, const Json& to, std::vector<std::string>& path, std::vector<Op>& ops) {
  if (from == to) return;
  if (!from.is_object() || !to.is_object()) {
    // At the root the path is empty, which as a JSON pointer means the whole document.
    ops.push_back({Op::kReplace, path, &to});
    return;
  }
  for (const auto& [key, value] : from.items()) {
    if (!to.contains(key)) {
      path.push_back(key);
      ops.push_back({Op::kRemove, path, nullptr});
      path.pop_back();
    }
  }
  for (const auto& [key, value] : to.items()) {
    path.push_back(key);
    if (auto it = from.find(key); it != from.end()) {
      Diff(*it, value, path, ops);
    } else {
      ops.push_back({Op::kAdd, path, &value});
    }
    path.pop_back();
  }
}

std::vector<Op> DiffOps(const Json& from, const Json& to) {
  std::vector<Op> ops;
  std::vector<std::string> path;
  Diff(from, to, path, ops);
  return ops;
}

// The tokens "metadata" and "a/b" give "/metadata/a~1b"; no tokens give an empty string.
std::string Pointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) out.append("/").append(EscapePointerToken(token));
  return out;
}

Json ToPatch(const std::vector<Op>& ops) {
  Json patch = Json::array();
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::kAdd:
        patch.push_back({{"op", "add"}, {"path", Pointer(op.tokens)}, {"value", *op.value}});
        break;
      case Op::kRemove:
        patch.push_back({{"op", "remove"}, {"path", Pointer(op.tokens)}});
        break;
      case Op::kReplace:
        patch.push_back({{"op", "replace"}, {"path", Pointer(op.tokens)}, {"value", *op.value}});
        break;
    }
  }
  return patch;
}

// Applies one change to `doc`, creating the objects on its path that `doc` lacks (or holds as another
// type: a null record, for instance); a removal whose path is absent changes nothing.
void ApplyLeniently(Json& doc, const Op& op) {
  if (op.tokens.empty()) {
    if (op.kind != Op::kRemove) doc = *op.value;
    return;
  }
  Json* node = &doc;
  // Walks to the parent of the last key. A removal gives up at the first gap, because creating
  // records on its way would itself change the document.
  for (size_t i = 0; i + 1 < op.tokens.size(); ++i) {
    if (op.kind == Op::kRemove) {
      if (!node->is_object()) return;
      auto it = node->find(op.tokens[i]);
      if (it == node->end()) return;
      node = &*it;
      continue;
    }
    if (!node->is_object()) *node = Json::object();
    // operator[] inserts null for a missing key, and the next step turns that into an object.
    // Setting "status", "x" on {} thus gives {"status":{"x":...}}.
    node = &(*node)[op.tokens[i]];
  }
  if (!node->is_object()) {
    if (op.kind == Op::kRemove) return;
    *node = Json::object();
  }
  if (op.kind == Op::kRemove) {
    node->erase(op.tokens.back());
  } else {
    (*node)[op.tokens.back()] = *op.value;
  }
}

}  // namespace

// Each character is escaped once in a single pass, so the key "~1" becomes "~01" and the tilde of
// an escape is not escaped again.
std::string EscapePointerToken(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Json CreatePatch(const Json& from, const Json& to) { return ToPatch(DiffOps(from, to)); }

Json DefaultingPatch(const Json& received, const Json& before, const Json& after) {
  const std::vector<Op> changes = DiffOps(before, after);
  if (changes.empty()) return Json::array();
  Json target = received;
  for (const Op& op : changes) ApplyLeniently(target, op);
  // The changes cannot be sent as they stand: an "add" fails if its parent is absent from the
  // received object. Comparing again adds the missing parent whole.
  return CreatePatch(received, target);
}

}  // namespace quarvel::webhook

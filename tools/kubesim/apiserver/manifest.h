// Manifests: YAML (several documents) or JSON text turned into the JSON objects the store keeps, with the
// scalar typing Kubernetes tooling gives untagged YAML (YAML 1.1: yes/no/on/off are booleans).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

// Every non-empty document of a YAML stream.
Result<std::vector<json>> ParseYamlDocuments(std::string_view text);

// The documents of a manifest file: JSON for "*.json", YAML otherwise.
Result<std::vector<json>> ReadManifestFile(const std::string& path);

// The manifests of every "*.yaml", "*.yml" and "*.json" file below `dir` (sorted by path), definitions
// (CustomResourceDefinition) first.
Result<std::vector<json>> ReadManifestDir(const std::string& dir);

}  // namespace quarvel::tools::kubesim

// The records of the fetcher protocol: what the fetcher sidecar in a pod is asked to fetch, load and upload,
// and its answer to an upload. Their JSON keys are the protocol's, mixed case as the fetcher reads them;
// every key is written, an empty list as null.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/core/result.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::fetcher {

// Body of "/fetch", and the fetch part of a specialise request.
struct FunctionFetchRequest {
  int fetch_type = v1::FETCH_SOURCE;  // "fetchType": v1::FETCH_SOURCE, FETCH_DEPLOYMENT or FETCH_URL
  v1::ObjectMeta package;             // the Package to fetch from
  std::string url;                    // archive address for FETCH_URL
  std::string storage_svc_url;        // "storagesvcurl"
  std::string filename;               // file or directory in the shared code directory receiving it
  std::vector<v1::SecretReference> secret_list;         // "secretList"
  std::vector<v1::ConfigMapReference> config_map_list;  // "configMapList"
  bool keep_archive = false;                            // "keeparchive": keep the archive whole
};

// What the runtime is to load once the code is fetched.
struct FunctionLoadRequest {
  std::string filepath;       // full path of the fetched code
  std::string function_name;  // "functionName": the entry point
  std::string url;
  v1::ObjectMeta function_metadata;  // "FunctionMetadata"
  int64_t env_version = 0;           // "envVersion"
};

// Body of "/specialize".
struct FunctionSpecializeRequest {
  FunctionFetchRequest fetch_req;  // "FetchReq"
  FunctionLoadRequest load_req;    // "LoadReq"
};

// Body of "/upload".
struct ArchiveUploadRequest {
  std::string filename;
  std::string storage_svc_url;   // "storagesvcurl"
  bool archive_package = false;  // "archivepackage": pack the named content before uploading
};

// Answer of "/upload".
struct ArchiveUploadResponse {
  std::string archive_download_url;  // "archiveDownloadUrl"
  v1::Checksum checksum;
};

nlohmann::json ToJson(const FunctionFetchRequest& req);
nlohmann::json ToJson(const FunctionLoadRequest& req);
nlohmann::json ToJson(const FunctionSpecializeRequest& req);
nlohmann::json ToJson(const ArchiveUploadRequest& req);
// The answer of an upload; an error naming what does not fit (a missing key is left empty).
Result<ArchiveUploadResponse> ArchiveUploadResponseFromJson(const nlohmann::json& json);

}  // namespace quarvel::fetcher

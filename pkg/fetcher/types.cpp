/*
 * Turns the fetcher's request records into JSON and reads its upload answer back. The specialise
 * body nests the objects built by the fetch and load overloads, so a key changed in one of those
 * also changes the specialise request. Reading returns an error for the first part that does not
 * fit instead of a half-filled answer.
 */
#include "pkg/fetcher/types.h"

#include "pkg/apis/core/v1/codec.h"

namespace quarvel::fetcher {

using nlohmann::json;

namespace {

// An empty list goes out as null, as the fetcher has always received a function without any.
template <typename T>
json ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json out = json::array();
  for (const T& item : items) out.push_back(v1::ToJson(item));
  return out;
}

}  // namespace

json ToJson(const FunctionFetchRequest& req) {
  return json{{"fetchType", req.fetch_type},
              {"package", v1::ToJson(req.package)},
              {"url", req.url},
              {"storagesvcurl", req.storage_svc_url},
              {"filename", req.filename},
              {"secretList", ListOrNull(req.secret_list)},
              {"configMapList", ListOrNull(req.config_map_list)},
              {"keeparchive", req.keep_archive}};
}

json ToJson(const FunctionLoadRequest& req) {
  return json{{"filepath", req.filepath},
              {"functionName", req.function_name},
              {"url", req.url},
              {"FunctionMetadata", v1::ToJson(req.function_metadata)},
              {"envVersion", req.env_version}};
}

json ToJson(const FunctionSpecializeRequest& req) {
  return json{{"FetchReq", ToJson(req.fetch_req)}, {"LoadReq", ToJson(req.load_req)}};
}

json ToJson(const ArchiveUploadRequest& req) {
  return json{{"filename", req.filename},
              {"storagesvcurl", req.storage_svc_url},
              {"archivepackage", req.archive_package}};
}

Result<ArchiveUploadResponse> ArchiveUploadResponseFromJson(const json& j) {
  // Must come first: find() on an array or string returns end(), so such an answer would pass as
  // one with both keys missing.
  if (!j.is_object())
    return New("json: cannot unmarshal " + std::string(j.type_name()) + " into ArchiveUploadResponse");
  ArchiveUploadResponse out;
  // An explicit null counts as a missing key, so {"archiveDownloadUrl": null} decodes without
  // error to an empty address.
  if (auto it = j.find("archiveDownloadUrl"); it != j.end() && !it->is_null()) {
    // get<std::string>() throws on another type; this check turns that into a returned error.
    if (!it->is_string())
      return New("json: cannot unmarshal " + std::string(it->type_name()) +
                 " into archiveDownloadUrl of type string");
    out.archive_download_url = it->get<std::string>();
  }
  if (auto it = j.find("checksum"); it != j.end() && !it->is_null()) {
    // The checksum's own decoder judges its shape, and its error is passed on unchanged.
    Result<v1::Checksum> sum = v1::FromJson<v1::Checksum>(*it);
    if (!sum.ok()) return sum.error();
    out.checksum = std::move(sum).value();
  }
  return out;
}

}  // namespace quarvel::fetcher

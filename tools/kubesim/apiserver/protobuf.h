// The Kubernetes protobuf encoding of built-in kinds, read and written through one table of every message's
// fields (protobuf_fields.tsv, compiled in): request bodies become the JSON documents the store keeps, and
// stored documents go back out to clients that accept nothing else. The same table gives the JSON type of
// every field, which is how JSON bodies of built-in kinds are type-checked.
//
// A body is the 4 bytes "k8s\0" and a runtime.Unknown message: typeMeta (apiVersion, kind) and raw (the
// kind's own message). Special messages map to JSON as the API server does: Time and MicroTime to RFC 3339
// text, Duration to Go duration text, Quantity to its text, IntOrString to a number or a text,
// RawExtension and FieldsV1 to the JSON value they carry, bytes to standard base64.
//
// Decoding keeps what the sender wrote, so explicit zeros of optional fields (replicas: 0) stay; only empty
// strings and zero times, which the sender writes for every unset plain field, are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

inline constexpr std::string_view kProtobufMediaType = "application/vnd.kubernetes.protobuf";

// Messages nested deeper than this in a protobuf body are refused (400).
inline constexpr int kMaxProtobufDepth = 100;

// A framed body to the JSON object it carries, apiVersion and kind taken from its type meta. A 400
// BadRequest Status for anything else (no magic, malformed wire data, an unknown kind, invalid UTF-8).
Result<json> DecodeProtobuf(std::string_view body);

// The framed body of an object of a built-in kind (its apiVersion and kind pick the message; a List kind
// such as "SecretList" and the v1 Status encode too). An error when the kind has no message or a value does
// not fit its field.
Result<std::string> EncodeProtobuf(const json& obj);

// True when objects of this apiVersion and kind have a message.
bool HasProtobufMessage(std::string_view api_version, std::string_view kind);

// The type problems of a JSON object of a built-in kind against its message: a value of the wrong JSON type
// (a number where text belongs, ...) gives a cause naming the field's path ("data.k"). Unknown fields and
// kinds without a message give none; null fits anything.
std::vector<Cause> CheckFieldTypes(std::string_view api_version, std::string_view kind, const json& obj);

// The table text (generated from protobuf_fields.tsv).
std::string_view ProtobufFieldTable();

}  // namespace quarvel::tools::kubesim

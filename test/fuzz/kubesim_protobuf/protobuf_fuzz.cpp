// Arbitrary bytes as a protobuf request body, with the framing prefixed half of the time so that the
// fuzzer reaches the messages quickly. Traps when something that must hold for any input does not: a
// decoded object that cannot be serialized, is nested deeper than its raw JSON and messages may nest, or does
// not survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kubesim/apiserver/protobuf.h"
#include "tools/kubesim/apiserver/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel::tools::kubesim;
  std::string body(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) body = std::string("k8s\0", 4) + body.substr(1);
  auto obj = DecodeProtobuf(body);
  if (!obj.ok()) {
    if (StatusCode(obj.error()) != 400) __builtin_trap();
    return 0;
  }
  if (!obj->is_object() || JsonDepth(*obj) > kMaxObjectDepth + kMaxProtobufDepth) __builtin_trap();
  const std::string text = obj->dump();  // throws (and so fails) on text that is not valid UTF-8
  (void)CheckFieldTypes((*obj)["apiVersion"].get<std::string>(), (*obj)["kind"].get<std::string>(), *obj);
  auto again = EncodeProtobuf(*obj);
  if (!again.ok()) return 0;  // what the table cannot write back (a RawExtension holding a non-object)
  auto back = DecodeProtobuf(*again);
  if (!back.ok() || *back != *obj) __builtin_trap();
  return 0;
}

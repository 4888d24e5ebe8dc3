// Properties: decoding any bytes as any kind or list never crashes and fails only with a decode error;
// what decodes encodes to a document that decodes again, and encoding is stable from then on (the first
// write may normalise: empty lists left out, fractions of seconds dropped, empty maps written as null).
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/apis/core/v1/codec.h"
#include "pkg/apis/core/v1/register.h"

namespace {

namespace v1 = quarvel::apis::core::v1;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename T>
void RoundTrip(const nlohmann::json& doc) {
  quarvel::Result<T> first = v1::FromJson<T>(doc);
  if (!first.ok()) {
    Check(first.error().Text().rfind("cannot decode ", 0) == 0);
    return;
  }
  const nlohmann::json written = v1::ToJson(*first);
  quarvel::Result<T> second = v1::FromJson<T>(written);
  Check(second.ok());
  Check(v1::ToJson(*second) == written);
  Check(v1::Marshal(*second) == v1::Marshal(*first));
}

template <typename... Kind>
void RoundTripAll(const nlohmann::json& doc, std::tuple<Kind...>*) {
  (RoundTrip<Kind>(doc), ...);
  (RoundTrip<typename v1::KindTraits<Kind>::List>(doc), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quarvel::Result<nlohmann::json> doc = v1::ParseJson(text);
  if (!doc.ok()) return 0;
  RoundTripAll(*doc, static_cast<v1::KindTypes*>(nullptr));
  return 0;
}

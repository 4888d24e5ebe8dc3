// Properties: whatever Parse accepts writes to a canonical text that reads back to the same value, and
// that text settles after one more reading; refusals carry one of the three known texts; adding and
// subtracting a parsed value in range gives the value back.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/kube/quantity/quantity.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarvel::kube::Quantity;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  quarvel::Result<Quantity> q = Quantity::Parse(s);
  if (!q.ok()) {
    const std::string text = q.error().Text();
    Check(text.rfind("quantities must match the regular expression", 0) == 0 ||
          text == "unable to parse numeric part of quantity" || text == "unable to parse quantity's suffix");
    return 0;
  }
  const std::string canonical = q->String();
  quarvel::Result<Quantity> back = Quantity::Parse(canonical);
  Check(back.ok());
  Check(back->Cmp(*q) == 0);
  // A binary value written without a suffix reads back as decimal and may then pick a decimal suffix
  // ("-512047354304000" -> "-512047354304k"); from the second reading on the text is fixed.
  const std::string settled = back->String();
  quarvel::Result<Quantity> again = Quantity::Parse(settled);
  Check(again.ok());
  Check(again->Cmp(*q) == 0);
  Check(again->String() == settled);

  const Quantity one = Quantity::FromInt64(1);
  Quantity x = *q;
  x.Add(one);
  x.Sub(one);
  Check(x.Cmp(*q) == 0 || q->Cmp(Quantity::MustParse("1e29")) > 0 ||
        q->Cmp(Quantity::MustParse("-1e29")) < 0);
  // Rounding away from zero keeps every non-zero value non-zero, with its sign.
  Check(q->Sign() == 0 ? q->Value() == 0 : (q->Value() > 0) == (q->Sign() > 0));
  return 0;
}

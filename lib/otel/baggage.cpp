/*
 * Keeps an ordered list of members with unique keys and stores it in a Context behind a shared
 * pointer to const. Set and Delete change a copy and return it, so baggage already in a Context
 * stays as it was.
 */
#include "lib/otel/baggage.h"

#include <memory>
#include <utility>

namespace quarvel::otel {

namespace {
// Only the address serves as the context key; the value is never read.
const char kBaggageKey = 0;
}  // namespace

Baggage::Baggage(std::vector<Member> members) {
  // Goes through Set so that a repeated key keeps its first position but takes the last value.
  for (Member& m : members) *this = Set(m.key, m.value, m.properties);
}

std::optional<std::string_view> Baggage::Get(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

Baggage Baggage::Set(std::string_view key, std::string_view value, std::string_view properties) const {
  Baggage out = *this;
  for (Member& m : out.members_) {
    if (m.key == key) {
      m.value = std::string(value);
      m.properties = std::string(properties);
      return out;
    }
  }
  out.members_.push_back(Member{std::string(key), std::string(value), std::string(properties)});
  return out;
}

Baggage Baggage::Delete(std::string_view key) const {
  Baggage out = *this;
  std::erase_if(out.members_, [key](const Member& m) { return m.key == key; });
  return out;
}

Context ContextWithBaggage(const Context& parent, Baggage baggage) {
  return WithValue<Baggage>(parent, &kBaggageKey, std::make_shared<const Baggage>(std::move(baggage)));
}

Baggage BaggageFromContext(const Context& ctx) {
  std::shared_ptr<const Baggage> baggage = ctx.Value<Baggage>(&kBaggageKey);
  return baggage ? *baggage : Baggage();
}

}  // namespace quarvel::otel

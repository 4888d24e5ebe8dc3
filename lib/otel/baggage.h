// Baggage: key/value pairs that travel with a request across services, kept in its Context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.h"

namespace quarvel::otel {

class Baggage {
 public:
  struct Member {
    std::string key;
    std::string value;
    // The member's properties as written after the value (";"-separated), passed on unchanged.
    std::string properties;

    friend bool operator==(const Member&, const Member&) = default;
  };

  Baggage() = default;
  explicit Baggage(std::vector<Member> members);

  std::optional<std::string_view> Get(std::string_view key) const;
  // A copy with `key` set (replacing an earlier member with that key).
  Baggage Set(std::string_view key, std::string_view value, std::string_view properties = {}) const;
  Baggage Delete(std::string_view key) const;

  const std::vector<Member>& members() const { return members_; }
  bool empty() const { return members_.empty(); }

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  std::vector<Member> members_;
};

Context ContextWithBaggage(const Context& parent, Baggage baggage);
// Empty when the context carries none.
Baggage BaggageFromContext(const Context& ctx);

}  // namespace quarvel::otel

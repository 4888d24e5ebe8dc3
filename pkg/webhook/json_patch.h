// RFC 6902 JSON patches for defaulting answers.
//
// The API server applies the patch of a defaulting answer to the object it sent, byte for byte as it sent
// it. Our records write some values differently from how a client may have sent them (an empty map as
// null, an absent status record as an object of empty fields), so a patch between the object as received
// and the object as we re-encode it would rewrite fields nobody defaulted. The defaulting changes are
// therefore taken from two encodings of our own (before and after `Default`) and then expressed against
// the received object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quarvel::webhook {

// The JSON pointer (RFC 6901) token for an object key: "~" as "~0", "/" as "~1".
std::string EscapePointerToken(const std::string& key);

// A patch turning `from` into `to`: objects are compared key by key ("remove" for keys only in `from`,
// "add" for keys only in `to`, recursing into keys in both); any other differing value, arrays included,
// is one "replace" of the whole value. Equal documents give an empty array.
nlohmann::json CreatePatch(const nlohmann::json& from, const nlohmann::json& to);

// The patch to send for a defaulting answer: the changes between `before` and `after` (our encodings of
// the decoded object before and after defaulting), expressed against `received`, the object as the API
// server sent it. Applying the result to `received` sets every value defaulting set (creating the records
// on the way that `received` lacks), removes every key it removed, and leaves everything else as received.
nlohmann::json DefaultingPatch(const nlohmann::json& received, const nlohmann::json& before,
                               const nlohmann::json& after);

}  // namespace quarvel::webhook

// Feeds arbitrary bytes to the client's response parser as the client does: two network reads (split where
// the first byte says), the body taken in small pieces, a low head limit so that the limit paths are
// reached too, and the end of the connection after the last byte. Traps when something that must hold for
// any input does not: body bytes beyond a declared length, bytes taken after an error, a parsed head with
// fields no valid response could give, or a different outcome for the same bytes read in one piece.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/client/response_parser.h"

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using quarvel::http::Response;
using quarvel::http::client_internal::kTokenChars;
using quarvel::http::client_internal::ResponseParser;

constexpr size_t kHeaderLimit = 256;

bool Fatal(const error_code& ec) {
  return ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool NoBodyStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// A head the parser accepted: a three-digit status with the text starting with it, HTTP/1.0 or 1.1, token
// names and values without line breaks or surrounding blanks.
void CheckHead(const Response& resp, const ResponseParser& parser) {
  Check(resp.proto_major == 1 && (resp.proto_minor == 0 || resp.proto_minor == 1));
  Check(resp.status >= 0 && resp.status <= 999);
  const std::string& text = resp.status_text;
  Check(text.size() >= 3 && std::stoi(text.substr(0, 3)) == resp.status);
  Check(text.size() == 3 || text[3] == ' ');
  for (const auto& f : resp.headers) {
    Check(!f.name.empty());
    for (char c : f.name) Check(kTokenChars[static_cast<unsigned char>(c)]);
    for (char c : f.value) {
      const auto u = static_cast<unsigned char>(c);
      Check(u == '\t' || (u >= 0x20 && u != 0x7f));
    }
    if (!f.value.empty()) {
      Check(f.value.front() != ' ' && f.value.front() != '\t');
      Check(f.value.back() != ' ' && f.value.back() != '\t');
    }
  }
  // A body that runs to the end of the connection leaves nothing to reuse it for.
  Check(!parser.need_eof() || !parser.keep_alive());
  Check(!parser.need_eof() || !parser.content_length());
}

struct Outcome {
  bool failed = false;
  bool done = false;
  std::string body;
  std::string head;  // status and fields, when the head was accepted
};

Outcome Parse(std::string_view input, size_t split, bool head_request) {
  Response resp;
  ResponseParser parser(&resp);
  parser.header_limit(kHeaderLimit);
  parser.skip(head_request);
  char target[5];
  Outcome out;
  std::string pending;
  std::optional<uint64_t> length;
  const std::string_view parts[2] = {input.substr(0, split), input.substr(split)};
  for (std::string_view part : parts) {
    pending.append(part);
    while (!parser.is_done()) {
      const bool had_head = parser.is_header_done();
      parser.SetBodyTarget(std::span<char>(target, sizeof(target)));
      error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      Check(used <= pending.size() && parser.filled() <= sizeof(target));
      // Body bytes come only after the head, and only in a put that does not also finish the head.
      Check(had_head || parser.filled() == 0);
      Check(!parser.is_done() || parser.is_header_done());
      pending.erase(0, used);
      out.body.append(target, parser.filled());
      if (!had_head && parser.is_header_done()) {
        CheckHead(resp, parser);
        length = parser.content_length();
        out.head = std::to_string(resp.status) + " " + resp.status_text;
        for (const auto& f : resp.headers) out.head += "\n" + f.name + ": " + f.value;
      }
      if (length) Check(out.body.size() <= *length);
      if (Fatal(ec)) {
        // The message is bad: the same bytes offered again are refused again, and nothing is taken.
        parser.SetBodyTarget(std::span<char>(target, sizeof(target)));
        error_code again;
        const size_t more = parser.put(boost::asio::buffer(pending.data(), pending.size()), again);
        Check(Fatal(again) && more == 0 && parser.filled() == 0);
        out.failed = true;
        return out;
      }
      if (ec == bhttp::error::need_more || (used == 0 && parser.filled() == 0)) break;
    }
  }
  if (!parser.is_done()) {
    // The connection ends: that completes a body running to it and nothing else.
    const bool to_eof = parser.need_eof();
    error_code ec;
    parser.put_eof(ec);
    Check(to_eof != static_cast<bool>(ec));
    Check(static_cast<bool>(ec) || parser.is_done());
    out.failed = static_cast<bool>(ec);
  }
  if (parser.is_done()) {
    // A body framed by its length has all of it, unless the answer has none.
    if (length) Check(out.body.size() == (head_request || NoBodyStatus(resp.status) ? 0 : *length));
    if (head_request) Check(out.body.empty());
    // A complete message takes no more bytes.
    error_code ec;
    parser.SetBodyTarget(std::span<char>(target, sizeof(target)));
    Check(parser.put(boost::asio::buffer(pending.data(), pending.size()), ec) == 0 && !ec);
    Check(parser.filled() == 0);
  }
  out.done = parser.is_done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the rest is split, as a second network read would split it.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = data[0] % (input.size() + 1);
  const Outcome split_run = Parse(input, split, false);
  const Outcome whole_run = Parse(input, input.size(), false);
  // Where the reads end does not change what the bytes mean.
  Check(split_run.failed == whole_run.failed && split_run.done == whole_run.done);
  Check(split_run.body == whole_run.body);
  if (!split_run.failed) Check(split_run.head == whole_run.head);
  // The same bytes as the answer to a HEAD request.
  (void)Parse(input, split, true);
  return 0;
}

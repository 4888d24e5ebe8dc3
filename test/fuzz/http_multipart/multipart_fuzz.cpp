// Feeds arbitrary bodies to the multipart reader, once in one piece and once in small pieces as a slow
// network would deliver them: both readings must see the same parts, contents and error, and the reader
// must never hand out more content than the body holds.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/http/multipart/reader.h"

namespace {

using quarvel::Result;
using quarvel::http::Body;
using quarvel::http::BodySource;
namespace asio = boost::asio;
namespace multipart = quarvel::http::multipart;

class PieceSource final : public BodySource {
 public:
  PieceSource(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), piece_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// Everything the reader reported, as one text.
asio::awaitable<void> Transcript(std::string_view input, size_t piece, std::string& out) {
  Body body(std::make_unique<PieceSource>(input, piece), input.size());
  multipart::Reader reader(body, "fzb",
                           {.max_body_bytes = 3000, .max_part_header_bytes = 200, .max_parts = 20});
  size_t content_bytes = 0;
  for (;;) {
    auto part = co_await reader.NextPart();
    if (!part.ok()) {
      out += "error:" + part.error().Text();
      break;
    }
    if (*part == nullptr) {
      out += "end";
      break;
    }
    out += "part:" + (*part)->FormName() + "|" + (*part)->FileName() + "|";
    for (const auto& f : (*part)->headers()) out += f.name + "=" + f.value + ";";
    out += "|";
    // Read only some parts to the end; the others are skipped by the next NextPart.
    if ((*part)->FormName().size() % 2 == 0) {
      char buf[13];
      for (;;) {
        auto n = co_await (*part)->Read(std::span<char>(buf));
        if (!n.ok()) {
          out += "read-error:" + n.error().Text();
          co_return;
        }
        if (*n == 0) break;
        content_bytes += *n;
        out.append(buf, *n);
      }
    }
    out += "\n";
  }
  if (content_bytes > input.size() || reader.BytesRead() > input.size()) __builtin_trap();
}

std::string Run(std::string_view input, size_t piece) {
  static asio::io_context io;
  std::string out;
  io.restart();
  asio::co_spawn(io, Transcript(input, piece, out), asio::detached);
  io.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 7;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Run(input, input.size() + 1) != Run(input, piece)) __builtin_trap();
  return 0;
}

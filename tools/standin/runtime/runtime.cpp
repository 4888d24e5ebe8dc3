/*
 * Serves HTTP with one function whose behaviour comes from a small text file. RuntimeMain builds
 * the options and the Runtime, and Handler routes requests: a load request parses the file into a
 * FunctionSpec and stores it in loaded_, after which Call acts on that spec. The websocket action
 * takes the connection over and echoes frames through FrameReader and EncodeFrame, while
 * ConnectionOpened and ConnectionClosed keep the count behind the pod events. Handlers run on a
 * pool of two threads, so loaded_ and the connection counters are read and written under mu_.
 */
#include "tools/standin/runtime/runtime.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/core/asio_context.h"
#include "lib/core/base64.h"
#include "lib/core/duration.h"
#include "lib/core/io_pool.h"
#include "lib/core/strconv.h"
#include "lib/core/timefmt.h"
#include "lib/kube/rest/resource.h"
#include "tools/standin/common/standin.h"

namespace quarvel::tools::standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProgram = "runtime";
constexpr size_t kMaxFunctionFile = 64 << 10;
// Bounds both one incoming websocket frame and the request body read by the echo action.
constexpr size_t kMaxMessage = 1 << 20;

// Newline is not in the set because the parser has already split on it; dropping the carriage
// return lets files with CRLF line ends parse the same way. Once one kept character is found, the
// search from the end must find one too, so e needs no check.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

Result<std::shared_ptr<std::string>> ReadSmallFile(const std::string& path) {
  std::error_code ec;
  // With an error code passed in, a missing path yields false instead of throwing, so it gets this
  // same message.
  if (!fs::is_regular_file(path, ec)) return Errorf("{} is not a regular file", path);
  // When the size cannot be read, file_size returns the largest value of its type, so that failure
  // is refused here as well.
  if (fs::file_size(path, ec) > kMaxFunctionFile)
    return Errorf("{} is larger than {} bytes", path, kMaxFunctionFile);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) return Errorf("read {}", path);
  return std::make_shared<std::string>(ss.str());
}

// Builds the handshake answer: the client's key exactly as sent, joined to the protocol's fixed
// string, hashed with SHA-1 and base64 encoded. The client computes the same value and drops the
// connection if it differs, so the key must not be decoded or altered first.
std::string WebsocketAccept(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::span<const uint8_t>(md, len));
}

// Reads websocket frames off a taken-over connection, starting with what the server had buffered.
class FrameReader {
 public:
  // Starting from the server's leftover bytes matters because a client's first frame may have
  // arrived together with data the server already read.
  FrameReader(http::RawConn& conn, std::string buffered) : conn_(conn), buf_(std::move(buffered)) {}

  struct Frame {
    bool fin = true;
    int opcode = 0;
    std::string payload;
  };
  // The next frame; nullopt at the end of the stream or on a protocol error.
  asio::awaitable<std::optional<Frame>> Next() {
    // Works on buf_ in stages, since the header length depends on its own bytes: two bytes first,
    // then any extended length, then mask and payload. Nothing is removed until the whole frame is
    // present.
    if (!co_await Need(2)) co_return std::nullopt;
    Frame f;
    uint8_t b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0f;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7f;
    size_t at = 2;
    // Lengths 126 and 127 mean that the real length follows in 2 or 8 bytes, high byte first. For
    // example 126 followed by 0x01 0x2C gives 1 << 8 | 0x2C = 300, and at moves from 2 to 4.
    if (len == 126 || len == 127) {
      size_t n = len == 126 ? 2 : 8;
      if (!co_await Need(at + n)) co_return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(buf_[at + i]);
      at += n;
    }
    // Clients must mask their frames; anything over the message bound is refused.
    if (!masked || len > kMaxMessage) co_return std::nullopt;
    // The length was bounded just before, so this sum cannot overflow and the buffer cannot grow
    // without limit on a huge announced length.
    if (!co_await Need(at + 4 + len)) co_return std::nullopt;
    // Taken after the last Need, because appending to buf_ may move its storage and leave the
    // pointer dangling; for the same reason the erase comes after unmasking.
    const char* mask = buf_.data() + at;
    f.payload.assign(buf_, at + 4, len);
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
    // Removes just this frame; bytes of a following frame stay for the next call.
    buf_.erase(0, at + 4 + len);
    co_return f;
  }

 private:
  // Makes buf_ hold at least n bytes counted from its start, not n more. It may read past n, and
  // returns false on a read error or end of stream.
  asio::awaitable<bool> Need(size_t n) {
    char chunk[16 << 10];
    while (buf_.size() < n) {
      auto got = co_await conn_.ReadSome(chunk);
      if (!got.ok() || *got == 0) co_return false;
      buf_.append(chunk, *got);
    }
    co_return true;
  }
  // Held by reference, so the connection must outlive the reader.
  http::RawConn& conn_;
  // Bytes received but not yet consumed; it begins at a frame boundary whenever Next is entered.
  std::string buf_;
};

// Writes the shortest length form that fits: 5 bytes take one length byte, 300 bytes become 126,
// 0x01, 0x2C, and anything above 65535 takes 127 and eight bytes. The mask bit stays clear, as the
// protocol requires of frames sent by a server.
std::string EncodeFrame(bool fin, int opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  out += payload;
  return out;
}

}  // namespace

// Walks the text line by line and stops at the first error, naming its line. A repeated key
// overwrites the earlier value, except header, which accumulates. Empty text yields the default
// spec.
Result<FunctionSpec> ParseFunctionFile(std::string_view text) {
  FunctionSpec spec;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first colon, so a value may hold colons itself: "header: X-A: b:c" gives the
    // value "X-A: b:c", which the header branch splits again into X-A and "b:c".
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Errorf("line {}: want \"key: value\"", line_no);
    std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    auto duration = [&](Duration& out) -> Error {
      auto d = ParseDuration(value);
      if (!d.ok()) return Errorf("line {}: {}: {}", line_no, key, d.error());
      out = *d;
      return {};
    };
    auto number = [&](int& out, int lo, int hi) -> Error {
      auto n = strconv::ParseInt(value, 32);
      if (!n.ok() || *n < lo || *n > hi)
        return Errorf("line {}: {}: want a number from {} to {}", line_no, key, lo, hi);
      out = static_cast<int>(*n);
      return {};
    };
    Error err;
    if (key == "action") {
      if (value == "echo") {
        spec.action = FunctionAction::kEcho;
      } else if (value == "fail") {
        spec.action = FunctionAction::kFail;
      } else if (value == "stream") {
        spec.action = FunctionAction::kStream;
      } else if (value == "websocket") {
        spec.action = FunctionAction::kWebsocket;
      } else {
        err = Errorf("line {}: unknown action {:?}", line_no, value);
      }
    } else if (key == "header") {
      size_t c = value.find(':');
      if (c == std::string::npos || Trim(value.substr(0, c)).empty())
        err = Errorf("line {}: want \"header: Name: Value\"", line_no);
      else
        spec.headers.emplace_back(Trim(value.substr(0, c)), Trim(value.substr(c + 1)));
    } else if (key == "sleep") {
      err = duration(spec.sleep);
    } else if (key == "status") {
      err = number(spec.status, 100, 599);
    } else if (key == "body") {
      spec.body = value;
    } else if (key == "chunks") {
      err = number(spec.chunks, 0, 100000);
    } else if (key == "interval") {
      err = duration(spec.interval);
    } else {
      err = Errorf("line {}: unknown key {:?}", line_no, key);
    }
    if (err) return err;
  }
  return spec;
}

Runtime::Runtime(asio::any_io_executor executor, RuntimeOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

void Runtime::RecordEvent(std::string reason, std::string message) {
  Log(kProgram, fmt::format("event {}: {}", reason, message));
  if (!options_.kube || options_.pod_name.empty()) return;
  auto now = std::chrono::system_clock::now();
  std::string stamp = FormatRFC3339(now);
  // The sequence number keeps names apart when two events read the same clock value.
  std::string name = fmt::format(
      "{}.{:x}{:x}", options_.pod_name,
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), event_seq_++);
  json event = {
      {"apiVersion", "v1"},
      {"kind", "Event"},
      {"metadata", {{"name", name}, {"namespace", options_.pod_namespace}}},
      {"involvedObject",
       {{"apiVersion", "v1"},
        {"kind", "Pod"},
        {"name", options_.pod_name},
        {"namespace", options_.pod_namespace}}},
      {"reason", reason},
      {"message", message},
      {"type", "Normal"},
      {"source", {{"component", "runtime"}}},
      {"firstTimestamp", stamp},
      {"lastTimestamp", stamp},
      {"count", 1},
  };
  // The write runs detached on copies of what it needs, so the caller does not wait for the API
  // server and a failure ends as a log line.
  auto kube = options_.kube;
  std::string ns = options_.pod_namespace;
  asio::co_spawn(
      executor_,
      [kube, ns, event]() -> asio::awaitable<void> {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
        auto created = co_await kube->Create(ctx, kube::resources::kEvents, ns, event);
        if (!created.ok()) Log(kProgram, "recording event failed: " + created.error().Text());
      },
      asio::detached);
}

void Runtime::ConnectionOpened() {
  {
    std::lock_guard lock(mu_);
    ++active_connections_;
    // Changes with each opening, so an idle timer can tell that a connection came and went while
    // it slept.
    ++generation_;
  }
  RecordEvent("WsConnectionStarted", "websocket connection started");
}

void Runtime::ConnectionClosed() {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (--active_connections_ > 0) return;
    generation = generation_;
  }
  // The timer holds a shared pointer to keep the Runtime alive while it sleeps. With a 30s delay,
  // suppose the last connection closes at 0s, and another opens at 10s and closes at 20s: the
  // first timer wakes at 30s, finds the count zero but the generation changed, and stops; the
  // second reports at 50s.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self, generation]() -> asio::awaitable<void> {
        (void)co_await SleepFor(Context::Background(), self->options_.inactive_after);
        {
          std::lock_guard lock(self->mu_);
          if (self->active_connections_ > 0 || self->generation_ != generation) co_return;
        }
        self->RecordEvent("NoActiveConnections", "no active websocket connections");
      },
      asio::detached);
}

// Reads and parses the file before looking at loaded_, so a bad file gives 500 even on a runtime
// that is already loaded.
asio::awaitable<void> Runtime::LoadHandler(http::ResponseWriter& w, http::Request& req) {
  auto text = co_await req.body.ReadAll(1 << 20);
  if (!text.ok()) {
    co_await http::WriteError(w, 400, text.error().Text());
    co_return;
  }
  // Parsing without exceptions turns malformed JSON into a discarded value, which the object check
  // below then rejects.
  json body = text->empty() ? json::object() : json::parse(*text, nullptr, false);
  if (!body.is_object()) {
    co_await http::WriteError(w, 400, "load request is not a JSON object");
    co_return;
  }
  std::string filepath = body.value("filepath", std::string());
  std::string name = body.value("functionName", std::string());
  if (filepath.empty()) filepath = options_.code_path;
  std::string path = PodPath(filepath);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    // The name is appended to the directory, so it has to be a single path component or it could
    // point elsewhere.
    if (!name.empty() && !IsPlainName(name)) {
      co_await http::WriteError(w, 400, fmt::format("function name {:?} is not a plain file name", name));
      co_return;
    }
    path = (fs::path(path) / (name.empty() ? "function" : name)).string();
  }
  auto content = ReadSmallFile(path);
  Result<FunctionSpec> spec =
      content.ok() ? ParseFunctionFile(**content) : Result<FunctionSpec>(content.error());
  if (!spec.ok()) {
    Log(kProgram, "load failed: " + spec.error().Text());
    co_await http::WriteError(w, 500,
                              fmt::format("cannot load function from {}: {}", filepath, spec.error()));
    co_return;
  }
  {
    // Check and store happen under one lock, so of two simultaneous loads exactly one wins. The
    // loser is marked by turning spec into an error, and the reply is sent after the lock is
    // released, because a coroutine must not suspend while holding a std::mutex.
    std::lock_guard lock(mu_);
    if (!loaded_)
      loaded_ = std::make_shared<const Loaded>(Loaded{name, std::move(*spec)});
    else
      spec = New("already specialized");
  }
  if (!spec.ok()) {
    co_await http::WriteError(w, 409, "already specialized");
    co_return;
  }
  Log(kProgram, "loaded function from " + filepath);
  co_await w.Write("");
}

asio::awaitable<void> Runtime::Websocket(http::ResponseWriter& w, http::Request& req) {
  std::string key(req.headers.Get("Sec-WebSocket-Key"));
  if (!http::EqualFold(req.headers.Get("Upgrade"), "websocket") ||
      !http::HeaderHasToken(req.headers.Get("Connection"), "upgrade") || key.empty()) {
    co_await http::WriteError(w, 400, "websocket upgrade expected");
    co_return;
  }
  w.Header().Set("Upgrade", "websocket");
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Sec-WebSocket-Accept", WebsocketAccept(key));
  w.WriteHeader(101);
  // The 101 answer has to be sent before the takeover, since afterwards the connection carries raw
  // frames.
  if (Error e = co_await w.Flush()) co_return;
  auto hijacked = co_await w.Hijack();
  if (!hijacked.ok()) co_return;
  http::RawConn& conn = *hijacked->conn;
  // Counted once the takeover has succeeded; the loop below leaves through break, so
  // ConnectionClosed balances it.
  ConnectionOpened();
  FrameReader reader(conn, std::move(hijacked->buffered));
  while (true) {
    auto frame = co_await reader.Next();
    if (!frame) break;
    // The first two payload bytes are the close status code; an empty payload gives an empty
    // reply.
    if (frame->opcode == 0x8) {  // close: answer it and end
      (void)co_await conn.Write(EncodeFrame(true, 0x8, frame->payload.substr(0, 2)));
      break;
    }
    std::string out;
    if (frame->opcode == 0x9) {
      out = EncodeFrame(true, 0xA, frame->payload);
    } else if (frame->opcode <= 0x2) {  // continuation, text, binary: echoed as they came
      // Keeping the fin flag and opcode echoes a fragmented message fragment by fragment, without
      // assembling it.
      out = EncodeFrame(frame->fin, frame->opcode, frame->payload);
    } else {
      continue;
    }
    if (Error e = co_await conn.Write(out)) break;
  }
  conn.Close();
  ConnectionClosed();
}

// Takes the function as a shared pointer by value, which keeps the spec reference valid across
// every suspension. The sleep and the configured headers come before the switch, so they apply to
// all actions, including the websocket handshake.
asio::awaitable<void> Runtime::Call(http::ResponseWriter& w, http::Request& req,
                                    std::shared_ptr<const Loaded> fn) {
  const FunctionSpec& spec = fn->spec;
  if (spec.sleep.count() > 0) {
    if (Error e = co_await SleepFor(req.ctx, spec.sleep)) co_return;
  }
  for (const auto& [name, value] : spec.headers) w.Header().Add(name, value);
  switch (spec.action) {
    case FunctionAction::kWebsocket:
      co_await Websocket(w, req);
      co_return;
    case FunctionAction::kFail:
      co_await http::WriteError(w, spec.status, spec.body);
      co_return;
    case FunctionAction::kStream:
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      for (int i = 0; i < spec.chunks; ++i) {
        // Pauses fall between chunks: 3 chunks with a 1s interval leave at about 0s, 1s and 2s.
        // Zero chunks write nothing.
        if (i > 0 && spec.interval.count() > 0) {
          if (Error e = co_await SleepFor(req.ctx, spec.interval)) co_return;
        }
        if (Error e = co_await w.Write(fmt::format("{} {}\n", spec.body, i))) co_return;
        if (Error e = co_await w.Flush()) co_return;
      }
      co_return;
    case FunctionAction::kEcho: {
      auto body = co_await req.body.ReadAll(kMaxMessage);
      if (!body.ok()) {
        co_await http::WriteError(w, 413, body.error().Text());
        co_return;
      }
      json headers = json::object();
      for (const auto& f : req.headers) {
        // For a repeated header the first value is kept.
        if (!headers.contains(f.name)) headers[f.name] = f.value;
      }
      json answer = {{"function", fn->name},   {"method", req.method}, {"path", req.path},
                     {"query", req.raw_query}, {"headers", headers},   {"body", *body}};
      w.Header().Set("Content-Type", "application/json");
      // The replace handler substitutes bytes that are not valid UTF-8; the default would throw on
      // a binary body.
      co_await w.Write(answer.dump(-1, ' ', false, json::error_handler_t::replace));
      co_return;
    }
  }
}

http::Handler Runtime::Handler() {
  // The handler owns a reference to the Runtime, which must therefore already be managed by a
  // shared_ptr.
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    // Other methods on this path fall through to the loaded function.
    if (req.path == "/healthz" && req.method == "GET") {
      co_await w.Write("");
      co_return;
    }
    if (req.path == "/specialize" || req.path == "/v2/specialize") {
      if (req.method != "POST") {
        co_await http::WriteError(w, 405, "method not allowed");
        co_return;
      }
      co_await self->LoadHandler(w, req);
      co_return;
    }
    std::shared_ptr<const Loaded> fn;
    {
      // Copies the pointer under the lock and releases it before the call, which may suspend for
      // long.
      std::lock_guard lock(self->mu_);
      fn = self->loaded_;
    }
    if (!fn) {
      co_await http::WriteError(w, 503, "not specialized");
      co_return;
    }
    co_await self->Call(w, req, fn);
  };
}

int RuntimeMain(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv, {"listen", "code-path", "kubeconfig", "inactive-after"}, {});
  if (!flags.ok()) {
    Log(kProgram, flags.error().Text());
    return 2;
  }
  RuntimeOptions options;
  options.code_path = flags->Get("code-path", options.code_path);
  options.pod_name = Env("KUBESIM_POD_NAME", Env("POD_NAME"));
  options.pod_namespace = Env("KUBESIM_POD_NAMESPACE", Env("POD_NAMESPACE", "default"));
  Result<Duration> inactive_after = flags->GetDuration("inactive-after", options.inactive_after);
  if (!inactive_after.ok()) {
    Log(kProgram, inactive_after.error().Text());
    return 2;
  }
  options.inactive_after = *inactive_after;
  IoPool pool(IoPool::Options{.io_threads = 2});
  auto executor = pool.io_context().get_executor();
  // Without a usable client options.kube stays null, and RecordEvent then stops after logging.
  if (auto cfg = ClusterConfig(*flags); cfg.ok()) {
    auto kube = kube::RestClient::Make(executor, *cfg);
    if (kube.ok()) options.kube = *kube;
  } else {
    Log(kProgram, "no cluster access, connection events are only logged: " + cfg.error().Text());
  }
  auto runtime = std::make_shared<Runtime>(executor, std::move(options));
  return Serve(pool, kProgram, ListenAddress(*flags, 8888), runtime->Handler());
}

}  // namespace quarvel::tools::standin

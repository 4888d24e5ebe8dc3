#include "lib/otel/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/otel/internal.h"

namespace quarvel::otel {

namespace {

// Ids are checked and made several times per span (the parent's validity, the sampler's, each new id): whole
// words rather than byte loops, which the compiler left as loops.
void PutBigEndian(uint64_t v, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof(v));
}

uint64_t GetBigEndian(const uint8_t* in) {
  uint64_t v;
  std::memcpy(&v, in, sizeof(v));
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  static_assert(N % sizeof(uint64_t) == 0);
  uint64_t any = 0;
  for (size_t i = 0; i < N; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof(word));
    any |= word;
  }
  return any != 0;
}

// Bumped in a forked child so that its threads do not repeat the parent's sequence.
std::atomic<uint64_t> fork_generation{0};

void OnForkChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, 256 bits of state, good statistical quality.
class Generator {
 public:
  uint64_t Next() {
    uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (!seeded_ || generation != generation_) Seed(generation);
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  // Once per thread (and after a fork): kept out of line so that Next stays a few instructions.
  [[gnu::noinline, gnu::cold]] void Seed(uint64_t generation) {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, OnForkChild); });
    uint64_t seed[4] = {};
    ssize_t got = getrandom(seed, sizeof(seed), 0);
    if (got != static_cast<ssize_t>(sizeof(seed))) {
      // No kernel randomness (very old kernel or seccomp): mix what differs between threads and runs.
      uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                     reinterpret_cast<uintptr_t>(this);
      for (uint64_t& word : seed) word ^= SplitMix64(mix);
    }
    // SplitMix expansion makes an all-zero state impossible in practice.
    uint64_t mix = seed[0] ^ seed[1] ^ seed[2] ^ seed[3];
    for (int i = 0; i < 4; ++i) s_[i] = seed[i] ^ SplitMix64(mix);
    seeded_ = true;
    generation_ = generation;
  }

  uint64_t s_[4] = {};
  bool seeded_ = false;
  uint64_t generation_ = 0;
};

thread_local Generator generator;

uint64_t NonZeroRandom() {
  uint64_t v;
  do {
    v = generator.Next();
  } while (v == 0);
  return v;
}

}  // namespace

TraceId TraceId::FromHalves(uint64_t high, uint64_t low) {
  std::array<uint8_t, kSize> bytes;
  PutBigEndian(high, bytes.data());
  PutBigEndian(low, bytes.data() + 8);
  return TraceId(bytes);
}

std::optional<TraceId> TraceId::FromHex(std::string_view hex) {
  std::array<uint8_t, kSize> bytes;
  if (!internal::DecodeLowerHex(hex, bytes.data(), kSize)) return std::nullopt;
  return TraceId(bytes);
}

std::string TraceId::Hex() const {
  std::string out(2 * kSize, '0');
  internal::EncodeLowerHex(bytes_.data(), kSize, out.data());
  return out;
}

bool TraceId::IsValid() const { return AnyNonZero(bytes_); }
uint64_t TraceId::high() const { return GetBigEndian(bytes_.data()); }
uint64_t TraceId::low() const { return GetBigEndian(bytes_.data() + 8); }

SpanId SpanId::FromUint64(uint64_t value) {
  std::array<uint8_t, kSize> bytes;
  PutBigEndian(value, bytes.data());
  return SpanId(bytes);
}

std::optional<SpanId> SpanId::FromHex(std::string_view hex) {
  std::array<uint8_t, kSize> bytes;
  if (!internal::DecodeLowerHex(hex, bytes.data(), kSize)) return std::nullopt;
  return SpanId(bytes);
}

std::string SpanId::Hex() const {
  std::string out(2 * kSize, '0');
  internal::EncodeLowerHex(bytes_.data(), kSize, out.data());
  return out;
}

bool SpanId::IsValid() const { return AnyNonZero(bytes_); }
uint64_t SpanId::value() const { return GetBigEndian(bytes_.data()); }

TraceId NewTraceId() { return TraceId::FromHalves(generator.Next(), NonZeroRandom()); }

SpanId NewSpanId() { return SpanId::FromUint64(NonZeroRandom()); }

}  // namespace quarvel::otel

// Keyed SipHash (Aumasson and Bernstein), the hash of every table of the store: ids come from
// outside services, and a keyed hash keeps whoever picks them from piling them into one bucket.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace service::db {

// The 128-bit key: k0 holds key bytes 0..7 and k1 bytes 8..15, each read little-endian.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// Draws a fresh key from `source`; every table of every store gets its own.
SipKey draw_sip_key(std::random_device& source);

namespace detail {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le64(const char* bytes) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = std::byteswap(word);
  }
  return word;
}

}  // namespace detail

// SipHash-c-d of `message` under `key`, as the algorithm's authors define it: the 64-bit result
// whose little-endian bytes are the reference outputs.
template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(SipKey key, std::string_view message) noexcept {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  const auto compress = [&](std::uint64_t word) {
    v3 ^= word;
    for (int round = 0; round < CompressionRounds; ++round) {
      detail::sip_round(v0, v1, v2, v3);
    }
    v0 ^= word;
  };

  const char* cursor = message.data();
  const std::size_t whole_words = message.size() / 8;
  for (std::size_t i = 0; i < whole_words; ++i, cursor += 8) {
    compress(detail::load_le64(cursor));
  }
  std::uint64_t last = static_cast<std::uint64_t>(message.size()) << 56;
  const std::size_t tail = message.size() % 8;
  for (std::size_t i = 0; i < tail; ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(cursor[i])) << (8 * i);
  }
  compress(last);

  v2 ^= 0xff;
  for (int round = 0; round < FinalizationRounds; ++round) {
    detail::sip_round(v0, v1, v2, v3);
  }
  return v0 ^ v1 ^ v2 ^ v3;
}

// The reference variant, the one the published test vectors cover.
inline std::uint64_t siphash24(SipKey key, std::string_view message) noexcept {
  return siphash<2, 4>(key, message);
}

// The variant the tables use: the same construction with fewer rounds, still keyed against
// flooding and about twice as fast on short ids.
inline std::uint64_t siphash13(SipKey key, std::string_view message) noexcept {
  return siphash<1, 3>(key, message);
}

// A hash functor for text-keyed containers, with heterogeneous lookup by std::string_view.
class KeyedHash {
 public:
  using is_transparent = void;

  explicit KeyedHash(SipKey key) noexcept : key_(key) {}

  std::uint64_t operator()(std::string_view text) const noexcept { return siphash13(key_, text); }

 private:
  SipKey key_;
};

}  // namespace service::db

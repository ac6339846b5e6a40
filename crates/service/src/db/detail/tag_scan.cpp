// The scan of a column of 16-bit link tags for the tags of a small set, in vector registers: each
// wanted tag is compared with 32 tags at a time, and 32 tags that match none cost one branch.
#include <cstring>
#include <span>
#include <vector>

#include "db/detail/table.hpp"

namespace service::db::detail {
namespace {

// Tags in one vector register (GCC's and Clang's vector extension): 8 tags in an SSE2 or NEON
// register, 16 in an AVX2 one. A block of four registers is written out by hand: GCC splits
// wider vector values into scalar compares.
using Vector128 = std::uint16_t __attribute__((vector_size(16)));
using Vector256 = std::uint16_t __attribute__((vector_size(32)));

template <typename Vector>
[[gnu::always_inline]] inline void scan(std::span<const std::uint16_t> tags,
                                        std::span<const std::uint16_t> wanted,
                                        std::vector<std::uint32_t>& positions) {
  constexpr std::size_t kBytes = sizeof(Vector);
  constexpr std::size_t kLanes = kBytes / sizeof(std::uint16_t);
  constexpr std::size_t kBlock = 4 * kLanes;
  const std::size_t count = tags.size();
  std::size_t base = 0;
  for (; base + kBlock <= count; base += kBlock) {
    Vector t0;
    Vector t1;
    Vector t2;
    Vector t3;
    std::memcpy(&t0, tags.data() + base, kBytes);
    std::memcpy(&t1, tags.data() + base + kLanes, kBytes);
    std::memcpy(&t2, tags.data() + base + 2 * kLanes, kBytes);
    std::memcpy(&t3, tags.data() + base + 3 * kLanes, kBytes);
    Vector h0 = {};
    Vector h1 = {};
    Vector h2 = {};
    Vector h3 = {};
    for (const std::uint16_t tag : wanted) {
      const Vector broadcast = Vector{} + tag;
      h0 |= reinterpret_cast<Vector>(t0 == broadcast);  // all ones where equal
      h1 |= reinterpret_cast<Vector>(t1 == broadcast);
      h2 |= reinterpret_cast<Vector>(t2 == broadcast);
      h3 |= reinterpret_cast<Vector>(t3 == broadcast);
    }
    const Vector any = h0 | h1 | h2 | h3;
    std::uint64_t words[kBytes / sizeof(std::uint64_t)];
    std::memcpy(words, &any, kBytes);
    std::uint64_t some = 0;
    for (const std::uint64_t word : words) {
      some |= word;
    }
    if (some == 0) {
      continue;
    }
    const Vector hits[] = {h0, h1, h2, h3};
    for (std::size_t lane = 0; lane < kBlock; ++lane) {
      if (hits[lane / kLanes][lane % kLanes] != 0) {
        positions.push_back(static_cast<std::uint32_t>(base + lane));
      }
    }
  }
  for (; base < count; ++base) {
    for (const std::uint16_t tag : wanted) {
      if (tags[base] == tag) {
        positions.push_back(static_cast<std::uint32_t>(base));
        break;
      }
    }
  }
}

#if defined(__x86_64__)
// The same loop in 256-bit registers, chosen at run time on machines with AVX2: half the
// instructions per tag (measured at 10^6 items: see the README's benchmark).
[[gnu::target("avx2")]] void scan_avx2(std::span<const std::uint16_t> tags,
                                       std::span<const std::uint16_t> wanted,
                                       std::vector<std::uint32_t>& positions) {
  scan<Vector256>(tags, wanted, positions);
}
#endif

}  // namespace

void find_tag_matches_in_128_bits(std::span<const std::uint16_t> tags,
                                  std::span<const std::uint16_t> wanted,
                                  std::vector<std::uint32_t>& positions) {
  scan<Vector128>(tags, wanted, positions);
}

void find_tag_matches(std::span<const std::uint16_t> tags, std::span<const std::uint16_t> wanted,
                      std::vector<std::uint32_t>& positions) {
#if defined(__x86_64__)
  static const bool has_avx2 = static_cast<bool>(__builtin_cpu_supports("avx2"));
  if (has_avx2) {
    scan_avx2(tags, wanted, positions);
    return;
  }
#endif
  find_tag_matches_in_128_bits(tags, wanted, positions);
}

}  // namespace service::db::detail

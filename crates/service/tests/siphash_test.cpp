// The keyed hash reproduces the published SipHash-2-4 reference outputs.
#include "db/detail/siphash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace service::db {
namespace {

// Feeds siphash24 growing prefixes of one 64-byte message and compares each result with a line of
// the vector file. The tests after it check that KeyedHash follows its key and that two keys drawn
// from std::random_device differ.
TEST(SipHash, ReproducesAllSixtyFourReferenceOutputs) {
  std::ifstream vectors(SIPHASH_VECTORS_PATH);
  ASSERT_TRUE(vectors) << "cannot open " << SIPHASH_VECTORS_PATH;
  // Read as little-endian halves, the key is the bytes 00 to 0f: k0 has 00 lowest and k1 has 0f
  // highest.
  const SipKey key{.k0 = 0x0706050403020100ULL, .k1 = 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int byte = 0; byte < 64; ++byte) {
    message.push_back(static_cast<char>(byte));
  }

  int checked = 0;
  std::string line;
  while (std::getline(vectors, line)) {
    if (line.empty() || line.starts_with('#') || line.starts_with("LENGTH")) {
      continue;
    }
    std::istringstream fields(line);
    std::size_t length = 0;
    std::string output_bytes;
    std::string output_hex;
    ASSERT_TRUE(fields >> length >> output_bytes >> output_hex) << line;
    SCOPED_TRACE("length " + std::to_string(length));
    ASSERT_LT(length, message.size());
    EXPECT_EQ(siphash24(key, std::string_view(message).substr(0, length)),
              std::stoull(output_hex, nullptr, 16));
    ++checked;
  }
  // Without this count an empty or shortened vector file would pass, since the loop would compare
  // too little or nothing.
  EXPECT_EQ(checked, 64);
}

TEST(SipHash, DependsOnTheKey) {
  const KeyedHash first(SipKey{.k0 = 1, .k1 = 2});
  const KeyedHash second(SipKey{.k0 = 1, .k1 = 3});
  EXPECT_NE(first("uuid-item-1"), second("uuid-item-1"));
  EXPECT_EQ(first("uuid-item-1"), first(std::string("uuid-item-1")));
}

TEST(SipHash, DrawnKeysDiffer) {
  std::random_device source;
  const SipKey a = draw_sip_key(source);
  const SipKey b = draw_sip_key(source);
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
}  // namespace service::db

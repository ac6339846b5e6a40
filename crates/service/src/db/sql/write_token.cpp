// Write tokens from the system's randomness.
#include "db/sql/write_token.hpp"

#include <cstdint>
#include <random>

namespace service::db::sql {

ResolvedWrites& resolved_writes() noexcept {
  static ResolvedWrites tally;
  return tally;
}

std::string new_write_token() {
  // One source per thread: std::random_device is not safe to share between threads, and opening
  // it on every write would cost a system call more.
  thread_local std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int digit = 0; digit < 8; ++digit) {
      token += kDigits[bits & 0xFU];
      bits >>= 4U;
    }
  }
  return token;
}

}  // namespace service::db::sql

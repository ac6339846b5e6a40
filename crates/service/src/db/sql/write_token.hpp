// The token that names one write among all writes to a database, for finding out after a lost
// answer whether that write was committed, and the tally of the writes so resolved.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace service::db::sql {

// 128 random bits from the system's source of randomness, as 32 lowercase hex digits (a UUID's
// text as PostgreSQL reads it). Never the same twice in practice: two writes share a token with
// a chance of about n^2 / 2^129 among n writes. Throws std::runtime_error (from
// std::random_device) when the system gives no randomness.
std::string new_write_token();

// The writes whose commit's answer was lost that this process has resolved: found committed, or
// found not committed and applied again. For tests and figures.
struct ResolvedWrites {
  std::atomic<std::uint64_t> found_applied{0};
  std::atomic<std::uint64_t> applied_again{0};
};
ResolvedWrites& resolved_writes() noexcept;

}  // namespace service::db::sql

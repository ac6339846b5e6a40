// The result of every versioned upsert.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <variant>

namespace service::db {

// The record was stored and now carries `new_version`.
struct Updated {
  std::int64_t new_version = 0;

  friend bool operator==(const Updated&, const Updated&) = default;
};

// Nothing was stored: the caller named version `expected`, but the store holds `actual`.
struct Conflict {
  std::int64_t expected = 0;
  std::int64_t actual = 0;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// Updated or Conflict. It is a std::variant, so std::get_if, std::holds_alternative and std::visit
// work on it; it is a type of its own so that it prints as "Updated { new_version: 1 }".
struct UpsertOutcome : std::variant<Updated, Conflict> {
  using std::variant<Updated, Conflict>::variant;
  UpsertOutcome() = delete;

  friend bool operator==(const UpsertOutcome&, const UpsertOutcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Updated& updated);
std::ostream& operator<<(std::ostream& out, const Conflict& conflict);
std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome);

namespace detail {

// The version an accepted replacement of a record stored at `stored` gets: `stored` + 1.
// Throws std::overflow_error, and so changes nothing, when `stored` is the largest version.
inline std::int64_t next_version(std::int64_t stored) {
  if (stored == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error("record version would pass the largest signed 64-bit value");
  }
  return stored + 1;
}

}  // namespace detail

}  // namespace service::db

// The result of every versioned upsert.
#pragma once

#include <cstdint>
#include <ostream>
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

}  // namespace service::db

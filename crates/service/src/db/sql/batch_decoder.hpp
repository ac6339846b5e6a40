// Internal to the stores: the one decoder of a Batch's entries (LevelDB's WriteBatch::Handler),
// so that a store says what each kind of entry does once and never visits the entries itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/batch.hpp"
#include "db/records.hpp"

namespace service::db::sql {

// The record's own id: the key of its table.
inline std::string_view id_of(const Recipient& record) { return record.recipient_id; }
inline std::string_view id_of(const Package& record) { return record.package_id; }
inline std::string_view id_of(const Item& record) { return record.item_id; }

// What a store does with each kind of entry. Every call returns the same type.
template <typename Handler>
concept BatchHandler = requires(Handler& handler, const Recipient& recipient,
                                const Package& package, const Item& item,
                                std::int64_t expected_version, std::string_view item_id) {
  handler.upsert(recipient, expected_version);
  handler.upsert(package, expected_version);
  handler.upsert(item, expected_version);
  handler.deactivate(item_id);
};

// Calls handler.upsert(record, expected_version) for the upsert entry at `position` of `batch`,
// handler.deactivate(item_id) for a deactivation, and returns what it returned.
template <BatchHandler Handler>
decltype(auto) decode(const Batch& batch, std::size_t position, Handler&& handler) {
  return batch.visit(position, [&handler](const auto& write) -> decltype(auto) {
    if constexpr (requires { write.record; }) {
      return handler.upsert(write.record, write.expected_version);
    } else {
      return handler.deactivate(std::string_view(write.item_id));
    }
  });
}

}  // namespace service::db::sql

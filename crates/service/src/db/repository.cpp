// The store's operations: the versioned upserts, deactivation, and the copying reads.
#include "db/repository.hpp"

#include <algorithm>
#include <utility>

namespace service::db {

std::ostream& operator<<(std::ostream& out, const Updated& updated) {
  return out << "Updated { new_version: " << updated.new_version << " }";
}

std::ostream& operator<<(std::ostream& out, const Conflict& conflict) {
  return out << "Conflict { expected: " << conflict.expected << ", actual: " << conflict.actual
             << " }";
}

std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome) {
  std::visit([&out](const auto& variant) { out << variant; }, outcome);
  return out;
}

Repository::Repository() : Repository(std::random_device{}) {}

Repository::Repository(std::random_device&& key_source)
    : recipients_(draw_sip_key(key_source)),
      packages_(draw_sip_key(key_source)),
      items_(draw_sip_key(key_source)),
      side_entries_(0, KeyedHash(draw_sip_key(key_source))) {}

UpsertOutcome Repository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  return recipients_.upsert(std::move(record), expected_version);
}

UpsertOutcome Repository::upsert_package(Package record, std::int64_t expected_version) {
  return packages_.upsert(std::move(record), expected_version, [this](const Package& package) {
    return recipients_.hash(package.recipient_id);
  });
}

UpsertOutcome Repository::upsert_item(Item record, std::int64_t expected_version) {
  return items_.upsert(std::move(record), expected_version,
                       [this](const Item& item) { return packages_.hash(item.package_id); });
}

bool Repository::deactivate_item(std::string_view item_id) {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return false;
  }
  items_.at(position).is_active = false;
  return true;
}

std::optional<Item> Repository::load_item(std::string_view item_id) const {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return std::nullopt;
  }
  return items_.at(position);
}

std::vector<Item> Repository::load_all_active_items() const {
  // Counting first costs one pass over the flags and saves every reallocation of the result.
  std::size_t active_count = 0;
  for (std::size_t position = 0; position < items_.size(); ++position) {
    active_count += items_.at(position).is_active ? 1 : 0;
  }
  std::vector<Item> active;
  active.reserve(active_count);
  for (std::size_t position = 0; position < items_.size(); ++position) {
    if (const Item& item = items_.at(position); item.is_active) {
      active.push_back(item);
    }
  }
  return active;
}

namespace {

// An entry of the aggregate's package id list: a view of a package copy's id and its hash under
// the packages table.
struct PackageKey {
  std::uint64_t hash;
  std::string_view id;
};

// A 64-bit summary of a set of hashes: a hash whose bit is clear is certainly not in the set.
std::uint64_t filter_bit(std::uint64_t hash) { return std::uint64_t{1} << (hash & 63); }

}  // namespace

std::optional<RecipientAggregate> Repository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  const std::uint64_t recipient_hash = recipients_.hash(recipient_id);
  const std::size_t recipient_position = recipients_.find(recipient_id, recipient_hash);
  if (recipient_position == recipients_.size()) {
    return std::nullopt;
  }
  RecipientAggregate aggregate{
      .recipient = recipients_.at(recipient_position), .packages = {}, .items = {}};

  const std::vector<std::uint64_t>& recipient_hashes = packages_.link_hashes();
  for (std::size_t position = 0; position < recipient_hashes.size(); ++position) {
    if (recipient_hashes[position] == recipient_hash &&
        packages_.at(position).recipient_id == recipient_id) {
      aggregate.packages.push_back(packages_.at(position));
    }
  }

  // Views into the package copies: built only now that the package list no longer grows.
  std::vector<PackageKey> package_ids;
  package_ids.reserve(aggregate.packages.size());
  std::uint64_t package_filter = 0;
  for (const Package& package : aggregate.packages) {
    const std::uint64_t hash = packages_.hash(package.package_id);
    package_ids.push_back(PackageKey{.hash = hash, .id = package.package_id});
    package_filter |= filter_bit(hash);
  }

  // Hashes are compared before bytes; the filter only skips items whose hash matches no entry.
  const std::vector<std::uint64_t>& package_hashes = items_.link_hashes();
  for (std::size_t position = 0; position < package_hashes.size(); ++position) {
    const std::uint64_t hash = package_hashes[position];
    if ((package_filter & filter_bit(hash)) == 0) {
      continue;
    }
    const Item& item = items_.at(position);
    const bool in_packages = std::ranges::any_of(package_ids, [&](const PackageKey& key) {
      return key.hash == hash && key.id == item.package_id;
    });
    if (in_packages && item.is_active) {
      aggregate.items.push_back(item);
    }
  }
  return aggregate;
}

}  // namespace service::db

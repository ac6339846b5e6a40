// The store's operations: the versioned upserts, deactivation, and the copying reads.
#include "db/repository.hpp"

#include <algorithm>
#include <utility>

namespace service::db {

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
  items_.set_flag(position, false);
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
  // The dense flag column decides, a byte per item; only the items copied are touched. Counting
  // first saves every reallocation of the result.
  const std::vector<std::uint8_t>& active_flags = items_.flags();
  std::size_t active_count = 0;
  for (const std::uint8_t flag : active_flags) {
    active_count += flag;
  }
  std::vector<Item> active;
  active.reserve(active_count);
  for (std::size_t position = 0; position < active_flags.size(); ++position) {
    if (active_flags[position] != 0) {
      active.push_back(items_.at(position));
    }
  }
  return active;
}

std::optional<RecipientAggregate> Repository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  const std::uint64_t recipient_hash = recipients_.hash(recipient_id);
  const std::size_t recipient_position = recipients_.find(recipient_id, recipient_hash);
  if (recipient_position == recipients_.size()) {
    return std::nullopt;
  }
  RecipientAggregate aggregate{
      .recipient = recipients_.at(recipient_position), .packages = {}, .items = {}};

  // Both scans read the 2-byte link tags; a tag that matches is settled by the bytes (about one
  // item in 6,500 matches a recipient's ten package tags by chance).
  const std::uint16_t recipient_tag[] = {detail::link_tag(recipient_hash)};
  std::vector<std::uint32_t> selected;
  detail::find_tag_matches(packages_.link_tags(), recipient_tag, selected);
  for (const std::uint32_t position : selected) {
    if (packages_.at(position).recipient_id == recipient_id) {
      aggregate.packages.push_back(packages_.at(position));
    }
  }

  std::vector<std::uint16_t> package_tags;
  package_tags.reserve(aggregate.packages.size());
  for (const Package& package : aggregate.packages) {
    package_tags.push_back(detail::link_tag(packages_.hash(package.package_id)));
  }

  const std::vector<std::uint8_t>& active_flags = items_.flags();
  selected.clear();
  detail::find_tag_matches(items_.link_tags(), package_tags, selected);
  for (const std::uint32_t position : selected) {
    if (active_flags[position] == 0) {
      continue;
    }
    const Item& item = items_.at(position);
    const bool in_packages = std::ranges::any_of(
        aggregate.packages,
        [&item](const Package& package) { return package.package_id == item.package_id; });
    if (in_packages) {
      aggregate.items.push_back(item);
    }
  }
  return aggregate;
}

}  // namespace service::db

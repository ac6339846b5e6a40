// The benchmark's record builders and its fixed random order, compiled once for every store type
// the benchmark's templates are instantiated for.
#include "workload.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <random>

namespace service::bench {

// The offset keeps the ids equally long, at seven digits for any i below 9000000: item 42 is
// "uuid-item-1000042".
std::string Workload::item_id(std::size_t i) { return "uuid-item-" + std::to_string(1000000 + i); }

std::string Workload::package_id(std::size_t j) {
  return "uuid-package-" + std::to_string(1000000 + j);
}

std::string Workload::recipient_id(std::size_t k) {
  return "uuid-recipient-" + std::to_string(1000000 + k);
}

// shopify_customer_id stays unset, and unresolved_fields names it accordingly.
Recipient Workload::recipient(std::size_t k) const {
  Recipient recipient;
  recipient.recipient_id = recipient_id(k);
  recipient.github_item_id = "gh-item-" + std::to_string(k);
  recipient.discord_username = "demo_user";
  recipient.discord_user_id = std::to_string(123456789 + k);
  recipient.unresolved_fields = {"shopify_customer_id"};
  return recipient;
}

// With 1000 items there are 100 packages and 10 recipients, so package 57 goes to recipient 7.
Package Workload::package(std::size_t j) const {
  Package package;
  package.package_id = package_id(j);
  package.recipient_id = recipient_id(j % recipients());
  package.shipment_status = "Not Shipped";
  package.latest_note = "Initial package";
  return package;
}

Item Workload::item(std::size_t i) const {
  Item item;
  item.item_id = item_id(i);
  item.package_id = package_id(i % packages());
  item.display_name = "Prototype Headset";
  if (i % 4 == 0) {
    item.shopify_product_id =
        db::Mapped{.product_id = "gid://shopify/Product/" + std::to_string(i)};
  }
  // Must agree with inactive_item_ids(), which picks the odd items. When the number of packages is
  // even, i and i % packages() are both even or both odd, so active items land only in even
  // packages.
  item.is_active = i % 2 == 0;
  return item;
}

// Owners come first, so a record never names a recipient or package that the sink has not yet
// received.
void Workload::fill(RecordSink& sink) const {
  for (std::size_t k = 0; k < recipients(); ++k) {
    sink.upsert(recipient(k));
  }
  for (std::size_t j = 0; j < packages(); ++j) {
    sink.upsert(package(j));
  }
  for (std::size_t i = 0; i < items; ++i) {
    sink.upsert(item(i));
  }
}

std::vector<std::size_t> shuffled(std::size_t count, std::uint64_t seed) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

db::Batch replacement_batch(const Workload& workload, std::span<const std::size_t> order,
                            Cursor& cursor, std::span<std::size_t> written,
                            std::span<const std::int64_t> versions) {
  db::Batch batch;
  batch.reserve(written.size());
  // i refers to the caller's slot, so the assignment below fills written. versions is indexed by
  // item number, not by position in order. The batch must not be longer than the cursor's cycle,
  // or an item would appear twice with the same expected version.
  for (std::size_t& i : written) {
    i = order[cursor.advance()];
    batch.upsert_item(workload.item(i), versions[i]);
  }
  return batch;
}

bool follow_batch(const db::BatchOutcome& outcome, std::span<const std::size_t> written,
                  std::span<std::int64_t> versions) {
  const auto* applied = std::get_if<db::BatchApplied>(&outcome);
  if (applied == nullptr) {
    return false;
  }
  for (std::size_t entry = 0; entry < written.size(); ++entry) {
    // Results are in the order of the batch's entries. std::get throws if an entry is not Updated,
    // so this suits batches of upserts only.
    versions[written[entry]] = std::get<db::Updated>(applied->results[entry]).new_version;
  }
  return true;
}

const std::vector<std::string>& shuffled_item_ids(std::size_t items) {
  static std::mutex making;
  static std::map<std::size_t, std::vector<std::string>> cache;
  const std::scoped_lock lock(making);
  // The returned reference outlives the lock: std::map does not move its values when other sizes
  // are added, and a filled list is not changed again.
  std::vector<std::string>& ids = cache[items];
  if (ids.empty()) {
    for (const std::size_t i : shuffled(items)) {
      ids.push_back(Workload::item_id(i));
    }
  }
  return ids;
}

std::vector<std::string> inactive_item_ids(std::size_t items) {
  std::vector<std::string> ids;
  for (const std::size_t i : shuffled(items)) {
    if (i % 2 == 1) {
      ids.push_back(Workload::item_id(i));
    }
  }
  return ids;
}

std::vector<std::string> shuffled_recipient_ids(const Workload& workload) {
  std::vector<std::string> ids;
  for (const std::size_t k : shuffled(workload.recipients())) {
    ids.push_back(Workload::recipient_id(k));
  }
  return ids;
}

std::vector<std::size_t> shuffled_range(std::size_t count, std::size_t parts, std::size_t part) {
  std::vector<std::size_t> own;
  for (const std::size_t i : shuffled(count)) {
    // For count 10 and parts 4, the parts get 0-2, 3-4, 5-7 and 8-9, so each item falls in exactly
    // one. A count of 0 never reaches the division.
    if (i * parts / count == part) {
      own.push_back(i);
    }
  }
  return own;
}

}  // namespace service::bench

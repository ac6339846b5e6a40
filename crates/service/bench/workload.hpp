// The benchmark's workload: records with ids of realistic length, a tenth as many packages as
// items and a hundredth as many recipients, every other item active. Every store under test is
// filled with exactly the same records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "db/repository.hpp"

namespace service::bench {

using db::Item;
using db::Package;
using db::Recipient;

struct Workload {
  std::size_t items;

  std::size_t packages() const { return std::max<std::size_t>(1, items / 10); }
  std::size_t recipients() const { return std::max<std::size_t>(1, items / 100); }
  std::size_t records() const { return items + packages() + recipients(); }

  static std::string item_id(std::size_t i) { return "uuid-item-" + std::to_string(1000000 + i); }
  static std::string package_id(std::size_t j) {
    return "uuid-package-" + std::to_string(1000000 + j);
  }
  static std::string recipient_id(std::size_t k) {
    return "uuid-recipient-" + std::to_string(1000000 + k);
  }

  Recipient recipient(std::size_t k) const {
    Recipient recipient;
    recipient.recipient_id = recipient_id(k);
    recipient.github_item_id = "gh-item-" + std::to_string(k);
    recipient.discord_username = "demo_user";
    recipient.discord_user_id = std::to_string(123456789 + k);
    recipient.unresolved_fields = {"shopify_customer_id"};
    return recipient;
  }

  // Packages are spread over the recipients round-robin.
  Package package(std::size_t j) const {
    Package package;
    package.package_id = package_id(j);
    package.recipient_id = recipient_id(j % recipients());
    package.shipment_status = "Not Shipped";
    package.latest_note = "Initial package";
    return package;
  }

  // Items are spread over the packages round-robin; even items are active, every fourth is mapped.
  Item item(std::size_t i) const {
    Item item;
    item.item_id = item_id(i);
    item.package_id = package_id(i % packages());
    item.display_name = "Prototype Headset";
    if (i % 4 == 0) {
      item.shopify_product_id =
          db::Mapped{.product_id = "gid://shopify/Product/" + std::to_string(i)};
    }
    item.is_active = i % 2 == 0;
    return item;
  }

  // Fills `store` with every record: recipients, then packages, then items.
  template <typename Store>
  void fill_by_upserts(Store& store) const {
    for (std::size_t k = 0; k < recipients(); ++k) {
      store.upsert_recipient(recipient(k), 0);
    }
    for (std::size_t j = 0; j < packages(); ++j) {
      store.upsert_package(package(j), 0);
    }
    for (std::size_t i = 0; i < items; ++i) {
      store.upsert_item(item(i), 0);
    }
  }
};

// 0 .. count-1 in a fixed pseudo-random order, so that point operations hit the store at random.
inline std::vector<std::size_t> shuffled(std::size_t count, std::uint64_t seed = 42) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

}  // namespace service::bench

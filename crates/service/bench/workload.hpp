// The benchmark's workload: records with ids of realistic length, a tenth as many packages as
// items and a hundredth as many recipients, every other item active. Every store under test is
// filled with exactly the same records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/repository.hpp"

namespace service::bench {

using db::Item;
using db::Package;
using db::Recipient;

// The builders are defined out of line (workload.cpp): the benchmark's templates call them for
// every store type, and the static analyser would otherwise analyse their bodies anew in each one.
struct Workload {
  std::size_t items;

  std::size_t packages() const { return std::max<std::size_t>(1, items / 10); }
  std::size_t recipients() const { return std::max<std::size_t>(1, items / 100); }
  std::size_t records() const { return items + packages() + recipients(); }

  static std::string item_id(std::size_t i);
  static std::string package_id(std::size_t j);
  static std::string recipient_id(std::size_t k);

  Recipient recipient(std::size_t k) const;
  // Packages are spread over the recipients round-robin.
  Package package(std::size_t j) const;
  // Items are spread over the packages round-robin; even items are active, every fourth is mapped.
  Item item(std::size_t i) const;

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
std::vector<std::size_t> shuffled(std::size_t count, std::uint64_t seed = 42);

// The ids of `items` items in shuffled(items)'s order, made once per size and kept; safe to call
// from several threads at once.
const std::vector<std::string>& shuffled_item_ids(std::size_t items);

// The ids of the inactive (odd) items of `items`, in shuffled(items)'s order.
std::vector<std::string> inactive_item_ids(std::size_t items);

// The ids of the recipients of `workload`, in shuffled(recipients)'s order.
std::vector<std::string> shuffled_recipient_ids(const Workload& workload);

// The items of 0 .. count-1 in shuffled(count)'s order that fall in the `part`-th of `parts` equal
// ranges.
std::vector<std::size_t> shuffled_range(std::size_t count, std::size_t parts, std::size_t part);

}  // namespace service::bench

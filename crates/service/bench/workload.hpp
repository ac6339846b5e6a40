// The benchmark's workload: records with ids of realistic length, a tenth as many packages as
// items and a hundredth as many recipients, every other item active. Every store under test is
// filled with exactly the same records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/batch.hpp"
#include "db/repository.hpp"

namespace service::bench {

using db::Item;
using db::Package;
using db::Recipient;

// Takes a workload's records one by one, each as a first write.
class RecordSink {
 public:
  virtual void upsert(Recipient record) = 0;
  virtual void upsert(Package record) = 0;
  virtual void upsert(Item record) = 0;

 protected:
  RecordSink() = default;
  RecordSink(const RecordSink&) = default;
  RecordSink& operator=(const RecordSink&) = default;
  ~RecordSink() = default;
};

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

  // Hands `sink` every record: recipients, then packages, then items.
  void fill(RecordSink& sink) const;

  // Fills `store` with every record, one upsert each, in fill()'s order.
  template <typename Store>
  void fill_by_upserts(Store& store) const {
    class Upserts final : public RecordSink {
     public:
      explicit Upserts(Store& store) : store_(&store) {}
      void upsert(Recipient record) override { store_->upsert_recipient(std::move(record), 0); }
      void upsert(Package record) override { store_->upsert_package(std::move(record), 0); }
      void upsert(Item record) override { store_->upsert_item(std::move(record), 0); }

     private:
      Store* store_;
    };
    Upserts upserts(store);
    fill(upserts);
  }
};

// 0 .. count-1 in a fixed pseudo-random order, so that point operations hit the store at random.
std::vector<std::size_t> shuffled(std::size_t count, std::uint64_t seed = 42);

// Cycles through `count` positions.
struct Cursor {
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t advance() {
    const std::size_t current = next;
    next = next + 1 == count ? 0 : next + 1;
    return current;
  }
};

// A batch of replacement upserts of the items next in `order`, one per place of `written`, each
// naming the item's version in `versions`; `written` gets the items, in the batch's order.
db::Batch replacement_batch(const Workload& workload, std::span<const std::size_t> order,
                            Cursor& cursor, std::span<std::size_t> written,
                            std::span<const std::int64_t> versions);

// Sets the version of each item of `written` from the result of its entry in `outcome`; false,
// changing nothing, if the batch was refused.
bool follow_batch(const db::BatchOutcome& outcome, std::span<const std::size_t> written,
                  std::span<std::int64_t> versions);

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

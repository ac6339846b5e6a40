// Batches, for every store: each case starts from the same stored records, applies one batch, and
// checks its outcome entry by entry and everything the reads show afterwards: a refused batch
// leaves the store as it was, an applied one leaves what the reference model leaves. The durable
// stores also refuse, changing nothing, a batch that would pass the largest version or that holds
// a text they cannot keep.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "conformance/store_test.hpp"
#include "model/plain_store.hpp"
#include "sample_records.hpp"
#include "store_reads.hpp"

namespace service::db {
namespace {

using namespace std::string_literals;

constexpr int kIds = 12;
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// What every case starts from: recipient id-0 with package id-1, which holds item id-2 (version
// 1), item id-3 (version 2) and the inactive item id-4.
template <typename Store>
void fill(Store& store) {
  store.upsert_recipient(make_recipient(id(0)), 0);
  store.upsert_package(make_package(id(1), id(0)), 0);
  store.upsert_item(make_item(id(2), id(1)), 0);
  store.upsert_item(make_item(id(3), id(1)), 0);
  store.upsert_item(make_item(id(3), id(1)), 1);
  store.upsert_item(make_item(id(4), id(1), /*is_active=*/false), 0);
}

Item renamed(int k, int package, std::string display_name) {
  Item item = make_item(id(k), id(package));
  item.display_name = std::move(display_name);
  return item;
}

Updated at(std::int64_t version) { return Updated{.new_version = version}; }
Deactivated found(bool found) { return Deactivated{.found = found}; }

struct Case {
  const char* name;
  Batch batch;
  BatchOutcome want;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  const auto add = [&all](const char* name, Batch batch, BatchOutcome want) {
    all.push_back({name, std::move(batch), std::move(want)});
  };
  add("a package with its items, its recipient replaced",
      Batch()
          .upsert_package(make_package(id(5), id(0)), 0)
          .upsert_item(make_item(id(6), id(5)), 0)
          .upsert_item(make_item(id(7), id(5)), 0)
          .upsert_recipient(make_recipient(id(0)), 1),
      BatchApplied{{at(1), at(1), at(1), at(2)}});
  add("one record twice, the second naming the version the first gave",
      Batch()
          .upsert_item(renamed(2, 1, "first"), 1)
          .upsert_item(renamed(2, 5, "second"), 2)
          .upsert_item(make_item(id(8), id(1)), 0)
          .upsert_item(renamed(8, 1, "again"), 1),
      BatchApplied{{at(2), at(3), at(1), at(2)}});
  add("a conflict at the first entry",
      Batch().upsert_item(renamed(2, 1, "stale"), 5).upsert_item(make_item(id(9), id(1)), 0),
      BatchConflict{.entry = 0, .conflict = {.expected = 5, .actual = 1}});
  add("a conflict at a middle entry",
      Batch()
          .upsert_recipient(make_recipient(id(0)), 1)
          .deactivate_item(id(2))
          .upsert_item(renamed(3, 1, "stale"), 1)
          .upsert_package(make_package(id(5), id(0)), 0),
      BatchConflict{.entry = 2, .conflict = {.expected = 1, .actual = 2}});
  add("a conflict at the last entry",
      Batch()
          .upsert_package(make_package(id(5), id(0)), 0)
          .upsert_item(make_item(id(6), id(5)), 0)
          .deactivate_item(id(3))
          .upsert_item(renamed(2, 1, "stale"), 0),
      BatchConflict{.entry = 3, .conflict = {.expected = 0, .actual = 1}});
  add("a conflict inside a run of one kind, between entries it writes",
      Batch()
          .upsert_item(make_item(id(9), id(1)), 0)
          .upsert_item(renamed(3, 1, "written"), 2)
          .upsert_item(renamed(2, 1, "stale"), 5)
          .upsert_item(make_item(id(10), id(1)), 0),
      BatchConflict{.entry = 2, .conflict = {.expected = 5, .actual = 1}});
  add("the first of two conflicts",
      Batch()
          .upsert_package(make_package(id(5), id(0)), 0)
          .upsert_item(renamed(3, 1, "stale"), 1)
          .upsert_item(renamed(2, 1, "stale"), 0),
      BatchConflict{.entry = 1, .conflict = {.expected = 1, .actual = 2}});
  add("a conflict with the version an earlier entry gave",
      Batch().upsert_item(renamed(2, 1, "first"), 1).upsert_item(renamed(2, 1, "second"), 1),
      BatchConflict{.entry = 1, .conflict = {.expected = 1, .actual = 2}});
  add("a conflict judged before a later entry writes the same record",
      Batch().upsert_item(renamed(2, 1, "stale"), 5).upsert_item(renamed(2, 1, "fresh"), 1),
      BatchConflict{.entry = 0, .conflict = {.expected = 5, .actual = 1}});
  add("a conflict with a record an earlier entry stored first",
      Batch().upsert_item(make_item(id(9), id(1)), 0).upsert_item(make_item(id(9), id(1)), 0),
      BatchConflict{.entry = 1, .conflict = {.expected = 0, .actual = 1}});
  add("a deactivation of a missing item refuses nothing",
      Batch().deactivate_item(id(9)).upsert_item(renamed(2, 1, "kept"), 1),
      BatchApplied{{found(false), at(2)}});
  add("a deactivation of an id no record can hold finds nothing",
      Batch().deactivate_item(id(2) + "\0"s).deactivate_item("id-\xff"),
      BatchApplied{{found(false), found(false)}});
  add("an item written, deactivated, and written active again",
      Batch()
          .upsert_item(make_item(id(9), id(1)), 0)
          .deactivate_item(id(9))
          .deactivate_item(id(4))
          .deactivate_item(id(2))
          .upsert_item(renamed(9, 1, "back"), 1),
      BatchApplied{{at(1), found(true), found(true), found(true), at(2)}});
  add("one id in each table",
      Batch()
          .upsert_recipient(make_recipient(id(10)), 0)
          .upsert_package(make_package(id(10), id(10)), 0)
          .upsert_item(make_item(id(10), id(10)), 0)
          .upsert_package(make_package(id(10), id(10)), 1),
      BatchApplied{{at(1), at(1), at(1), at(2)}});
  add("the empty batch", Batch(), BatchApplied{});
  return all;
}

class Batches : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Batches, testing::ValuesIn(all_stores()), KindName());

TEST_P(Batches, EachCaseAppliesAllOfItsEntriesOrNone) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto store = open();
    fill(store);
    model::ReferenceStore model;
    fill(model);
    const Reads before = reads_of<kIds>(store);
    ASSERT_EQ(before, reads_of<kIds>(model));

    const BatchOutcome outcome = store.apply_batch(c.batch);
    EXPECT_EQ(outcome, c.want);
    EXPECT_EQ(model.apply_batch(c.batch), c.want) << "the model disagrees with the case";
    if (std::holds_alternative<BatchConflict>(c.want)) {
      EXPECT_EQ(reads_of<kIds>(store), before) << "a refused batch changed the store";
    } else {
      EXPECT_EQ(reads_of<kIds>(store), reads_of<kIds>(model));
    }
  }
}

// The cases in turn on one store, so that each batch meets what the batches before it (refused
// ones too) left: a batch is judged by the store and its own entries, never by an earlier one's.
TEST_P(Batches, CasesInTurnOnOneStoreAgreeWithTheModel) {
  auto store = open();
  fill(store);
  model::ReferenceStore model;
  fill(model);
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.apply_batch(c.batch), model.apply_batch(c.batch));
    EXPECT_EQ(reads_of<kIds>(store), reads_of<kIds>(model));
  }
}

class DurableBatches : public DurableStoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, DurableBatches, testing::ValuesIn(durable_stores()), KindName());

TEST_P(DurableBatches, AVersionThatWouldOverflowThrowsAndNothingOfTheBatchIsApplied) {
  auto store = this->store();
  fill(store);
  execute("UPDATE items SET version = 9223372036854775807 WHERE item_id = 'id-2'");
  const Reads before = reads_of<kIds>(store);
  const struct {
    const char* name = nullptr;
    Batch batch;
  } overflowing[] = {
      {"first", Batch()
                    .upsert_item(renamed(2, 1, "past"), kLargest)
                    .upsert_item(renamed(3, 1, "written"), 2)},
      {"last", Batch()
                   .upsert_package(make_package(id(5), id(0)), 0)
                   .upsert_item(renamed(3, 1, "written"), 2)
                   .deactivate_item(id(3))
                   .upsert_item(renamed(2, 1, "past"), kLargest)},
  };
  for (const auto& c : overflowing) {
    SCOPED_TRACE(std::string("the overflowing entry ") + c.name);
    EXPECT_THROW(store.apply_batch(c.batch), std::overflow_error);
    EXPECT_EQ(reads_of<kIds>(store), before);
  }
  EXPECT_EQ(
      store.apply_batch(Batch().upsert_item(renamed(2, 1, "stale"), 1)),
      BatchOutcome(BatchConflict{.entry = 0, .conflict = {.expected = 1, .actual = kLargest}}));
}

TEST_P(DurableBatches, ATextTheStoreCannotKeepThrowsAndNothingOfTheBatchIsApplied) {
  auto store = this->store();
  fill(store);
  const Reads before = reads_of<kIds>(store);
  const struct {
    const char* name = nullptr;
    std::string bytes;
  } texts[] = {
      {"a Latin-1 byte", "caf\xe9"},
      {"a truncated sequence", "ok\xe2\x82"},
      {"U+0000", "nul\0inside"s},
  };
  for (const auto& text : texts) {
    if (keeps(kind(), text.bytes)) {
      continue;  // SQLite keeps U+0000
    }
    SCOPED_TRACE(text.name);
    Package package = make_package(id(5), id(0));
    package.latest_note = text.bytes;
    Recipient recipient = make_recipient(id(0));
    recipient.unresolved_fields = {"discord_user_id", text.bytes};
    const Batch refused[] = {
        Batch().upsert_item(renamed(2, 1, text.bytes), 1).upsert_item(renamed(3, 1, "kept"), 2),
        Batch()
            .upsert_item(renamed(3, 1, "kept"), 2)
            .deactivate_item(id(2))
            .upsert_package(package, 0),
        Batch().upsert_item(make_item(id(9), id(1)), 0).upsert_recipient(recipient, 1),
    };
    for (const Batch& batch : refused) {
      EXPECT_THROW(store.apply_batch(batch), std::invalid_argument);
      EXPECT_EQ(reads_of<kIds>(store), before);
    }
  }
}

}  // namespace
}  // namespace service::db
